// The download worker without its dialog, against a real TLS server: what it
// tells when tiles come back out of order, a counter per outcome, the
// no-answer and failed-in-a-row rules across listed tiles, answers asked
// again after a pause, progress a frame's worth at a time, and what a stop,
// a failed sync or a killed process leave in the cache.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unistd.h>

#include "caching/DownloadThread.h"
#include "platform/AtomicFile.h"
#include "platform/HttpDate.h"
#include "platform/WorkerThread.h"
#include "tests/support/DownloadRequests.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

// What the server does with one tile.
enum class Fault {
  NotFound,     // 404 to the HEAD
  NotAPicture,  // the GET's body is text
  NoAnswer,     // the HEAD is read and never answered
  HoldHead,     // the HEAD is answered once the test lets go
  CutBody,      // the GET's body stops half-way and the connection closes
  DripBody,     // the GET's body comes two bytes a second
};

QByteArray TileTarget(const QString& tile) { return "/xyz/std/" + tile.toLatin1() + ".png"; }

// A PNG's signature, filler and the tile's own address, so each body differs.
QByteArray TileBody(const QByteArray& target) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1492, 't') + target; }

QString TilePath(const QString& tile) { return QStringLiteral("Maps/std/") + tile + ".png"; }

// One run as its reports told it.
struct RunLog {
  int started = 0;
  std::vector<DownloadProgress> reports;
  std::optional<DownloadOutcome> finished;
  bool ended = false;
  DownloadCounts counts;  // the worker's own, read as it ended
  TDownloading* worker = nullptr;

  QStringList Lines() const {
    QStringList lines;
    for (const DownloadProgress& report : reports) lines << report.lines;
    return lines;
  }
};

// Those of lines that begin with prefix: a tile's "Download" line, not the end line.
int Tally(const QStringList& lines, const QString& prefix) {
  int tally = 0;
  for (const QString& line : lines)
    if (line.startsWith(prefix) && !line.startsWith(QStringLiteral("Download "))) ++tally;
  return tally;
}

// A sync or rename made to fail, or the process ended there, at one call.
std::atomic<platform::AtomicStep> g_faultStep{platform::AtomicStep::Sync};
std::atomic<int> g_faultAtCall{0};  // the first call is 1; 0 for none
std::atomic<bool> g_dieAtFault{false};
std::atomic<int> g_calls{0};

int InjectFault(platform::AtomicStep step) {
  if (step != g_faultStep.load() || ++g_calls != g_faultAtCall.load()) return 0;
  if (g_dieAtFault) _exit(0);
  return EIO;
}

// Takes the hook away however the test leaves its scope.
struct FaultInjected {
  FaultInjected(platform::AtomicStep step, int atCall, bool die) {
    g_faultStep = step;
    g_faultAtCall = atCall;
    g_dieAtFault = die;
    g_calls = 0;
    platform::SetAtomicFaultHook(InjectFault);
  }
  ~FaultInjected() { platform::SetAtomicFaultHook(nullptr); }
  FaultInjected(const FaultInjected&) = delete;
  FaultInjected& operator=(const FaultInjected&) = delete;
};

