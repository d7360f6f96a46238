// The bulk download: the worker's fetch order, counts and log against a real
// TLS server, and the progress dialog through complete, stopped, closed and
// failed runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>

#include "caching/DownloadThread.h"
#include "caching/DownloadingForm.h"
#include "platform/WorkerThread.h"
#include "tests/support/DownloadRequests.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

using support::Levels;

// An address where nothing listens: every connection is refused at once.
class ClosedPortUrl {
 public:
  ClosedPortUrl() : m_server(demo::Certificates::Make(), [](const HttpRequest&) { return HttpReply{}; }) {
    m_hostAndPort = m_server.HostAndPort();
    m_server.Stop();
  }
  QString HostAndPort() const { return m_hostAndPort; }
  QString BaseUrl() const { return QStringLiteral("https://%1/xyz/std/").arg(m_hostAndPort); }

 private:
  demo::TlsServer m_server;
  QString m_hostAndPort;
};

QByteArray TileTarget(const char* tile) { return QByteArray("/xyz/std/") + tile + ".png"; }

// A PNG's signature, filler and the tile's own address, so each body differs.
QByteArray TileBody(const QByteArray& target) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1492, 't') + target; }

// What the dialog showed when a line of the log first showed.
struct Progress {
  QString line;
  qsizetype shown = 0;  // lines in the memo then, this one and those of its report included
  QString downloaded;
  QString cached;
  QString notFound;
  QString damaged;
  QString percent;
};

// Records every line as it shows, with the labels beside it. Queued after
// the memo's change, so it runs once the report that brought the line has
// set the labels, before the next report, which is queued behind it.
class ProgressLog {
 public:
  explicit ProgressLog(TFormDounloading& dialog) : m_dialog(dialog) {
    QObject::connect(dialog.Memo1, &QPlainTextEdit::textChanged, &m_context, [this] { Take(); },
                     Qt::QueuedConnection);
  }
  std::vector<Progress> calls;

  // How many of the first shown lines begin with prefix; a tile's
  // "Download" line, not the end line, for "Download".
  static int Tally(const std::vector<Progress>& lines, qsizetype shown, const QString& prefix) {
    int tally = 0;
    for (qsizetype i = 0; i < shown && i < qsizetype(lines.size()); ++i) {
      const QString& line = lines[size_t(i)].line;
      if (line.startsWith(prefix) && !line.startsWith(QStringLiteral("Download "))) ++tally;
    }
    return tally;
  }

 private:
  void Take() {
    const QString text = m_dialog.Memo1->toPlainText();
    const qsizetype lines = text.isEmpty() ? 0 : text.count(u'\n') + 1;
    if (lines < m_seen) m_seen = 0;  // a new run cleared the memo
    const QStringList all = text.split(u'\n');
    for (; m_seen < lines; ++m_seen) {
      calls.push_back({all.at(m_seen), lines, m_dialog.Label3->text(), m_dialog.Label5->text(),
                       m_dialog.NotFoundCount->text(), m_dialog.Label9->text(), m_dialog.Label7->text()});
    }
  }

  TFormDounloading& m_dialog;
  QObject m_context;
  qsizetype m_seen = 0;
};

