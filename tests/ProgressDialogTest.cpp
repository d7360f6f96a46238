// The progress dialog against a real TLS server: one counter for each way a
// tile ends, the end state of a run that left tiles behind, the log kept in
// its file (a header, then each line with its time) while the memo stays
// bounded, the tiles a run stored told to the map, and the export hooks.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <array>
#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

#include "caching/CountText.h"
#include "caching/DownloadingForm.h"
#include "platform/WorkerThread.h"
#include "tests/support/DownloadRequests.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

// Failures print the texts, not their UTF-16 units.
QT_BEGIN_NAMESPACE
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using demo::HttpReply;
using demo::HttpRequest;

using support::Levels;

QByteArray TileTarget(const char* tile) { return QByteArray("/xyz/std/") + tile + ".png"; }

// What the server does with one tile.
enum class Fault { NotFound, NotAPicture, NoAnswer, CutBody, FailGet };

class ProgressDialog : public ::testing::Test {
 protected:
  ProgressDialog()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    QLocale::setDefault(QLocale::c());
  }

  ~ProgressDialog() override {
    QLocale::setDefault(QLocale::system());
    server.Release();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    HttpReply reply;
    if (blank) {
      reply.status = 404;
      reply.reason = "Not Found";
      return reply;
    }
    reply.body = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1492, 't') + request.target;
    if (request.target == held) reply.kind = HttpReply::Kind::Hold;
    const auto fault = faults.find(request.target);
    if (fault == faults.end()) return reply;
    switch (fault->second) {
      case Fault::NotFound:
        reply.status = 404;
        reply.reason = "Not Found";
        reply.body = "no such tile";
        break;
      case Fault::NotAPicture:
        if (request.method == "GET") reply.body = "<html>busy</html>" + QByteArray(1500, ' ');
        break;
      case Fault::NoAnswer:
        if (request.method == "HEAD") reply.kind = HttpReply::Kind::NoAnswer;
        break;
      case Fault::CutBody:
        if (request.method == "GET") reply.kind = HttpReply::Kind::CutShort;
        break;
      case Fault::FailGet:
        if (request.method == "GET") {
          reply.status = 500;
          reply.reason = "Internal Server Error";
          reply.body = "broken";
        }
        break;
    }
    return reply;
  }

  // The held tile has been asked for and the memo holds what came before it.
  bool HeldWithLinesShown() {
    return support::WaitFor([&] {
      for (const HttpRequest& request : server.Requests())
        if (request.target == held) return !dialog.Memo1->toPlainText().isEmpty();
      return false;
    });
  }

  void Set(const char* tile, Fault fault) {
    std::lock_guard lock(mutex);
    faults[TileTarget(tile)] = fault;
  }

  DownloadRequest Request(int zoom, const std::vector<std::pair<int, int>>& tiles, LevelFlags levels) const {
    DownloadRequest request = support::StandardMapRequest(server.HostAndPort(), folder.MapRoot(), folder.Path("ca.pem"),
                                                          "ProgressDialogTest", zoom, tiles, levels);
    request.httpOptions.stallTimeoutSeconds = 1;  // a tile without an answer is given up soon
    request.retryPause = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };  // a 500 is asked again at once
    return request;
  }
  // One tile at zoom 12, levels 13 and 14: 21 tiles.
  DownloadRequest Example() const { return Request(12, {{3636, 1611}}, Levels({13, 14})); }

  void Start(DownloadRequest request, std::int64_t totalTiles) {
    dialog.Request = std::move(request);
    dialog.RequestZoom = dialog.Request.zoom;
    dialog.TotalTiles = totalTiles;
    dialog.show();
  }
  bool WaitEnded() {
    return support::WaitFor(
        [this] { return dialog.RunningWorker() == nullptr && dialog.Button1->isHidden() && !dialog.Button2->isHidden(); },
        60000);
  }

  QStringList MemoLines() const { return dialog.Memo1->toPlainText().split(u'\n'); }
  static QStringList FileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {"cannot read " + path};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
  }
  // The file's lines after its header, each without the time it starts with;
  // a line without one is kept whole, so that a comparison shows it.
  static QStringList LoggedLines(const QString& path) {
    QStringList lines = FileLines(path);
    while (!lines.isEmpty() && lines.first().startsWith("# ")) lines.removeFirst();
    for (QString& line : lines)
      if (const QRegularExpressionMatch timed = TimedLine().match(line); timed.hasMatch()) line = timed.captured(2);
    return lines;
  }
  static const QRegularExpression& TimedLine() {
    static const QRegularExpression timed("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d) (.*)$");
    return timed;
  }
  static void WriteFile(const char* tile, qsizetype bytes) {
    const QString path = QStringLiteral("Maps/std/") + tile + ".png";
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'c'));
  }
  support::WorkingFolder folder;
  demo::Certificates certificates;
  std::mutex mutex;
  std::map<QByteArray, Fault> faults;
  bool blank = false;  // no tile is on the server
  QByteArray held;     // the tile whose answer waits for server.Release()
  demo::TlsServer server;
  TFormDounloading dialog;
};