class Worker : public ::testing::Test {
 protected:
  Worker()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
  }

  ~Worker() override {
    server.Release();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  HttpReply Answer(const HttpRequest& request) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex);
      if (const auto found = faults.find(request.target); found != faults.end()) fault = found->second;
    }
    HttpReply reply;
    reply.body = TileBody(request.target);
    if (!fault) return reply;
    const bool head = request.method == "HEAD";
    switch (*fault) {
      case Fault::NotFound:
        reply.status = 404;
        reply.reason = "Not Found";
        break;
      case Fault::NotAPicture:
        if (!head) reply.body = "<html>no tile here</html>";
        break;
      case Fault::NoAnswer:
        if (head) reply.kind = HttpReply::Kind::NoAnswer;
        break;
      case Fault::HoldHead:
        if (head) reply.kind = HttpReply::Kind::Hold;
        break;
      case Fault::CutBody:
        if (!head) reply.kind = HttpReply::Kind::CutShort;
        break;
      case Fault::DripBody:
        if (!head) reply.kind = HttpReply::Kind::Drip;
        break;
    }
    return reply;
  }

  void Set(const QString& tile, Fault fault) {
    std::lock_guard lock(mutex);
    faults[TileTarget(tile)] = fault;
  }

  DownloadRequest Request(int zoom, const std::vector<std::pair<int, int>>& tiles, std::initializer_list<int> levels,
                          const QString& hostAndPort = {}) const {
    DownloadRequest request =
        support::StandardMapRequest(hostAndPort.isEmpty() ? server.HostAndPort() : hostAndPort, folder.MapRoot(),
                                    folder.Path("ca.pem"), "DownloadWorkerTest", zoom, tiles, support::Levels(levels));
    // Far enough for a loaded machine; the cases about silence set their own.
    request.httpOptions.stallTimeoutSeconds = 10;
    return request;
  }

  // One tile at zoom 12 and levels 13 and 14: 21 tiles.
  DownloadRequest Example() const { return Request(12, {{3636, 1611}}, {13, 14}); }

  static void Start(RunLog& run, DownloadRequest request) {
    auto worker = std::make_unique<TDownloading>(std::move(request));
    DownloadReports reports;
    reports.started = [&run] { ++run.started; };
    reports.progress = [&run](const DownloadProgress& progress) { run.reports.push_back(progress); };
    reports.finished = [&run](DownloadOutcome outcome) { run.finished = outcome; };
    worker->SetReports(std::move(reports));
    TDownloading* started = worker.get();
    worker->SetOnEnded([&run, started](const std::optional<QString>& failure) {
      EXPECT_FALSE(failure) << failure->toStdString();
      run.counts = started->Counts();
      run.worker = nullptr;
      run.ended = true;
    });
    run.worker = platform::WorkerThread::Resume(std::move(worker));
  }
  static bool WaitEnded(RunLog& run) { return support::WaitFor([&] { return run.ended; }, 60000); }

  bool Requested(const char* method, const QString& tile) const {
    const QByteArray target = TileTarget(tile);
    for (const HttpRequest& r : server.Requests())
      if (r.method == method && r.target == target) return true;
    return false;
  }

  static void WriteFile(const QString& tile, qsizetype bytes) {
    QDir().mkpath(QFileInfo(TilePath(tile)).path());
    QFile file(TilePath(tile));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'c'));
  }

  // Every file below the cache root by its path, hidden ones (temporary
  // files) included.
  static QStringList FilesInCache() {
    QStringList files;
    QDirIterator it("Maps", QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    files.sort();
    return files;
  }

  // Every tile file in the cache holds the whole body its server sent, and
  // nothing else lies there: no temporary file, no part of a body.
  static void ExpectOnlyWholeTiles(const std::string& guards) {
    for (const QString& path : FilesInCache()) {
      const QString tile = path.mid(QStringLiteral("Maps/std/").size()).chopped(4);
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      EXPECT_EQ(file.readAll(), TileBody(TileTarget(tile))) << path.toStdString() << ": " << guards;
    }
  }

  support::WorkingFolder folder;
  demo::Certificates certificates;
  std::mutex mutex;
  std::map<QByteArray, Fault> faults;  // by target, under mutex
  demo::TlsServer server;
};

// --- what is told, and in which order ---

TEST_F(Worker, TilesThatComeBackOutOfOrderAreToldInWalkOrder) {
  DownloadRequest request = Example();
  request.httpOptions.stallTimeoutSeconds = 600;  // only the test lets the held one go
  const QStringList walk = support::WalkOf(request);
  Set(walk.front(), Fault::HoldHead);
  RunLog run;
  Start(run, request);
  // Every tile behind the held first one comes back; none can be told yet.
  ASSERT_TRUE(support::WaitFor([&] { return QFileInfo::exists(TilePath(walk.back())); }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(run.Lines().isEmpty()) << run.Lines().join(" | ").toStdString();
  EXPECT_EQ(run.started, 1);
  server.Release();
  ASSERT_TRUE(WaitEnded(run));

  QStringList expected;
  for (const QString& tile : walk) expected << "Download" + tile;
  expected << "Download End :Count 21";
  EXPECT_EQ(run.Lines(), expected);
  ASSERT_EQ(run.finished, DownloadOutcome::Complete);
  // Each report's counts are those of every line told so far.
  QStringList told;
  for (const DownloadProgress& report : run.reports) {
    told << report.lines;
    EXPECT_EQ(report.counts.downloaded, Tally(told, "Download")) << told.size();
    EXPECT_EQ(report.counts.Tiles(), report.counts.downloaded);
  }
  EXPECT_EQ(run.counts.downloaded, 21);
}

// Each way a tile can end lands in its own counter; the bytes are those of
// the files the run wrote.
TEST_F(Worker, EachOutcomeHasItsCounter) {
  struct Case {
    const char* guards;
    std::vector<std::pair<const char*, Fault>> faults;
    std::vector<std::pair<const char*, qsizetype>> files;  // in the cache before the run
    bool closedPort;
    DownloadCounts counts;  // bytes left out: counted from the files written
    DownloadOutcome outcome;
  };
  const auto counts = [](std::int64_t downloaded, std::int64_t cached, std::int64_t notOnServer, std::int64_t failed,
                         std::int64_t noAnswer, std::int64_t damaged) {
    DownloadCounts c;
    c.downloaded = downloaded;
    c.cached = cached;
    c.notOnServer = notOnServer;
    c.failed = failed;
    c.noAnswer = noAnswer;
    c.damaged = damaged;
    return c;
  };
  const Case cases[] = {
      {"a run that goes on through every kind",
       {{"14/14545/6445", Fault::NotFound}, {"13/7273/3223", Fault::NotAPicture}, {"14/14547/6447", Fault::NoAnswer}},
       {{"13/7272/3222", 999}, {"14/14544/6444", 1500}},  // damaged, then whole
       false,
       counts(16, 1, 1, 1, 1, 1),
       DownloadOutcome::Complete},
      {"a cut body is a failed tile, and the run goes on", {{"13/7272/3222", Fault::CutBody}}, {}, false,
       counts(20, 0, 0, 1, 0, 0), DownloadOutcome::Complete},
      {"a refused connection: three tiles without an answer end the run", {}, {}, true, counts(0, 0, 0, 0, 3, 0),
       DownloadOutcome::Failed},
  };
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
      closed.emplace(certificates, [](const HttpRequest&) { return HttpReply{}; });
      request = Request(12, {{3636, 1611}}, {13, 14}, closed->HostAndPort());
      closed->Stop();
    }
    RunLog run;
    Start(run, request);
    ASSERT_TRUE(WaitEnded(run));
    EXPECT_EQ(run.finished, c.outcome);
    const DownloadCounts& got = run.reports.back().counts;
    EXPECT_EQ(got.downloaded, c.counts.downloaded);
    EXPECT_EQ(got.cached, c.counts.cached);
    EXPECT_EQ(got.notOnServer, c.counts.notOnServer);
    EXPECT_EQ(got.failed, c.counts.failed);
    EXPECT_EQ(got.noAnswer, c.counts.noAnswer);
    EXPECT_EQ(got.damaged, c.counts.damaged);
    EXPECT_EQ(run.counts.Tiles(), got.Tiles()) << "the last report holds the worker's own counts";
    // What the run told as written: the downloaded and the damaged tiles' new files.
    std::int64_t written = 0;
    for (const QString& line : run.Lines()) {
      for (const QString& kind : {QStringLiteral("Download"), QStringLiteral("CheckError Delete")}) {
        if (line.startsWith(kind) && !line.startsWith("Download ")) written += QFileInfo(TilePath(line.mid(kind.size()))).size();
      }
    }
    EXPECT_EQ(got.bytes, written);
    EXPECT_EQ(run.Lines().last(), DownloadEndLine(c.outcome, c.counts.downloaded));
  }
}