class Download : public ::testing::Test {
 protected:
  Download()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
  }

  ~Download() override {
    server.Release();
    // No worker may outlive its test; one still running is told to stop.
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    HttpReply reply;
    // Revalidations: one version is current, and nothing changed since any date.
    const QByteArray tag = request.Header("If-None-Match");
    if (tag == "\"same\"" || (tag.isEmpty() && !request.Header("If-Modified-Since").isEmpty())) {
      reply.status = 304;
      reply.reason = "Not Modified";
      return reply;
    }
    if (notFound.count(request.target)) {
      reply.status = 404;
      reply.reason = "Not Found";
      reply.body = "no such tile";
      return reply;
    }
    reply.body = TileBody(request.target);
    if (request.method == "HEAD" && held.count(request.target)) reply.kind = HttpReply::Kind::Hold;
    if (request.method == "HEAD" && unanswered.count(request.target)) reply.kind = HttpReply::Kind::NoAnswer;
    if (request.method == "GET" && failing.count(request.target)) {
      reply.status = 500;
      reply.reason = "Internal Server Error";
      reply.body = "broken";
    }
    return reply;
  }

  void NotFound(const char* tile) {
    std::lock_guard lock(mutex);
    notFound.insert(TileTarget(tile));
  }
  void Hold(const char* tile) {
    std::lock_guard lock(mutex);
    held.insert(TileTarget(tile));
  }
  void NoAnswer(const char* tile) {
    std::lock_guard lock(mutex);
    unanswered.insert(TileTarget(tile));
  }
  void FailGet(const char* tile) {
    std::lock_guard lock(mutex);
    failing.insert(TileTarget(tile));
  }

  // The listed tiles as (column, row) at zoom.
  DownloadRequest Request(int zoom, const std::vector<std::pair<int, int>>& tiles, LevelFlags levels) const {
    DownloadRequest request = support::StandardMapRequest(server.HostAndPort(), folder.MapRoot(), folder.Path("ca.pem"),
                                                          "DownloadTest", zoom, tiles, levels);
    // A failing GET is asked again at once: the pauses are the worker suite's to check.
    request.retryPause = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
    return request;
  }

  // The worked example: one tile at zoom 12, levels 13 and 14: 21 tiles.
  DownloadRequest Example() const { return Request(12, {{3636, 1611}}, Levels({13, 14})); }

  void Start(DownloadRequest request, std::int64_t totalTiles) {
    dialog.Request = std::move(request);
    dialog.RequestZoom = dialog.Request.zoom;
    dialog.TotalTiles = totalTiles;
    dialog.show();
  }

  // The run has ended, in whichever way, and the dialog shows it.
  bool Ended() const {
    static const QStringList ends = {"終わりました", "一部のタイルを取得できませんでした", "中止しました", "失敗しました"};
    return ends.contains(dialog.Label1->text()) && !dialog.Button2->isHidden() && dialog.Button1->isHidden() &&
           dialog.RunningWorker() == nullptr;
  }
  // Then serves what was queued behind the end, such as a ProgressLog's last records.
  bool WaitEnded() {
    const bool ended = support::WaitFor([this] { return Ended(); }, 60000);
    support::ServeEventsOnce();
    return ended;
  }

  bool Requested(const char* method, const char* tile) const {
    for (const HttpRequest& r : server.Requests()) {
      if (r.method == method && r.target == TileTarget(tile)) return true;
    }
    return false;
  }
  bool WaitRequested(const char* method, const char* tile) {
    return support::WaitFor([&] { return Requested(method, tile); }, 60000);
  }

  QStringList RequestLog() const {
    QStringList log;
    for (const HttpRequest& r : server.Requests()) log << QString::fromLatin1(r.method + ' ' + r.target);
    return log;
  }

  QStringList MemoLines() const { return dialog.Memo1->toPlainText().split(u'\n'); }

  static QString TilePath(const char* tile) { return QStringLiteral("Maps/std/") + tile + ".png"; }

  static void WriteFile(const char* tile, qsizetype bytes) {
    const QString path = TilePath(tile);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'c'));
  }

  support::WorkingFolder folder;
  demo::Certificates certificates;
  std::mutex mutex;
  std::set<QByteArray> notFound;
  std::set<QByteArray> held;
  std::set<QByteArray> failing;
  std::set<QByteArray> unanswered;
  demo::TlsServer server;
  TFormDounloading dialog;
};

// The worked example's 21 tiles in the order of the walk.
const char* const ExampleTiles[21] = {
    "12/3636/1611",  "13/7272/3222",  "13/7273/3222",  "13/7272/3223",  "13/7273/3223",  "14/14544/6444",
    "14/14545/6444", "14/14544/6445", "14/14545/6445", "14/14546/6444", "14/14547/6444", "14/14546/6445",
    "14/14547/6445", "14/14544/6446", "14/14545/6446", "14/14544/6447", "14/14545/6447", "14/14546/6446",
    "14/14547/6446", "14/14546/6447", "14/14547/6447",
};

// --- a worker that finishes ---