// A small file system of its own at the cache folder for one test; only
// where this process may mount (as root, in most sandboxes).
class CacheOnItsOwnFileSystem {
 public:
  explicit CacheOnItsOwnFileSystem(const QString& dir, const char* options = "size=64k")
      : m_dir(QFileInfo(dir).absoluteFilePath().toLocal8Bit()) {
    QDir().mkpath(dir);
    if (::mount("tmpfs", m_dir.constData(), "tmpfs", 0, options) == 0)
      m_mounted = true;
    else
      m_error = QStringLiteral("cannot mount a tmpfs at %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
  }
  ~CacheOnItsOwnFileSystem() {
    if (m_mounted) ::umount2(m_dir.constData(), MNT_DETACH);
  }
  CacheOnItsOwnFileSystem(const CacheOnItsOwnFileSystem&) = delete;
  CacheOnItsOwnFileSystem& operator=(const CacheOnItsOwnFileSystem&) = delete;

  const QString& Error() const { return m_error; }
  bool Mounted() const { return m_mounted; }
  // To the last byte; a new file can still be made, though nothing written to it.
  bool FillUp() const {
    QFile filler(QString::fromLocal8Bit(m_dir) + "/filler");
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {
    }
    return filler.write("f", 1) != 1;
  }
  bool MakeReadOnly() const {
    return ::mount(nullptr, m_dir.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  QByteArray m_dir;
  bool m_mounted = false;
  QString m_error;
};

// A run that could not fetch every tile never ends as plainly finished at
// 100 %: it says how many tiles the cache lacks.
TEST_F(ProgressDialog, EachWayATileEndsHasItsCounterAndTheEndSaysWhatIsMissing) {
  struct Case {
    const char* guards;
    std::vector<std::pair<const char*, Fault>> faults;
    std::vector<std::pair<const char*, qsizetype>> files;  // in the cache before the run
    bool closedPort;
    // downloaded, cached, not on the server, failed, no answer, damaged
    std::array<const char*, 6> counts;
    const char* status;
    const char* percent;
    const char* missing;
  };
  const Case cases[] = {
      {"every tile fetched", {}, {}, false, {"21", "0", "0", "0", "0", "0"}, "終わりました", "100%", ""},
      {"each kind once or twice",
       {{"14/14545/6445", Fault::NotFound},
        {"14/14546/6444", Fault::NotFound},
        {"13/7273/3223", Fault::NotAPicture},
        {"14/14547/6447", Fault::NoAnswer}},
       {{"13/7272/3222", 999}, {"14/14544/6444", 1500}},  // damaged, then whole
       false,
       {"15", "1", "2", "1", "1", "1"},
       "一部のタイルを取得できませんでした",
       "90%",  // what is in the cache or known not to exist
       "取得できていないタイル: 2 枚"},
      {"a refused connection: three tiles without an answer end the run", {}, {}, true,
       {"0", "0", "0", "0", "3", "0"}, "失敗しました", "0%", "取得できていないタイル: 21 枚"},
      {"a cut body is one failed tile; the run goes on", {{"13/7272/3222", Fault::CutBody}}, {}, false,
       {"20", "0", "0", "1", "0", "0"}, "一部のタイルを取得できませんでした", "95%", "取得できていないタイル: 1 枚"},
      {"ten failed tiles in a row end the run",
       {{"13/7272/3222", Fault::CutBody},
        {"13/7273/3222", Fault::FailGet},
        {"13/7272/3223", Fault::NotAPicture},
        {"13/7273/3223", Fault::CutBody},
        {"14/14544/6444", Fault::FailGet},
        {"14/14545/6444", Fault::NotAPicture},
        {"14/14544/6445", Fault::CutBody},
        {"14/14545/6445", Fault::FailGet},
        {"14/14546/6444", Fault::NotAPicture},
        {"14/14547/6444", Fault::CutBody}},
       {},
       false,
       {"1", "0", "0", "10", "0", "0"},
       "失敗しました",
       "4%",
       "取得できていないタイル: 20 枚"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    {
      std::lock_guard lock(mutex);
      faults.clear();
    }
    QDir("Maps").removeRecursively();
    for (const auto& [tile, fault] : c.faults) Set(tile, fault);
    for (const auto& [tile, bytes] : c.files) WriteFile(tile, bytes);
    DownloadRequest request = Example();
    std::optional<demo::TlsServer> closed;
    if (c.closedPort) {
      closed.emplace(demo::Certificates::Make(), [](const HttpRequest&) { return HttpReply{}; });
      request.layer.BaseUrl = QStringLiteral("https://%1/xyz/std/").arg(closed->HostAndPort());
      closed->Stop();
    }
    Start(request, 21);
    ASSERT_TRUE(WaitEnded());

    const QLabel* counters[6] = {dialog.Label3,      dialog.Label5,        dialog.NotFoundCount,
                                 dialog.FailedCount, dialog.NoAnswerCount, dialog.Label9};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(counters[i]->text(), c.counts[i]) << i;
    EXPECT_EQ(dialog.Label1->text(), c.status);
    EXPECT_EQ(dialog.Label7->text(), c.percent);
    EXPECT_EQ(QString::number(dialog.ProgressBar1->value()) + u'%', c.percent);
    EXPECT_EQ(dialog.MissingLabel->text(), c.missing);
    // What the run wrote: the files of the tiles it told as fetched, the
    // damaged one's new one included (a tile beside a failure may be whole
    // on disk, but untold).
    std::int64_t written = 0;
    for (const QString& line : MemoLines()) {
      for (const QString& word : {QStringLiteral("Download"), QStringLiteral("CheckError Delete")}) {
        if (line.size() > word.size() && line.startsWith(word) && line.at(word.size()).isDigit())
          written += QFileInfo(QStringLiteral("Maps/std/") + line.mid(word.size()) + ".png").size();
      }
    }
    EXPECT_EQ(dialog.BytesValue->text(), BytesText(written));
    EXPECT_TRUE(dialog.RateValue->text().endsWith(QStringLiteral("枚/秒"))) << dialog.RateValue->text().toStdString();

    // The whole log is in its file in the cache folder, named in the dialog.
    const QString log = dialog.LogPath();
    EXPECT_EQ(QFileInfo(log).absolutePath(), QFileInfo("Maps").absoluteFilePath());
    EXPECT_TRUE(QFileInfo(log).fileName().startsWith("download-")) << log.toStdString();
    EXPECT_EQ(dialog.LogPathEdit->text(), log);
    EXPECT_EQ(LoggedLines(log), MemoLines());
    dialog.hide();
    ++run;
  }
  EXPECT_EQ(run, 5);
}

// Past MemoLines lines the memo drops the oldest; the file keeps them all.
TEST_F(ProgressDialog, TheMemoKeepsTheLastLinesAndTheFileEveryLine) {
  // A blank area: none of 1 + 4 + ... + 4096 tiles (levels 12 to 18) is on the server.
  {
    std::lock_guard lock(mutex);
    blank = true;
  }
  Start(Request(12, {{3636, 1611}}, Levels({13, 14, 15, 16, 17, 18})), 5461);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(dialog.Label1->text(), "終わりました") << "a tile the server does not have is not missing";
  EXPECT_EQ(dialog.NotFoundCount->text(), "5,461");

  const QStringList all = LoggedLines(dialog.LogPath());
  ASSERT_EQ(all.size(), 5462);
  EXPECT_EQ(all.first(), "NotFound12/3636/1611");
  EXPECT_EQ(all.last(), "Download End :Count 0");
  EXPECT_EQ(dialog.Memo1->blockCount(), TFormDounloading::MemoLines);
  EXPECT_EQ(MemoLines(), all.mid(all.size() - TFormDounloading::MemoLines));
}

// Two runs in the same second keep a file each.
TEST_F(ProgressDialog, EveryRunHasALogOfItsOwn) {
  QStringList logs;
  for (int i = 0; i < 2; ++i) {
    Start(Request(12, {{3636, 1611}}, LevelFlags{}), 1);
    ASSERT_TRUE(WaitEnded());
    logs << dialog.LogPath();
    dialog.hide();
  }
  EXPECT_NE(logs[0], logs[1]);
  EXPECT_EQ(LoggedLines(logs[0]), (QStringList{"Download12/3636/1611", "Download End :Count 1"}));
  EXPECT_EQ(LoggedLines(logs[1]), QStringList{"Download End :Count 0"});
}

// The export's button shows only with OnExport, can be pressed once a run
// has ended, and ExportWhenEnded calls it once after a complete run only.
TEST_F(ProgressDialog, TheExportComesOnceTheRunHasEnded) {
  const struct {
    const char* guards;
    bool stop;
    bool fail;
    int calledAtTheEnd;
  } cases[] = {
      {"a complete run is written out", false, false, 1},
      {"a stopped one is not", true, false, 0},
      {"nor a failed one", false, true, 0},
  };
  // The first ten tiles under the listed one fail: the run ends as failed.
  const QStringList walk = support::WalkOf(Example());
  for (int i = 1; i <= FailedTilesEndARun; ++i) Set(qPrintable(walk[i]), Fault::FailGet);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guards);
    int calls = 0;
    dialog.OnExport = [&] { ++calls; };
    dialog.ExportWhenEnded = true;
    DownloadRequest request = c.fail ? Example() : Request(12, {{3636, 1611}}, LevelFlags{});
    request.mapRoot = QStringLiteral("./Maps%1").arg(run++);
    Start(request, c.fail ? 21 : 1);
    EXPECT_FALSE(dialog.ExportButton->isHidden());
    EXPECT_FALSE(dialog.ExportButton->isEnabled()) << "not during the run";
    if (c.stop) dialog.Button1Click();
    ASSERT_TRUE(WaitEnded());
    support::ServeEventsOnce();
    EXPECT_EQ(calls, c.calledAtTheEnd);
    EXPECT_TRUE(dialog.ExportButton->isEnabled());
    dialog.ExportButton->click();
    EXPECT_EQ(calls, c.calledAtTheEnd + 1);
    dialog.hide();
  }
  dialog.OnExport = {};
  dialog.ExportWhenEnded = false;
  Start(Request(12, {{3636, 1611}}, LevelFlags{}), 1);
  EXPECT_TRUE(dialog.ExportButton->isHidden()) << "nothing to export with";
  ASSERT_TRUE(WaitEnded());
}

// The file says what the run was asked for, ahead of its lines: the
// program, the layer, the area, the levels, what comes along and the start;
// then every line of the memo, with the time it came.
TEST_F(ProgressDialog, TheLogFileSaysWhatTheRunWasAskedForAndWhenEachLineCame) {
  DownloadRequest request = Request(12, {{3636, 1611}, {3637, 1611}}, Levels({13}));
  request.layer.Name = QStringLiteral("標準地図");
  TileLayer heights = request.layer;
  heights.Name = QStringLiteral("標高タイル");
  heights.BaseUrl.replace(QStringLiteral("/std/"), QStringLiteral("/dem_png/"));
  heights.SubDir = QStringLiteral("/dem_png");
  request.companions.push_back({heights, 12});
  const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
  Start(request, 10);
  ASSERT_TRUE(WaitEnded());
  const QDateTime after = QDateTime::currentDateTime().addMSecs(1000);

  const QStringList lines = FileLines(dialog.LogPath());
  ASSERT_GE(lines.size(), 6);
  EXPECT_EQ(lines.mid(0, 5), (QStringList{
                                 QStringLiteral("# tileviewer %1").arg(QStringLiteral(TILEVIEWER_VERSION)),
                                 QStringLiteral("# Layer: 標準地図 (std)"),
                                 QStringLiteral("# Area: 12/3636/1611, 12/3637/1611 (2 tiles)"),
                                 QStringLiteral("# Levels: 13"),
                                 QStringLiteral("# With: 標高タイル (dem_png) up to zoom 12"),
                             }));
  // ISO 8601 with the offset from UTC; the file is named by the same second.
  static const QRegularExpression started(
      "^# Started: (\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)[+-]\\d\\d:\\d\\d$");
  const QRegularExpressionMatch start = started.match(lines[5]);
  ASSERT_TRUE(start.hasMatch()) << lines[5].toStdString();
  const QDateTime startTime = QDateTime::fromString(lines[5].mid(11), Qt::ISODate);
  ASSERT_TRUE(startTime.isValid()) << lines[5].toStdString();
  EXPECT_GE(startTime, before);
  EXPECT_LE(startTime, after);
  EXPECT_EQ(QFileInfo(dialog.LogPath()).fileName(),
            QStringLiteral("download-%1%2%3-%4%5%6.log")
                .arg(start.captured(1), start.captured(2), start.captured(3), start.captured(4), start.captured(5),
                     start.captured(6)));

  // 2 + 8 map tiles, and the two listed tiles' heights.
  const QStringList body = lines.mid(6);
  ASSERT_EQ(body.size(), 13) << body.join(u'\n').toStdString();
  EXPECT_EQ(LoggedLines(dialog.LogPath()), MemoLines()) << "the memo's lines are the file's, without the times";
  QDateTime last = startTime.addSecs(-1);
  for (const QString& line : body) {
    const QRegularExpressionMatch timed = TimedLine().match(line);
    ASSERT_TRUE(timed.hasMatch()) << line.toStdString();
    const QDateTime at = QDateTime::fromString(timed.captured(1), Qt::ISODate);
    ASSERT_TRUE(at.isValid()) << line.toStdString();
    EXPECT_GE(at, last) << line.toStdString();
    EXPECT_GE(at, startTime.addSecs(-1)) << line.toStdString();
    EXPECT_LE(at, after) << line.toStdString();
    last = at;
  }
  EXPECT_EQ(body.filter(QStringLiteral(" Download12/3636/1611 dem_png")).size(), 1) << body.join(u'\n').toStdString();
}

// With nothing ticked the header says so; the listed tiles are still fetched.
TEST_F(ProgressDialog, TheHeaderOfARunOfTheListedTilesAlone) {
  Start(Request(12, {{3636, 1611}}, LevelFlags{}), 1);
  ASSERT_TRUE(WaitEnded());
  const QStringList lines = FileLines(dialog.LogPath());
  ASSERT_GE(lines.size(), 5);
  EXPECT_EQ(lines[2], QStringLiteral("# Area: 12/3636/1611 (1 tile)"));
  EXPECT_EQ(lines[3], QStringLiteral("# Levels: none ticked"));
  EXPECT_TRUE(lines[4].startsWith("# Started: ")) << "no companion line" << lines[4].toStdString();
}

// Every tile whose file the run wrote reaches the map, by its layer's folder,
// the damaged cached one fetched again included; none that it only found
// or that the server lacks.
TEST_F(ProgressDialog, TheTilesARunStoredAreToldAsTheyCome) {
  Set("14/14545/6445", Fault::NotFound);
  WriteFile("13/7272/3222", 999);   // damaged: fetched again
  WriteFile("14/14544/6444", 1500);  // whole: left as it is
  std::vector<std::pair<QString, TileKey>> stored;
  int calls = 0;
  int linesAtFirstCall = -1;
  dialog.OnTilesStored = [&](const std::vector<std::pair<QString, TileKey>>& tiles) {
    if (calls++ == 0) linesAtFirstCall = dialog.Memo1->blockCount();
    stored.insert(stored.end(), tiles.begin(), tiles.end());
  };
  Start(Example(), 21);
  ASSERT_TRUE(WaitEnded());
  dialog.OnTilesStored = {};

  std::set<QString> told;
  for (const auto& [folder, tile] : stored) {
    EXPECT_EQ(folder, "std") << tile.Text().toStdString();
    EXPECT_TRUE(told.insert(tile.Text()).second) << "told twice: " << tile.Text().toStdString();
  }
  std::set<QString> written;
  for (const QString& line : MemoLines()) {
    for (const QString& word : {QStringLiteral("Download"), QStringLiteral("CheckError Delete")})
      if (line.startsWith(word) && line.size() > word.size() && line.at(word.size()).isDigit())
        written.insert(line.mid(word.size()));
  }
  EXPECT_EQ(told, written);
  EXPECT_EQ(told.size(), 19u) << "21 tiles, one cached whole and one not on the server";
  EXPECT_TRUE(told.count("13/7272/3222"));
  EXPECT_FALSE(told.count("14/14544/6444"));
  EXPECT_FALSE(told.count("14/14545/6445"));
  EXPECT_GE(linesAtFirstCall, 1) << "told with the report that logs them";
}

// The answers asked again stand beside the counters; they are no tiles, so
// the percentage does not move with them.
TEST_F(ProgressDialog, TheRetriesAreCountedBesideTheTiles) {
  EXPECT_EQ(dialog.RetriesTitle->text(), QStringLiteral("再試行"));
  dialog.TotalTiles = 8;
  DownloadCounts counts;
  counts.downloaded = 2;
  counts.retries = 1234;
  dialog.UpdateProgress({{"Retry 12/3636/1611 (HTTP 503)", "Download12/3636/1611"}, counts, {}});
  EXPECT_EQ(dialog.RetriesValue->text(), "1,234");
  EXPECT_EQ(dialog.Label3->text(), "2");
  EXPECT_EQ(dialog.Label7->text(), "25%");
  counts.retries = 0;
  dialog.UpdateProgress({{}, counts, {}});
  EXPECT_EQ(dialog.RetriesValue->text(), "0");
}

}  // namespace

// Each report's lines are in the file as the report is shown, not when the
// run ends: a kill or a full disk later loses nothing already in the memo.
TEST_F(ProgressDialog, TheFileHoldsEveryLineOfTheMemoAfterEachReport) {
  held = TileTarget("13/7273/3223");
  Start(Example(), 21);
  ASSERT_TRUE(HeldWithLinesShown());
  EXPECT_TRUE(dialog.Running());
  EXPECT_EQ(LoggedLines(dialog.LogPath()), MemoLines()) << "while the run waits for the server";
  EXPECT_TRUE(FileLines(dialog.LogPath()).first().startsWith("# tileviewer ")) << "the header too";

  // Reports as the worker sends them, each read back at once.
  DownloadCounts counts;
  for (int report = 0; report < 3; ++report) {
    dialog.UpdateProgress({{QStringLiteral("Download14/%1/6444").arg(14544 + report), "Retry 14/1/1 (HTTP 503)"}, counts, {}});
    EXPECT_EQ(LoggedLines(dialog.LogPath()), MemoLines()) << "after report " << report;
  }
  server.Release();
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(LoggedLines(dialog.LogPath()), MemoLines());
  dialog.hide();
}

// A log that cannot be written is said once, in the field that would name
// it, with the system's reason; the run goes on to its end all the same.
TEST_F(ProgressDialog, ALogThatCannotBeWrittenIsSaidAndTheRunGoesOn) {
  struct Case {
    const char* name;
    bool full;  // else read-only
    QString reason;
  };
  const Case cases[] = {
      {"a full disk: the file is made, its header cannot be written", true, "No space left on device"},
      {"a read-only file system: the file cannot be made", false, "Read-only file system"},
  };
  for (const Case& c : cases) {
    support::MessageRecorder messages;  // the tiles' own failure is a box
    CacheOnItsOwnFileSystem cache(folder.MapRoot());
    if (!cache.Mounted()) GTEST_SKIP() << cache.Error().toStdString();
    ASSERT_TRUE(c.full ? cache.FillUp() : cache.MakeReadOnly()) << c.name;
    Start(Example(), 21);
    ASSERT_TRUE(WaitEnded()) << c.name;
    const QString said = QStringLiteral("ログファイル %1 に書き込めません（%2）").arg(dialog.LogPath(), c.reason);
    EXPECT_EQ(dialog.LogPathEdit->text(), said) << c.name;
    EXPECT_EQ(dialog.LogPathEdit->toolTip(), said) << c.name;
    // Its end line, whichever it is: a full disk stores no tile either.
    EXPECT_TRUE(QRegularExpression("^Download \\w+ :Count \\d+$").match(MemoLines().last()).hasMatch())
        << c.name << ": " << MemoLines().last().toStdString();
    EXPECT_EQ(QFileInfo(dialog.LogPath()).size(), 0) << c.name;
    for (const QString& text : messages.Texts()) EXPECT_FALSE(text.contains("ログファイル")) << text.toStdString();
    dialog.hide();
  }
}

// The disk fills while the run waits for a tile: the lines before stay in the
// file, the next report's write fails and is said once, and later reports
// neither write nor say it again.
TEST_F(ProgressDialog, ALogWhoseDiskFillsDuringTheRunKeepsItsLinesAndSaysSoOnce) {
  support::MessageRecorder messages;
  CacheOnItsOwnFileSystem cache(folder.MapRoot(), "size=4m");
  if (!cache.Mounted()) GTEST_SKIP() << cache.Error().toStdString();
  held = TileTarget("13/7273/3223");
  Start(Example(), 21);
  ASSERT_TRUE(HeldWithLinesShown());
  const QString log = dialog.LogPath();
  const QStringList before = LoggedLines(log);
  ASSERT_EQ(before, MemoLines());
  ASSERT_TRUE(cache.FillUp());

  // More than the room left in the file's last block, so that the write
  // needs the disk.
  QStringList lines;
  for (int i = 0; i < 400; ++i) lines << QStringLiteral("Retry 14/%1/6444 (HTTP 503)").arg(14544 + i);
  dialog.UpdateProgress({lines, DownloadCounts{}, {}});
  const QString said = QStringLiteral("ログファイル %1 に書き込めません（No space left on device）").arg(log);
  EXPECT_EQ(dialog.LogPathEdit->text(), said);
  EXPECT_EQ(LoggedLines(log), before) << "what was written stays, and no part of the report that failed";
  server.Release();
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(dialog.LogPathEdit->text(), said) << "said once, not replaced by a later failure";
  EXPECT_EQ(LoggedLines(log), before);
  EXPECT_TRUE(QRegularExpression("^Download \\w+ :Count \\d+$").match(MemoLines().last()).hasMatch())
      << MemoLines().last().toStdString();
  for (const QString& text : messages.Texts()) EXPECT_FALSE(text.contains("ログファイル")) << text.toStdString();
  dialog.hide();
}