// Today's rule across the listed tiles: each is a walk of its own, and the
// row of tiles without an answer runs on from one to the next.
TEST_F(Worker, ThreeUnansweredTilesEndTheRunWhicheverListedTilesTheyBelongTo) {
  // Takes the connection and never starts TLS: every tile waits out its limit.
  demo::TlsServer silent(certificates, [](const HttpRequest&) { return HttpReply{}; }, {false});
  DownloadRequest request =
      Request(12, {{3636, 1611}, {3637, 1611}, {3638, 1611}, {3639, 1611}, {3640, 1611}}, {}, silent.HostAndPort());
  request.httpOptions.connectTimeoutSeconds = 1;  // each tile waits it out
  request.httpOptions.stallTimeoutSeconds = 1;
  RunLog run;
  Start(run, request);
  ASSERT_TRUE(WaitEnded(run));
  const QStringList lines = run.Lines();
  ASSERT_EQ(lines.size(), 5) << lines.join(u'\n').toStdString();
  EXPECT_EQ(lines.mid(0, 3), (QStringList{"NoAnswer12/3636/1611", "NoAnswer12/3637/1611", "NoAnswer12/3638/1611"}));
  // Why the run ended, and the last tile's own words: its address and the host's silence.
  EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Error 応答のないタイルが 3 枚続いたため、取得をやめました。最後: タイル https://%1/")
                                      .arg(silent.HostAndPort())))
      << lines[3].toStdString();
  EXPECT_TRUE(lines[3].contains("12/3638/1611")) << lines[3].toStdString();
  EXPECT_EQ(lines[4], "Download Failed :Count 0");
  EXPECT_EQ(run.finished, DownloadOutcome::Failed);
  EXPECT_EQ(run.counts.noAnswer, 3);
  EXPECT_EQ(run.counts.Tiles(), 3) << "the tiles after the third are not told";
}

// Progress reaches the main thread a frame's worth at a time, not once a
// tile: a cached area of 1,365 tiles is told in a few reports.
TEST_F(Worker, ProgressIsReportedAFrameAtATimeNotOnceATile) {
  const DownloadRequest request = Request(12, {{3636, 1611}}, {13, 14, 15, 16, 17});
  const QStringList walk = support::WalkOf(request);
  ASSERT_EQ(walk.size(), 1365);
  for (const QString& tile : walk) WriteFile(tile, 1000);
  RunLog run;
  Start(run, request);
  ASSERT_TRUE(WaitEnded(run));
  EXPECT_EQ(run.Lines(), QStringList{"Download End :Count 0"});
  EXPECT_EQ(run.counts.cached, 1365);
  EXPECT_EQ(run.reports.back().counts.cached, 1365);
  EXPECT_LT(run.reports.size(), size_t(1365 / 20)) << "far fewer reports than tiles";
  for (size_t i = 1; i < run.reports.size(); ++i)
    EXPECT_TRUE(!run.reports[i].lines.isEmpty() || run.reports[i].counts.cached > run.reports[i - 1].counts.cached)
        << "a report with nothing new: " << i;
  EXPECT_TRUE(server.Requests().empty());
}