TEST_F(Download, OverAStaleAreaFreshTilesStayStaleOnesAreAskedAfterAndEveryTileIsMarkedTheRuns) {
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  ASSERT_TRUE(QDir().mkpath(folder.MapRoot()));
  auto index = std::make_shared<TileIndex>(folder.MapRoot(), [](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  struct Cached {
    const char* tile;
    std::optional<TileRecord> row;  // none: stale by its file's time
  } const cached[] = {
      {"12/3636/1611", TileRecord{"\"any\"", {}, now + 86400, now, 0, false}},   // fresh
      {"13/7272/3222", TileRecord{"\"same\"", {}, now - 1, now - 86400, 0, false}},  // 304
      {"13/7273/3222", TileRecord{"\"old\"", {}, now - 1, now - 86400, 0, false}},   // a new picture
      {"13/7272/3223", std::nullopt},                                             // 304 to its file's time
  };
  for (const Cached& c : cached) {
    WriteFile(c.tile, 1500);
    QFile file(TilePath(c.tile));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-30), QFileDevice::FileModificationTime));
    const QStringList parts = QString::fromLatin1(c.tile).split(u'/');
    if (c.row) index->Stored("std", {parts[0].toInt(), parts[1].toInt(), parts[2].toInt()}, *c.row);
  }
  DownloadRequest request = Request(12, {{3636, 1611}}, Levels({13}));
  request.index = index;
  std::set<QString> stored;  // told to the map: the files written, the new picture of a stale tile included
  dialog.OnTilesStored = [&](const std::vector<std::pair<QString, TileKey>>& tiles) {
    for (const auto& [folder, tile] : tiles) stored.insert(folder + u'/' + tile.Text());
  };
  Start(std::move(request), 5);
  ASSERT_TRUE(WaitEnded());
  dialog.OnTilesStored = {};
  EXPECT_EQ(stored, (std::set<QString>{"std/13/7273/3222", "std/13/7273/3223"}));
  EXPECT_EQ(MemoLines(), (QStringList{"NotModified 13/7272/3222", "Updated 13/7273/3222", "NotModified 13/7272/3223",
                                      "Download13/7273/3223", "Download End :Count 1"}));
  EXPECT_EQ(dialog.Label3->text(), "1");
  EXPECT_EQ(dialog.Label5->text(), "4") << "the cache had four, two of them asked after";
  QStringList requests = RequestLog();
  requests.sort();
  EXPECT_EQ(requests, (QStringList{"GET /xyz/std/13/7272/3222.png", "GET /xyz/std/13/7272/3223.png",
                                   "GET /xyz/std/13/7273/3222.png", "GET /xyz/std/13/7273/3223.png",
                                   "HEAD /xyz/std/13/7273/3223.png"}))
      << "one conditional GET per stale tile, none for the fresh one";
  QFile updated(TilePath("13/7273/3222"));
  ASSERT_TRUE(updated.open(QIODevice::ReadOnly));
  EXPECT_EQ(updated.readAll(), TileBody(TileTarget("13/7273/3222")));
  index->Flush();
  int marked = 0;
  index->ForEach([&](const TileIndex::Row& row) {
    EXPECT_TRUE(row.record.area) << row.tile.Text().toStdString();
    EXPECT_GT(row.record.expires, now - 1) << row.tile.Text().toStdString();
    ++marked;
    return true;
  });
  EXPECT_EQ(marked, 5) << "every tile of the run is the run's";
}

TEST_F(Download, FetchesTheExampleAtOnceAndLogsItInWalkOrder) {
  ProgressLog log(dialog);
  dialog.Request = Example();
  dialog.TotalTiles = 21;
  bool timedOut = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (Ended()) dialog.Button2->click();
  });
  poll.start();
  QTimer::singleShot(60000, &dialog, [&] {  // never left waiting for a person
    timedOut = true;
    dialog.done(-2);
  });
  EXPECT_EQ(dialog.ShowModal(), TFormDounloading::mrOk);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(dialog.Label1->text(), "終わりました");
  QCoreApplication::processEvents();  // the log's records queued behind the last report

  QStringList expectedRequests;
  QStringList expectedLines;
  for (const char* tile : ExampleTiles) {
    expectedRequests << "HEAD " + QString::fromLatin1(TileTarget(tile)) << "GET " + QString::fromLatin1(TileTarget(tile));
    expectedLines << QStringLiteral("Download") + tile;
    QFile file(TilePath(tile));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << tile;
    EXPECT_EQ(file.readAll(), TileBody(TileTarget(tile))) << tile;
  }
  expectedLines << "Download End :Count 21";
  // Several tiles are on their way at once, each by HEAD then GET, on no
  // more connections than the cap; the log keeps to the walk's order.
  QStringList requests = RequestLog();
  for (const char* tile : ExampleTiles) {
    const QString target = QString::fromLatin1(TileTarget(tile));
    EXPECT_EQ(requests.count("HEAD " + target), 1) << tile;
    EXPECT_EQ(requests.count("GET " + target), 1) << tile;
    EXPECT_LT(requests.indexOf("HEAD " + target), requests.indexOf("GET " + target)) << tile;
  }
  EXPECT_EQ(requests.size(), expectedRequests.size());
  EXPECT_LE(server.ConnectionCount(), 2);
  EXPECT_EQ(MemoLines(), expectedLines);

  // Lines come a frame's worth at a time, and the counts beside them are
  // those of the tiles whose lines show, never more nor fewer.
  ASSERT_EQ(log.calls.size(), 22u);
  for (size_t i = 0; i < log.calls.size(); ++i) {
    SCOPED_TRACE(i);
    const Progress& call = log.calls[i];
    const int downloaded = ProgressLog::Tally(log.calls, call.shown, "Download");
    EXPECT_GE(call.shown, qsizetype(i + 1));
    EXPECT_EQ(call.downloaded, QString::number(downloaded));
    EXPECT_EQ(call.cached, "0");
    EXPECT_EQ(call.damaged, "0");
    EXPECT_EQ(call.percent, QString::number(downloaded * 100 / 21) + '%');
  }
  EXPECT_EQ(dialog.RunningWorker(), nullptr);
}