// --- answers asked again, and failures in a row ---

// The pause rule on its own: Retry-After in either form, up to the cap,
// else 2, 4 and 8 s; only 5xx and 429, three times at most.
TEST(RetryPause, FollowsRetryAfterUpToTheCapElseDoubles) {
  const std::int64_t kNow = *platform::ParseHttpDate(QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT"));
  constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* guards;
    long status;
    const char* retryAfter;
    const char* date;  // the answer's
    int attempt;
    std::optional<std::int64_t> ms;  // none: not asked again
    std::int64_t now;
  };
  const Case cases[] = {
      {"503 without Retry-After: 2 s first", 503, "", "", 1, 2000, kNow},
      {"then 4 s", 503, "", "", 2, 4000, kNow},
      {"then 8 s", 503, "", "", 3, 8000, kNow},
      {"no fourth retry", 503, "", "", 4, std::nullopt, kNow},
      {"no retry numbered 0", 503, "", "", 0, std::nullopt, kNow},
      {"500", 500, "", "", 1, 2000, kNow},
      {"502", 502, "", "", 2, 4000, kNow},
      {"504", 504, "", "", 3, 8000, kNow},
      {"599, the last 5xx", 599, "", "", 1, 2000, kNow},
      {"429", 429, "", "", 1, 2000, kNow},
      {"600 is no 5xx", 600, "", "", 1, std::nullopt, kNow},
      {"499 is not 429", 499, "", "", 1, std::nullopt, kNow},
      {"404 never, whatever it asks", 404, "5", "", 1, std::nullopt, kNow},
      {"410 never", 410, "", "", 1, std::nullopt, kNow},
      {"403 never", 403, "", "", 1, std::nullopt, kNow},
      {"200 is no failure", 200, "", "", 1, std::nullopt, kNow},
      {"no answer at all", 0, "", "", 1, std::nullopt, kNow},
      {"delta-seconds", 503, "7", "", 1, 7000, kNow},
      {"blanks around them", 429, " 7 ", "", 1, 7000, kNow},
      {"honoured at a later retry too", 503, "7", "", 3, 7000, kNow},
      {"but not for a fourth", 503, "7", "", 4, std::nullopt, kNow},
      {"0: at once", 503, "0", "", 1, 0, kNow},
      {"the cap itself", 503, "60", "", 1, 60000, kNow},
      {"past the cap", 503, "61", "", 1, 60000, kNow},
      {"the largest 64-bit number", 503, "9223372036854775807", "", 1, 60000, kNow},
      {"more digits than any number holds", 503, "99999999999999999999999999999999", "", 1, 60000, kNow},
      {"negative is no delta-seconds: the rule's own", 503, "-5", "", 1, 2000, kNow},
      {"a plus sign neither", 503, "+5", "", 2, 4000, kNow},
      {"nor a fraction", 503, "1.5", "", 1, 2000, kNow},
      {"nor a word", 503, "soon", "", 1, 2000, kNow},
      {"an HTTP date, counted from the answer's Date, not our clock", 503, "Sun, 06 Nov 1994 08:50:07 GMT", kDate, 1,
       30000, kNow + 1000},
      {"without a Date, from now", 429, "Sun, 06 Nov 1994 08:50:07 GMT", "", 1, 30000, kNow},
      {"a Date that does not read: from now", 429, "Sun, 06 Nov 1994 08:50:07 GMT", "yesterday", 1, 30000, kNow},
      {"the obsolete RFC 850 form", 503, "Sunday, 06-Nov-94 08:50:07 GMT", kDate, 1, 30000, kNow},
      {"the asctime form", 503, "Sun Nov  6 08:50:07 1994", kDate, 1, 30000, kNow},
      {"a date already past: at once", 503, "Sun, 06 Nov 1994 08:00:00 GMT", kDate, 1, 0, kNow},
      {"a date far ahead: the cap", 503, "Fri, 31 Dec 9999 23:59:59 GMT", kDate, 1, 60000, kNow},
      {"against the earliest clock there is: the cap, no overflow", 503, "Fri, 31 Dec 9999 23:59:59 GMT", "", 1,
       60000, std::numeric_limits<std::int64_t>::min()},
      {"against the latest: at once", 503, "Sun, 06 Nov 1994 08:50:07 GMT", "", 1, 0,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    const std::optional<std::chrono::milliseconds> pause =
        RetryPause(c.status, QString::fromLatin1(c.retryAfter), QString::fromLatin1(c.date), c.attempt, c.now);
    ASSERT_EQ(pause.has_value(), c.ms.has_value());
    if (pause) {
      EXPECT_EQ(pause->count(), *c.ms);
    }
  }
}

// The pauses a run's rule asked for; each is waited as long as waited says.
class Pauses {
 public:
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> Hook(std::chrono::milliseconds waited = {}) {
    return [this, waited](std::chrono::milliseconds byRule) {
      std::lock_guard lock(m_mutex);
      m_asked.push_back(byRule.count());
      return waited;
    };
  }
  std::vector<std::int64_t> Asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_asked.clear();
  }

 private:
  std::mutex m_mutex;  // the worker's thread asks
  std::vector<std::int64_t> m_asked;
};

HttpReply Status(int status, const QByteArray& reason, demo::HeaderList headers = {}) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  reply.headers = std::move(headers);
  reply.body = "<html>" + reason + "</html>";
  return reply;
}

// Each row: a tile whose first answers are of one status, then whole. The
// pause the rule asked for each retry is what the answers said, as the
// transport carried them; the test waits none of them.
TEST_F(Worker, AnswersOf5xxAnd429AreAskedAgainAfterTheirPauseAndOthersNever) {
  const QByteArray date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* guards;
    HttpReply reply;
    const char* method;  // the requests answered so; "" for any
    int times;
    std::vector<std::int64_t> pausesMs;  // one per retry, in order
    const char* line;                    // the tile's own: Download, NotFound or Error
    int requests;                        // of the tile, HEAD and GET
  };
  const Case cases[] = {
      {"503 to the HEAD once: 2 s, then fetched", Status(503, "Service Unavailable"), "HEAD", 1, {2000}, "Download", 3},
      {"500 to the GET twice: fetched at the third attempt, counted once", Status(500, "Internal Server Error"), "GET",
       2, {2000, 4000}, "Download", 6},
      {"502 three times: fetched at the fourth", Status(502, "Bad Gateway"), "", 3, {2000, 4000, 8000}, "Download", 5},
      {"504 four times: failed, and the run goes on", Status(504, "Gateway Timeout"), "HEAD", 4, {2000, 4000, 8000},
       "Error", 4},
      {"any other 5xx", Status(599, "Whatever"), "HEAD", 1, {2000}, "Download", 3},
      {"429 with Retry-After in seconds", Status(429, "Too Many Requests", {{"Retry-After", "7"}}), "HEAD", 1, {7000},
       "Download", 3},
      {"429 without one, as a 5xx", Status(429, "Too Many Requests"), "GET", 2, {2000, 4000}, "Download", 6},
      {"Retry-After as an HTTP date, counted from the answer's Date",
       Status(503, "Service Unavailable", {{"Date", date}, {"Retry-After", "Sun, 06 Nov 1994 08:50:07 GMT"}}), "HEAD",
       1, {30000}, "Download", 3},
      {"Retry-After 0: at once", Status(503, "Service Unavailable", {{"Retry-After", "0"}}), "GET", 1, {0}, "Download",
       4},
      {"Retry-After past the cap", Status(503, "Service Unavailable", {{"Retry-After", "3600"}}), "HEAD", 1, {60000},
       "Download", 3},
      {"an HTTP date past the cap",
       Status(429, "Too Many Requests", {{"Date", date}, {"Retry-After", "Sun, 06 Nov 1994 09:49:37 GMT"}}), "HEAD", 1,
       {60000}, "Download", 3},
      {"a Retry-After that is neither: the rule's own", Status(503, "Service Unavailable", {{"Retry-After", "soon"}}),
       "HEAD", 1, {2000}, "Download", 3},
      {"404 is never asked again", Status(404, "Not Found", {{"Retry-After", "1"}}), "HEAD", 1, {}, "NotFound", 1},
      {"410 neither", Status(410, "Gone"), "HEAD", 1, {}, "NotFound", 1},
      {"nor another 4xx", Status(403, "Forbidden"), "HEAD", 1, {}, "NotFound", 1},
      {"404 to the GET: failed, not asked again", Status(404, "Not Found"), "GET", 1, {}, "Error", 2},
  };
  const QString tile = QStringLiteral("12/3636/1611");
  const QByteArray target = TileTarget(tile);
  Pauses pauses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    QDir("Maps").removeRecursively();
    server.ClearRequests();
    pauses.Clear();
    for (const QByteArray& method : {QByteArray(), QByteArray("HEAD"), QByteArray("GET")})
      server.AnswerFirst(target, 0, {}, method);
    server.AnswerFirst(target, c.times, c.reply, c.method);
    DownloadRequest request = Request(12, {{3636, 1611}}, {});
    request.retryPause = pauses.Hook();
    RunLog run;
    Start(run, request);
    ASSERT_TRUE(WaitEnded(run));

    EXPECT_EQ(pauses.Asked(), c.pausesMs);
    QStringList expected;
    for (size_t i = 0; i < c.pausesMs.size(); ++i) expected << QStringLiteral("Retry %1 (HTTP %2)").arg(tile).arg(c.reply.status);
    const QStringList lines = run.Lines();
    ASSERT_EQ(lines.size(), expected.size() + 2) << lines.join(" | ").toStdString();
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    const QString& own = lines[expected.size()];
    const bool fetched = QString::fromLatin1(c.line) == "Download";
    if (QString::fromLatin1(c.line) == "Error") {
      // The last answer's own words, naming the address.
      EXPECT_TRUE(own.startsWith(QStringLiteral("Error タイル https://%1%2 ").arg(server.HostAndPort(), QString::fromLatin1(target))))
          << own.toStdString();
      EXPECT_TRUE(own.contains("HTTP/1.1 " + QByteArray::number(c.reply.status) + ' ' + c.reply.reason)) << own.toStdString();
    } else {
      EXPECT_EQ(own, QString::fromLatin1(c.line) + tile);
    }
    EXPECT_EQ(lines.last(), DownloadEndLine(DownloadOutcome::Complete, fetched ? 1 : 0));
    EXPECT_EQ(run.finished, DownloadOutcome::Complete);
    EXPECT_EQ(run.counts.retries, static_cast<std::int64_t>(c.pausesMs.size()));
    EXPECT_EQ(run.counts.downloaded, fetched ? 1 : 0);
    EXPECT_EQ(run.counts.failed, QString::fromLatin1(c.line) == "Error" ? 1 : 0);
    EXPECT_EQ(run.counts.notOnServer, QString::fromLatin1(c.line) == "NotFound" ? 1 : 0);
    EXPECT_EQ(run.counts.Tiles(), 1) << "a retry is no tile";
    EXPECT_EQ(run.reports.back().counts.retries, run.counts.retries);
    EXPECT_EQ(server.RequestCount(target), c.requests);
    if (fetched) {
      ExpectOnlyWholeTiles(c.guards);
    } else {
      EXPECT_TRUE(FilesInCache().isEmpty()) << FilesInCache().join(", ").toStdString();
    }
  }
}