// Three cells at zoom 12, levels 12 to 14 (63 tiles): one refused tile in the
// first cell, the third cell's own tile cached and one of its children broken.
TEST_F(Download, CountsEachKindOfTileWithTheLinesItShows) {
  NotFound("14/14545/6445");
  WriteFile("12/3638/1612", 1000);  // the least that counts as cached
  WriteFile("13/7276/3224", 999);
  ProgressLog log(dialog);
  Start(Request(12, {{3636, 1611}, {3637, 1611}, {3638, 1612}}, Levels({12, 13, 14})), 63);
  ASSERT_TRUE(WaitEnded());

  struct Row {
    size_t line;
    const char* text;
  };
  const Row rows[] = {
      {0, "Download12/3636/1611"},
      {8, "NotFound14/14545/6445"},           // a refused tile is logged
      {9, "Download14/14546/6444"},
      {21, "Download12/3637/1611"},           // the second listed tile
      {42, "CheckError Delete13/7276/3224"},  // the cached tile before it gave no line
      {43, "Download13/7277/3224"},
      {62, "Download End :Count 60"},         // only written tiles in the end line
  };
  ASSERT_EQ(log.calls.size(), 63u);
  for (const Row& row : rows) EXPECT_EQ(log.calls.at(row.line).line, row.text) << row.line;
  // Beside every line, the counts of the tiles told so far, each kind apart.
  for (const Progress& call : log.calls) {
    SCOPED_TRACE(call.line.toStdString());
    EXPECT_EQ(call.downloaded, QString::number(ProgressLog::Tally(log.calls, call.shown, "Download")));
    EXPECT_EQ(call.notFound, QString::number(ProgressLog::Tally(log.calls, call.shown, "NotFound")));
    EXPECT_EQ(call.damaged, QString::number(ProgressLog::Tally(log.calls, call.shown, "CheckError")));
    // The silent cached tile is told between lines 41 and 42.
    if (call.shown > 42) {
      EXPECT_EQ(call.cached, "1");
    } else if (call.shown < 42) {
      EXPECT_EQ(call.cached, "0");
    }
  }
  EXPECT_EQ(log.calls.back().percent, "100%");
  EXPECT_FALSE(QFileInfo::exists(TilePath("14/14545/6445")));
  EXPECT_GT(QFileInfo(TilePath("13/7276/3224")).size(), 1000);
  EXPECT_EQ(QFileInfo(TilePath("12/3638/1612")).size(), 1000);
  EXPECT_FALSE(Requested("HEAD", "12/3638/1612"));
}