// Failures of the server in a row, whatever their kind; an answer resets
// the row, a tile found in the cache does not.
TEST_F(Worker, TenFailedTilesInARowEndTheRunNineThenAnAnswerDoNot) {
  struct Case {
    const char* guards;
    std::vector<int> failing;  // of the twelve listed tiles, by place
    std::vector<int> cached;
    DownloadOutcome outcome;
    std::int64_t told;
    std::int64_t failed;
    std::int64_t downloaded;
  };
  const Case cases[] = {
      {"ten in a row end the run at the tenth", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, DownloadOutcome::Failed, 10, 10, 0},
      {"nine, then one fetched, then two more: the run goes on", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}, {},
       DownloadOutcome::Complete, 12, 11, 1},
      {"a cached tile among them resets nothing", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}, {5}, DownloadOutcome::Failed, 11, 10,
       0},
  };
  Pauses pauses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    {
      std::lock_guard lock(mutex);
      faults.clear();
    }
    QDir("Maps").removeRecursively();
    std::vector<std::pair<int, int>> listed;
    for (int i = 0; i < 12; ++i) listed.push_back({3636 + i, 1611});
    for (int i = 0; i < 12; ++i) server.AnswerFirst(TileTarget(QStringLiteral("12/%1/1611").arg(3636 + i)), 0, {}, "GET");
    // Each way a server can fail to give a tile, in turn.
    for (const int i : c.failing) {
      const QString tile = QStringLiteral("12/%1/1611").arg(3636 + i);
      if (i % 3 == 0) Set(tile, Fault::CutBody);
      if (i % 3 == 1) Set(tile, Fault::NotAPicture);
      if (i % 3 == 2) server.AnswerFirst(TileTarget(tile), 4, Status(500, "Internal Server Error"), "GET");
    }
    for (const int i : c.cached) WriteFile(QStringLiteral("12/%1/1611").arg(3636 + i), 1500);
    DownloadRequest request = Request(12, listed, {});
    request.retryPause = pauses.Hook();
    RunLog run;
    Start(run, request);
    ASSERT_TRUE(WaitEnded(run));

    EXPECT_EQ(run.finished, c.outcome);
    EXPECT_EQ(run.counts.Tiles(), c.told);
    EXPECT_EQ(run.counts.failed, c.failed);
    EXPECT_EQ(run.counts.downloaded, c.downloaded);
    const QStringList lines = run.Lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.last(), DownloadEndLine(c.outcome, c.downloaded));
    // Each failed tile keeps its own line: its words, or NotAPicture.
    EXPECT_EQ(Tally(lines, "Error タイル") + Tally(lines, "NotAPicture"), c.failed) << lines.join(" | ").toStdString();
    if (c.outcome == DownloadOutcome::Failed) {
      EXPECT_EQ(lines[lines.size() - 2], "Error 失敗したタイルが 10 枚続いたため、取得をやめました");
      EXPECT_FALSE(lines.join(u' ').contains("12/3647/1611")) << "nothing after the tenth is told";
    }
  }
}