TEST_F(Download, ACachedAreaLogsOnlyTheEndLine) {
  // A first run counts from nothing.
  Start(Example(), 21);
  EXPECT_EQ(dialog.Label3->text(), "0");
  EXPECT_EQ(dialog.Label7->text(), "0%");
  ASSERT_TRUE(WaitEnded());
  dialog.hide();
  server.ClearRequests();

  ProgressLog log(dialog);
  Start(Example(), 21);
  // Nor does a later run show the last one's values as its own.
  EXPECT_EQ(dialog.Label1->text(), "始めました");
  for (QLabel* count : {dialog.Label3, dialog.Label5, dialog.Label9}) EXPECT_EQ(count->text(), "0");
  EXPECT_EQ(dialog.Label7->text(), "0%");
  EXPECT_FALSE(dialog.Button1->isHidden());
  EXPECT_TRUE(dialog.Button2->isHidden());
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(dialog.Label1->text(), "終わりました");

  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].line, "Download End :Count 0");
  EXPECT_EQ(log.calls[0].downloaded, "0");
  EXPECT_EQ(log.calls[0].cached, "21");
  EXPECT_EQ(log.calls[0].percent, "100%");
  EXPECT_EQ(MemoLines(), QStringList{"Download End :Count 0"});
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Download, AWorkerNeedsNoDialogAndStopsReportingWhenItsReportsAreCleared) {
  // A root that is a file: every directory report of the first tile comes.
  QFile blocker("Maps");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.write("not a folder");
  blocker.close();
  QStringList events;
  DownloadReports reports;
  reports.started = [&] { events << "started"; };
  // Each line with the counts (downloaded/cached/failed) of the report it came in.
  reports.progress = [&](const DownloadProgress& progress) {
    const DownloadCounts& c = progress.counts;
    for (const QString& line : progress.lines)
      events << QStringLiteral("%1 %2/%3/%4").arg(line).arg(c.downloaded).arg(c.cached).arg(c.failed);
  };
  reports.finished = [&](DownloadOutcome outcome) {
    events << (outcome == DownloadOutcome::Failed ? "finished Failed" : "finished");
  };
  reports.directoryFailure = [&](const QString& message) { events << message; };
  bool ended = false;
  auto worker = std::make_unique<TDownloading>(Request(12, {{3636, 1611}}, LevelFlags{}));
  worker->SetReports(reports);
  std::optional<QString> escaped;
  worker->SetOnEnded([&](const std::optional<QString>& failure) {
    escaped = failure;
    ended = true;
  });
  platform::WorkerThread::Resume(std::move(worker));
  ASSERT_TRUE(support::WaitFor([&] { return ended; }));
  // The tile itself cannot be written: the run reports that as its failure,
  // through the same reports as every other end, and nothing escapes it.
  ASSERT_EQ(events.size(), 8) << events.join("; ").toStdString();
  EXPECT_EQ(events.mid(0, 5), (QStringList{"started", "Can'tMakeDirectory Root", "Can'tMakeDirectory Maps",
                                           "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"}));
  EXPECT_TRUE(events[5].startsWith("Error ファイル ")) << events[5].toStdString();
  EXPECT_TRUE(events[5].endsWith(" 0/0/1")) << events[5].toStdString();
  EXPECT_EQ(events.mid(6), (QStringList{"Download Failed :Count 0 0/0/1", "finished Failed"}));
  EXPECT_FALSE(escaped) << escaped->toStdString();

  // Cleared reports: the same run reaches nobody, and still ends.
  events.clear();
  ended = false;
  QFile::remove("Maps");
  worker = std::make_unique<TDownloading>(Request(12, {{3636, 1611}}, LevelFlags{}));
  worker->SetReports(reports);
  worker->SetReports({});
  worker->SetOnEnded([&](const std::optional<QString>&) { ended = true; });
  platform::WorkerThread::Resume(std::move(worker));
  ASSERT_TRUE(support::WaitFor([&] { return ended; }));
  EXPECT_TRUE(events.isEmpty()) << events.join("; ").toStdString();
  EXPECT_TRUE(QFileInfo::exists(TilePath("12/3636/1611")));
}

// --- tiles without an answer ---

TEST_F(Download, ThreeTilesWithoutAnAnswerInARowEndTheRun) {
  DownloadRequest request =
      Request(12, {{3636, 1611}, {3637, 1611}, {3638, 1611}, {3639, 1611}}, LevelFlags{});
  const ClosedPortUrl closed;
  request.layer.BaseUrl = closed.BaseUrl();
  Start(request, 4);
  ASSERT_TRUE(WaitEnded());
  const QStringList lines = MemoLines();
  ASSERT_EQ(lines.size(), 5) << lines.join(u'\n').toStdString();
  EXPECT_EQ(lines.mid(0, 3), (QStringList{"NoAnswer12/3636/1611", "NoAnswer12/3637/1611", "NoAnswer12/3638/1611"}));
  // Why the run ended, and the last tile's own words: its address and the host's silence.
  EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Error 応答のないタイルが 3 枚続いたため、取得をやめました。最後: タイル https://%1/")
                                      .arg(closed.HostAndPort())))
      << lines[3].toStdString();
  EXPECT_TRUE(lines[3].contains("12/3638/1611")) << lines[3].toStdString();
  EXPECT_EQ(lines[4], "Download Failed :Count 0");
  EXPECT_EQ(dialog.Label1->text(), "失敗しました");
  EXPECT_EQ(dialog.NoAnswerCount->text(), "3");
  EXPECT_EQ(dialog.Label9->text(), "0") << "no damaged file was fetched again";
  EXPECT_EQ(dialog.MissingLabel->text(), "取得できていないタイル: 4 枚");
}

TEST_F(Download, ATileTheServerRefusesBreaksTheRowOfUnansweredOnes) {
  for (const char* tile : {"12/3636/1611", "12/3637/1611", "12/3639/1611", "12/3640/1611"}) NoAnswer(tile);
  NotFound("12/3638/1611");
  DownloadRequest request = Request(
      12, {{3636, 1611}, {3637, 1611}, {3638, 1611}, {3639, 1611}, {3640, 1611}, {3641, 1611}}, LevelFlags{});
  request.httpOptions.stallTimeoutSeconds = 1;
  Start(request, 6);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(MemoLines(), (QStringList{"NoAnswer12/3636/1611", "NoAnswer12/3637/1611", "NotFound12/3638/1611",
                                      "NoAnswer12/3639/1611", "NoAnswer12/3640/1611", "Download12/3641/1611",
                                      "Download End :Count 1"}));
  EXPECT_EQ(dialog.NoAnswerCount->text(), "4");
  EXPECT_EQ(dialog.NotFoundCount->text(), "1");
  // Not plainly finished: four tiles could not be fetched.
  EXPECT_EQ(dialog.Label1->text(), "一部のタイルを取得できませんでした");
  EXPECT_EQ(dialog.MissingLabel->text(), "取得できていないタイル: 4 枚");
}