// Five listed tiles on a silent host, each with its elevation tile cached
// beside it: the cached ones are no answer, so the third silent tile ends it.
TEST_F(Worker, CachedCompanionTilesDoNotBreakTheRowOfUnansweredOnes) {
  demo::TlsServer silent(certificates, [](const HttpRequest&) { return HttpReply{}; }, {false});
  DownloadRequest request =
      Request(12, {{3636, 1611}, {3637, 1611}, {3638, 1611}, {3639, 1611}, {3640, 1611}}, {}, silent.HostAndPort());
  request.httpOptions.connectTimeoutSeconds = 1;
  request.httpOptions.stallTimeoutSeconds = 1;
  request.companions.push_back(
      {TileLayer{4, 14, QString(request.layer.BaseUrl).replace("/std/", "/dem_png/"), ".png", "/dem_png"}, 14});
  for (int column = 3636; column <= 3640; ++column) {
    const QString path = QStringLiteral("Maps/dem_png/12/%1/1611.png").arg(column);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1500, 'e'));
  }
  RunLog run;
  Start(run, request);
  ASSERT_TRUE(WaitEnded(run));
  const QStringList lines = run.Lines();
  ASSERT_EQ(lines.size(), 5) << lines.join(u'\n').toStdString();
  EXPECT_EQ(lines.mid(0, 3), (QStringList{"NoAnswer12/3636/1611", "NoAnswer12/3637/1611", "NoAnswer12/3638/1611"}));
  EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Error 応答のないタイルが 3 枚続いたため"))) << lines[3].toStdString();
  EXPECT_EQ(lines[4], "Download Failed :Count 0");
  EXPECT_EQ(run.finished, DownloadOutcome::Failed);
  EXPECT_EQ(run.counts.noAnswer, 3);
  EXPECT_EQ(run.counts.cached, 2) << "the companions of the first two";
}

// A tile waiting for its retry keeps its place: the tiles behind it go on
// as far as the window reaches, and a stop ends the pause at once.
TEST_F(Worker, ATileWaitingForItsRetryHoldsOnlyItsSlotAndAStopEndsThePause) {
  DownloadRequest request = Request(12, {{3636, 1611}, {3637, 1611}, {3638, 1611}, {3639, 1611}}, {13, 14});
  const QStringList walk = support::WalkOf(request);
  const int window = TDownloading::WindowOf(request.httpOptions);
  ASSERT_LT(window, walk.size());
  server.AnswerFirst(TileTarget(walk.front()), 1000, Status(503, "Service Unavailable", {{"Retry-After", "60"}}), "HEAD");
  request.retryPause = [](std::chrono::milliseconds) { return std::chrono::minutes(10); };  // past the test's patience
  RunLog run;
  Start(run, request);
  ASSERT_TRUE(support::WaitFor([&] {
    for (int i = 1; i < window; ++i)
      if (!QFileInfo::exists(TilePath(walk[i]))) return false;
    return true;
  }));
  const QString retry = QStringLiteral("Retry %1 (HTTP 503)").arg(walk.front());
  ASSERT_TRUE(support::WaitFor([&] { return run.Lines().contains(retry); }));
  EXPECT_EQ(run.Lines(), QStringList{retry}) << "the tiles behind it wait to be told in walk order";
  EXPECT_FALSE(Requested("HEAD", walk[window])) << "the window keeps its size";
  run.worker->Terminate();
  ASSERT_TRUE(WaitEnded(run));
  EXPECT_EQ(run.finished, DownloadOutcome::Stopped);
  EXPECT_EQ(run.Lines(), (QStringList{retry, "Download Stopped :Count 0"}));
  EXPECT_EQ(server.RequestCount(TileTarget(walk.front())), 1) << "not asked again after the stop";
  EXPECT_EQ(run.counts.retries, 1);
  ExpectOnlyWholeTiles("stopped in a pause");
}

// --- what a stop, a failure and a kill leave in the cache ---