TEST_F(Download, CompanionTilesComeAlongUpToTheirZoomAndNameTheirLayer) {
  DownloadRequest request = Request(13, {{7272, 3222}}, Levels({14, 15}));
  const QString base = request.layer.BaseUrl;
  request.companions.push_back(
      {TileLayer{4, 14, QString(base).replace("/std/", "/dem_png/"), ".png", "/dem_png"}, 14});
  Start(request, 1 + 4 + 16 + 1 + 4);
  ASSERT_TRUE(WaitEnded());
  const QStringList lines = MemoLines();
  ASSERT_EQ(lines.size(), 27) << lines.join(" | ").toStdString();
  EXPECT_EQ(lines.mid(0, 4), (QStringList{"Download13/7272/3222", "Download13/7272/3222 dem_png",
                                          "Download14/14544/6444", "Download14/14544/6444 dem_png"}));
  EXPECT_EQ(lines[10], "Download15/29088/12888") << "no elevation above 14";
  EXPECT_EQ(lines.last(), "Download End :Count 26");
  EXPECT_TRUE(QFileInfo::exists("Maps/dem_png/14/14545/6445.png"));
  EXPECT_FALSE(QDir("Maps/dem_png/15").exists());
  EXPECT_EQ(dialog.Label7->text(), "100%");
}

TEST_F(Download, WalkGoesNoDeeperThanTheDeepestTickedLevel) {
  struct Case {
    const char* guards;
    TileKey tile;
    LevelFlags levels;
    std::int64_t tiles;
    std::int64_t calls;
  };
  const Case cases[] = {
      {"zoom 5, only level 6: not 89 million calls", {5, 28, 12}, Levels({6}), 4, 5},
      {"the example ends at level 14", {12, 3636, 1611}, Levels({13, 14}), 20, 21},
      {"through an unticked level to a ticked one", {12, 3637, 1611}, Levels({14}), 16, 21},
      {"nothing ticked", {12, 3636, 1611}, LevelFlags{}, 0, 1},
      {"zoom 18 has no deeper level", {18, 232803, 103215}, Levels({18}), 0, 1},
      {"below level 5 nothing is walked", {4, 14, 6}, Levels({5, 6}), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    TDownloading worker(Request(c.tile.zoom, {{c.tile.column, c.tile.row}}, c.levels));  // run here, never resumed
    worker.FetchDescendants(c.tile, c.levels);
    EXPECT_EQ(worker.Counts().Tiles(), c.tiles);
    EXPECT_EQ(worker.DescentCalls, c.calls);
  }
}

// --- a worker stopped early ---

TEST_F(Download, StopEndsTheFetchUnderWayAndHandlesNoFurtherTile) {
  Hold("13/7273/3222");  // the walk's third tile
  const DownloadRequest request = Request(12, {{3636, 1611}, {3637, 1611}, {3638, 1611}, {3639, 1611}}, Levels({13, 14}));
  const QStringList walk = support::WalkOf(request);
  const int window = TDownloading::WindowOf(request.httpOptions);
  ASSERT_LT(2 + window, walk.size());
  Start(request, walk.size());
  // Behind the held tile the run goes on as far as its window reaches, and waits there.
  ASSERT_TRUE(WaitRequested("GET", qPrintable(walk[2 + window - 1])));
  ASSERT_TRUE(support::WaitFor([&] {
    return QFileInfo::exists(TilePath("12/3636/1611")) && QFileInfo::exists(TilePath("13/7272/3222"));
  }));
  EXPECT_EQ(dialog.Label1->text(), "やっとります");
  dialog.Button1->click();
  dialog.Button1->click();  // a second press changes nothing
  // The held answer never comes: the stop ends the fetch that waits for it.
  ASSERT_TRUE(WaitEnded());

  // Told in walk order up to the tile the stop ended; nothing after it.
  EXPECT_EQ(MemoLines(), (QStringList{"Download12/3636/1611", "Download13/7272/3222", "Download Stopped :Count 2"}));
  EXPECT_EQ(dialog.Label1->text(), "中止しました");
  EXPECT_FALSE(Requested("GET", "13/7273/3222"));
  for (qsizetype i = 2 + window; i < walk.size(); ++i)
    EXPECT_FALSE(Requested("HEAD", qPrintable(walk[i]))) << "beyond the window: " << walk[i].toStdString();
  EXPECT_FALSE(QFileInfo::exists(TilePath("13/7273/3222")));
  EXPECT_EQ(dialog.Label3->text(), "2");
  EXPECT_EQ(dialog.Label7->text(), "2%");
  dialog.Button1Click();  // no worker left to stop
  EXPECT_TRUE(Ended());
}

TEST_F(Download, StopAtOnceFetchesNothingAndSaysItStopped) {
  Start(Example(), 21);
  dialog.Button1Click();  // may reach the worker before its body begins, which then never runs
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(MemoLines(), QStringList{"Download Stopped :Count 0"});
  EXPECT_EQ(dialog.Label1->text(), "中止しました");
  EXPECT_TRUE(server.Requests().empty());
}

// Only a complete run says it is finished; a stop and a failure say so, and
// so does a run that went on past a tile it could not fetch.
TEST_F(Download, EachEndSaysHowTheRunEnded) {
  struct Case {
    const char* guards;
    bool stop;        // pressed at once, before the first tile
    std::vector<const char*> failing;  // tiles whose GET fails after its retries
    const char* status;
    const char* endLine;
  };
  const Case cases[] = {
      {"every tile handled", false, {}, "終わりました", "Download End :Count 21"},
      {"stopped by the user", true, {}, "中止しました", "Download Stopped :Count 0"},
      {"one server error: the run goes on without that tile", false, {"13/7273/3222"},
       "一部のタイルを取得できませんでした", "Download End :Count 20"},
      {"ten in a row end the run", false,
       std::vector<const char*>(ExampleTiles + 1, ExampleTiles + 1 + FailedTilesEndARun),
       "失敗しました", "Download Failed :Count 1"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    for (const char* tile : c.failing) FailGet(tile);
    DownloadRequest request = Example();
    request.mapRoot = QStringLiteral("./Maps%1").arg(run++);
    Start(request, 21);
    if (c.stop) dialog.Button1Click();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(dialog.Label1->text(), c.status);
    EXPECT_EQ(MemoLines().last(), c.endLine);
    dialog.hide();
  }
}

// While a worker runs, the close box stops it; the dialog closes at its end.
TEST_F(Download, CloseBoxDuringARunClosesOnlyOnceTheWorkerHasEnded) {
  Hold("13/7272/3222");
  dialog.Request = Example();
  dialog.TotalTiles = 21;
  bool closed = false;
  bool visibleAfterClose = false;
  bool workerAfterClose = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Closed while the second tile waits, once the first is in.
    if (closed || !Requested("HEAD", "13/7272/3222") || !QFileInfo::exists(TilePath("12/3636/1611"))) return;
    closed = true;
    dialog.close();
    visibleAfterClose = dialog.isVisible();
    workerAfterClose = dialog.RunningWorker() != nullptr;
    // The held answer never comes: the stop ends the fetch that waits for it.
  });
  poll.start();
  bool timedOut = false;
  QTimer::singleShot(60000, &dialog, [&] {
    timedOut = true;
    server.Release();
    dialog.done(-2);
  });
  EXPECT_EQ(dialog.ShowModal(), 2);
  ASSERT_FALSE(timedOut);

  EXPECT_TRUE(closed);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_TRUE(workerAfterClose);
  EXPECT_EQ(platform::WorkerThread::LiveCount(), 0);
  EXPECT_EQ(dialog.RunningWorker(), nullptr);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(MemoLines(), (QStringList{"Download12/3636/1611", "Download Stopped :Count 1"}));
}

// --- failures of the server ---

TEST_F(Download, AServerFailureIsLoggedAndCountedAndTheRunGoesOn) {
  FailGet("13/7273/3222");
  Start(Example(), 21);
  ASSERT_TRUE(WaitEnded());

  // The retries come as they are decided; the tiles keep to the walk's order.
  QStringList lines = MemoLines();
  EXPECT_EQ(lines.count("Retry 13/7273/3222 (HTTP 500)"), RetriesOfATile) << lines.join(" | ").toStdString();
  lines.removeAll("Retry 13/7273/3222 (HTTP 500)");
  ASSERT_EQ(lines.size(), 22) << lines.join(" | ").toStdString();
  EXPECT_EQ(lines[0], "Download12/3636/1611");
  EXPECT_EQ(lines[1], "Download13/7272/3222");
  EXPECT_TRUE(lines[2].startsWith("Error ")) << lines[2].toStdString();
  EXPECT_TRUE(lines[2].contains("13/7273/3222")) << lines[2].toStdString();  // names the address
  EXPECT_TRUE(lines[2].contains("HTTP/1.1 500 Internal Server Error")) << lines[2].toStdString();
  for (int i = 3; i < 21; ++i) EXPECT_EQ(lines[i], QStringLiteral("Download") + ExampleTiles[i]);
  EXPECT_EQ(lines[21], "Download End :Count 20");
  EXPECT_EQ(dialog.Label1->text(), "一部のタイルを取得できませんでした");
  EXPECT_EQ(dialog.Label3->text(), "20");
  EXPECT_EQ(dialog.FailedCount->text(), "1");
  EXPECT_EQ(dialog.Label7->text(), "95%");
  EXPECT_EQ(dialog.MissingLabel->text(), "取得できていないタイル: 1 枚");
  EXPECT_EQ(server.RequestCount(TileTarget("13/7273/3222"), "GET"), 1 + RetriesOfATile);
  // Nothing half-written stays beside the failed tile.
  EXPECT_FALSE(QFileInfo::exists(TilePath("13/7273/3222")));
  EXPECT_TRUE(QDir("Maps/std/13/7273").entryList({".*"}, QDir::Files | QDir::Hidden | QDir::System).isEmpty());
}