TEST_F(Worker, AStopDuringABodyLeavesNoPartOfItsFile) {
  const DownloadRequest request = [this] {
    DownloadRequest r = Example();
    r.httpOptions.stallTimeoutSeconds = 600;  // only the stop ends the trickle
    return r;
  }();
  Set("13/7272/3222", Fault::DripBody);
  RunLog run;
  Start(run, request);
  // Part of its body is in its temporary file.
  const QDir column("Maps/std/13/7272");
  ASSERT_TRUE(support::WaitFor([&] {
    const QFileInfoList parts = column.entryInfoList({".3222.png*"}, QDir::Files | QDir::Hidden | QDir::System);
    return parts.size() == 1 && parts.front().size() > 0;
  }));
  run.worker->Terminate();
  ASSERT_TRUE(WaitEnded(run));
  EXPECT_EQ(run.finished, DownloadOutcome::Stopped);
  EXPECT_EQ(run.Lines(), (QStringList{"Download12/3636/1611", "Download Stopped :Count 1"}));
  EXPECT_TRUE(column.entryList({".3222.png*", "3222.png"}, QDir::Files | QDir::Hidden | QDir::System).isEmpty());
  ExpectOnlyWholeTiles("stopped");
}

TEST_F(Worker, AFailedSyncEndsTheRunAndLeavesNeitherTheTileNorItsTemporaryFile) {
  RunLog run;
  {
    const FaultInjected injected(platform::AtomicStep::Sync, 3, false);
    Start(run, Example());
    ASSERT_TRUE(WaitEnded(run));
  }
  EXPECT_EQ(run.finished, DownloadOutcome::Failed);
  const QStringList lines = run.Lines();
  ASSERT_GE(lines.size(), 2);
  const QString error = lines[lines.size() - 2];
  EXPECT_TRUE(error.startsWith("Error ファイル ") && error.contains("に書き込めません") &&
              error.contains(QString::fromStdString(std::error_code(EIO, std::generic_category()).message())))
      << error.toStdString();
  EXPECT_EQ(lines.last(), DownloadEndLine(DownloadOutcome::Failed, Tally(lines, "Download")));
  const qsizetype start = error.indexOf(u' ', 10) + 1;
  const QString failedPath = error.mid(start, error.indexOf(u' ', start) - start);
  EXPECT_TRUE(failedPath.endsWith(".png")) << failedPath.toStdString();
  EXPECT_FALSE(QFileInfo::exists(failedPath)) << failedPath.toStdString();
  ExpectOnlyWholeTiles("failed sync");
}

// The process ends between a group's sync and its renames, or in the middle
// of the renames: each tile's path then holds its whole file or nothing, and
// the temporary files left go with the next sweep of the tree.
// The killed run itself, in a process of its own that the test below starts
// afresh (a fork of a process with threads may wait forever on a lock one of
// them held): it serves its own copy of the tiles, writes them into the
// folder it is given and ends at the fault. Skipped when run on its own.
TEST_F(Worker, KilledRunOfItsOwn) {
  const QString into = qEnvironmentVariable("TILEVIEWER_KILLED_RUN_FOLDER");
  if (into.isEmpty()) GTEST_SKIP() << "the process AKilledRunLeavesEachTileWholeOrAbsent starts";
  const platform::AtomicStep step = qEnvironmentVariable("TILEVIEWER_KILLED_RUN_STEP") == QLatin1String("sync")
                                        ? platform::AtomicStep::Sync
                                        : platform::AtomicStep::Rename;
  ASSERT_TRUE(QDir::setCurrent(into));  // ./Maps is the test's
  const DownloadRequest request = Example();
  const FaultInjected injected(step, 5, true);
  TDownloading worker(request);
  worker.FetchDescendants(request.tiles.front(), request.levels);
  _exit(1);  // not reached when the fault ends the process
}

TEST_F(Worker, AKilledRunLeavesEachTileWholeOrAbsent) {
  for (const platform::AtomicStep step : {platform::AtomicStep::Sync, platform::AtomicStep::Rename}) {
    const std::string guards = step == platform::AtomicStep::Sync ? "killed at a sync" : "killed at a rename";
    QDir("Maps").removeRecursively();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TILEVIEWER_KILLED_RUN_FOLDER"), QDir::currentPath());
    environment.insert(QStringLiteral("TILEVIEWER_KILLED_RUN_STEP"),
                       step == platform::AtomicStep::Sync ? QStringLiteral("sync") : QStringLiteral("rename"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=Worker.KilledRunOfItsOwn")});
    ASSERT_TRUE(child.waitForFinished(120000)) << guards;
    ASSERT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
        << guards << ": the run was not ended at its fault\n"
        << child.readAllStandardOutput().toStdString() << child.readAllStandardError().toStdString();

    int whole = 0;
    int left = 0;
    for (const QString& path : FilesInCache()) (QFileInfo(path).fileName().startsWith('.') ? left : whole) += 1;
    EXPECT_GE(whole, 4) << guards << ": the files before the fault are in place";
    EXPECT_LT(whole, 20) << guards << ": the run did not get to its end";
    EXPECT_GE(left, 1) << guards << ": the file at the fault waits under its temporary name";
    platform::StaleTemporarySweep sweep(folder.MapRoot());
    sweep.Wait();
    EXPECT_EQ(sweep.Removed(), left) << guards;
    ExpectOnlyWholeTiles(guards);
  }
}

}  // namespace