// The store's directory messages reach the person from the main thread while
// the worker waits; the file that cannot be made then ends the run.
TEST_F(Download, ACacheRootThatCannotBeMadeIsReportedAndEndsTheRun) {
  support::MessageRecorder messages;
  bool allOnMainThread = true;
  messages.onMessage = [&](const support::MessageRecorder::Entry&) {
    allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
  };
  {
    QFile blocker("blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  DownloadRequest request = Example();
  request.mapRoot = "./blocker";
  Start(request, 21);
  ASSERT_TRUE(WaitEnded());

  EXPECT_EQ(messages.Texts(), (QStringList{"Can'tMakeDirectory Root", "Can'tMakeDirectory Maps",
                                           "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"}));
  EXPECT_TRUE(allOnMainThread);
  const QStringList lines = MemoLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("Error ")) << lines[0].toStdString();
  EXPECT_EQ(lines[1], "Download Failed :Count 0");
}

TEST_F(Download, TheFormHasItsCaptionsAndPlaces) {
  EXPECT_EQ(dialog.windowTitle(), "取得中");
  EXPECT_EQ(dialog.size(), QSize(480, 415));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  struct Row {
    QLabel* label;
    const char* caption;
    QPoint place;
  };
  const Row rows[] = {
      // The values are empty until a run shows its own.
      {dialog.Label1, "", {16, 12}},
      {dialog.Label6, "進行状況", {300, 12}},
      {dialog.Label7, "", {370, 12}},
      // One counter for each way a tile ends, "エラーファイル" for damaged cached files.
      {dialog.Label2, "ダウンロードカウント", {16, 62}},
      {dialog.Label3, "", {176, 62}},
      {dialog.Label4, "キャッシュ済みカウント", {16, 82}},
      {dialog.Label5, "", {176, 82}},
      {dialog.NotFoundTitle, "サーバーになし", {16, 102}},
      {dialog.NotFoundCount, "", {176, 102}},
      {dialog.FailedTitle, "失敗", {16, 122}},
      {dialog.FailedCount, "", {176, 122}},
      {dialog.NoAnswerTitle, "応答なし", {16, 142}},
      {dialog.NoAnswerCount, "", {176, 142}},
      {dialog.Label8, "エラーファイル", {16, 162}},
      {dialog.Label9, "", {176, 162}},
      {dialog.RateTitle, "速度", {300, 62}},
      {dialog.BytesTitle, "保存した量", {300, 82}},
      {dialog.LeftTitle, "残り時間", {300, 102}},
      {dialog.RetriesTitle, "再試行", {300, 122}},
      {dialog.LogTitle, "ログファイル", {16, 350}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caption);
    EXPECT_EQ(row.label->text(), row.caption);
    EXPECT_EQ(row.label->pos(), row.place);
  }
  EXPECT_EQ(dialog.Button1->text(), "やめる");
  EXPECT_EQ(dialog.Button2->text(), "OK");
  EXPECT_EQ(dialog.Button1->geometry(), QRect(389, 378, 75, 25)) << "stop and OK in one place";
  EXPECT_EQ(dialog.Button2->geometry(), dialog.Button1->geometry());
  EXPECT_EQ(dialog.Memo1->geometry(), QRect(16, 208, 448, 130));
  EXPECT_TRUE(dialog.Memo1->isReadOnly());
  EXPECT_EQ(dialog.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(dialog.Memo1->maximumBlockCount(), TFormDounloading::MemoLines);
  EXPECT_EQ(dialog.RunningWorker(), nullptr);
}

// With no total there is no base for a percentage.
TEST_F(Download, NoTotalShowsADashForThePercentage) {
  dialog.TotalTiles = 0;
  DownloadCounts counts;
  counts.downloaded = 3;
  counts.cached = 1;
  dialog.UpdateProgress({{"Download12/3636/1611"}, counts, {}});
  EXPECT_EQ(dialog.Label7->text(), "-");
  EXPECT_EQ(dialog.Label3->text(), "3");
}

}  // namespace
