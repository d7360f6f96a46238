// The fetch engine against a real local TLS server: many files at once, each
// by HEAD, the 302 rule and GET, within the per-host caps; cached files
// revalidated by a conditional GET, and the caching headers that come back;
// jobs added and dropped turn by turn; hosts left alone for a while; an
// engine destroyed mid-transfer. Revalidation against nginx too.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "tiles/FetchEngine.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/NginxServer.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

// The literal holds a NUL-free signature, but the length 8 is given so exactly those bytes go in
// front. The target at the end makes each body its own: /t/0.png gives 8 + 1500 + 8 = 1516 bytes,
// and a file saved under another's name fails the comparison.
QByteArray Body(const QByteArray& target) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1500, 'b') + target; }
const QByteArray kPng("\x89PNG\r\n\x1a\n", 8);

// Only these four fields are set. Kind and drip rate keep the defaults of HttpReply, so a caller
// that wants a stalled or cut answer sets kind on the returned value.
HttpReply Reply(int status, const QByteArray& reason, const QByteArray& body = {}, const demo::HeaderList& headers = {}) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  reply.body = body;
  reply.headers = headers;
  return reply;
}

// The caching headers as one list, so a failure shows them all.
std::vector<std::string> Fields(const platform::CacheHeaders& cache) {
  // The order is Cache-Control, Expires, Date, ETag, Last-Modified. The braced CacheHeaders values
  // in the tests below follow the same order, so a field moved here or there shifts the meaning of
  // the expected rows.
  return {cache.cacheControl.toStdString(), cache.expires.toStdString(), cache.date.toStdString(),
          cache.etag.toStdString(), cache.lastModified.toStdString()};
}

// What tells a file left alone from one written anew, even with the same
// bytes: its inode and its modification time to the nanosecond.
struct FileState {
  QByteArray bytes;
  // Inode 0 and time -1 stay when the path cannot be read by stat. Two states of an absent file
  // therefore compare equal, which is why callers assert that WriteOldFile succeeded before they
  // take the first state.
  std::uint64_t inode = 0;
  std::int64_t mtimeNs = -1;
};

FileState StateOf(const QString& path) {
  FileState state;
  QFile file(path);
  // Reading the bytes first does no harm to the comparison: it can move the access time, but not
  // the modification time taken below.
  if (file.open(QIODevice::ReadOnly)) state.bytes = file.readAll();
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
    state.inode = info.st_ino;
    // Widened to 64 bits before the multiplication. The time set by WriteOldFile becomes
    // 1577934245123456789, which still fits in a signed 64-bit number.
    state.mtimeNs = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
  return state;
}

// Each of the three catches a different write: the bytes a changed content, the inode a new file
// renamed over the old one, the time a rewrite in place with the same bytes.
void ExpectUntouched(const FileState& after, const FileState& before) {
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtimeNs, before.mtimeNs);
}

// A file as a cache holds it, with a time that no write of today could give it.
bool WriteOldFile(const QString& path, const QByteArray& bytes) {
  // Opening for writing truncates an existing file and keeps its inode, so a state to compare with
  // has to be taken after this call, not before it.
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return false;
  // Closed before the time is set, because QFile buffers: bytes flushed later would give the file
  // the present time again.
  file.close();
  // The first entry is the access time, the second the modification time. The odd nanoseconds also
  // betray a write that restores only whole seconds.
  const timespec times[2] = {{1577934245, 123456789}, {1577934245, 123456789}};  // 2020-01-02
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// GoogleTest builds a new fixture for each test, so the directory, server, canned replies and
// heard results start empty every time. The server calls Answer from its own threads while the
// test's thread drives the engine; the atomics and the mutex below are what the two sides share.
class Engine : public ::testing::Test {
 protected:
  Engine()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    // The engine verifies the server's certificate against this file, so it has to exist before an
    // engine built from Options() connects.
    certificates.WriteCaFile(dir.filePath("ca.pem"));
  }
  // The handler reaches into this fixture, so the server is stopped before any member is
  // destroyed.
  ~Engine() override { server.Stop(); }

  // Decides the reply for one request: the canned one if the test has put one in replies,
  // otherwise the default reply with Body(target). It also records in most how many calls
  // overlapped at the peak.
  HttpReply Answer(const HttpRequest& request) {
    const int now = ++inFlight;
    int seen = most.load();
    // Raises most to now unless another thread has already stored more. A failed exchange loads
    // the current value into seen: with now = 3 and seen = 2, a rival that stores 4 first makes
    // seen 4, and the loop ends without lowering the peak.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // long enough for requests to overlap
    HttpReply reply;
    {
      // Taken only after the sleep. Held during it, the lock would make the calls wait for one
      // another.
      std::lock_guard lock(mutex);
      // The key is method, space, target, such as "HEAD /t/3.png", so the HEAD and the GET of one
      // file can be answered differently.
      const auto special = replies.find(request.method + " " + request.target);
      if (special != replies.end()) {
        reply = special->second;
      } else {
        reply.body = Body(request.target);
      }
    }
    // Counted down before the reply is sent, so inFlight covers the time spent in this handler,
    // not the time a held or dripping body takes.
    --inFlight;
    return reply;
  }

  platform::HttpOptions Options() const {
    platform::HttpOptions options;
    options.userAgent = "FetchEngineTest";
    options.caFile = dir.filePath("ca.pem");
    // Both timeouts are shorter than the ten seconds PumpUntil allows, so a transfer that stalls
    // by mistake can end with a result before the wait gives up.
    options.connectTimeoutSeconds = 5;
    options.stallTimeoutSeconds = 5;
    return options;
  }

  // To the fixture's server unless another is named.
  std::vector<FetchEngine::Job> Jobs(int count, const QString& hostAndPort = {}) const {
    // Job i fetches /t/i.png into i.png in the temporary directory and expects the PNG signature
    // at the front of the body. Neither keepBody nor a validator is set, so these jobs go by HEAD
    // and then GET unless a test changes them.
    std::vector<FetchEngine::Job> jobs;
    for (int i = 0; i < count; ++i) {
      const QString target = QStringLiteral("/t/%1.png").arg(i);
      // The two-argument form of arg() fills both places in one pass, so a percent sign in the
      // host or target would not be taken for another place marker.
      jobs.push_back({QStringLiteral("https://%1%2").arg(hostAndPort.isEmpty() ? server.HostAndPort() : hostAndPort, target),
                      dir.filePath(QStringLiteral("%1.png").arg(i)), QByteArray("\x89PNG\r\n\x1a\n", 8)});
    }
    return jobs;
  }

  // Turns the engine until ready() holds (false after 10 s), keeping what done hears.
  template <class Ready>
  bool PumpUntil(FetchEngine& engine, Ready ready) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the first turn: if it already holds, the engine is not pumped
    // at all. Results reach heard only in here, since engine.Run hands its results back directly.
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      engine.Pump(20, [this](FetchEngine::JobId id, const FetchEngine::Result& result) { heard.emplace_back(id, result); });
    }
    return true;
  }
  // Looks through everything heard since the test began, not only through the last PumpUntil.
  bool Heard(FetchEngine::JobId id) const {
    return std::any_of(heard.begin(), heard.end(), [id](const auto& h) { return h.first == id; });
  }

  // The methods the server saw for one target, in order.
  QStringList MethodsFor(const QByteArray& target) const {
    QStringList methods;
    // Matches the whole target, so /t/1.png does not pick up /t/11.png. The engine sends a GET
    // only after its HEAD is answered, so the order for one target is steady even while other
    // files run beside it.
    for (const HttpRequest& r : server.Requests())
      if (r.target == target) methods << QString::fromLatin1(r.method);
    return methods;
  }

  QStringList TemporaryFiles() const {
    // The names begin with a dot, so QDir::Hidden is needed. Without it the list would be empty
    // whatever lay there, and every check for leftovers would pass.
    return QDir(dir.path()).entryList({".*tileviewer-*"}, QDir::Files | QDir::Hidden);
  }

  // Members are built from the top down and destroyed from the bottom up. Certificates must come
  // before the server made from them, and the counters, mutex and replies before it as well, since
  // its threads use them from the first request to the last.
  QTemporaryDir dir;
  demo::Certificates certificates;
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  // Guards replies, which a test may refill while the server is answering.
  std::mutex mutex;
  std::map<QByteArray, HttpReply> replies;
  demo::TlsServer server;
  std::vector<std::pair<FetchEngine::JobId, FetchEngine::Result>> heard;
};

TEST_F(Engine, ManyFilesAtOnceWithinTheCapsEachByHeadThenGet) {
  // The request cap is set well above the connection cap. Over HTTP/1.1 the connection cap is then
  // the one that limits, and the checks on ConnectionCount and most both expect 2.
  platform::HttpOptions options = Options();
  options.maxConnectionsPerHost = 2;
  options.maxRequestsPerHost = 8;
  FetchEngine engine(options);
  const std::vector<FetchEngine::Job> jobs = Jobs(24);
  std::vector<size_t> order;
  const std::vector<FetchEngine::Result> results =
      engine.Run(jobs, [&](size_t index, const FetchEngine::Result&) { order.push_back(index); });

  // Asserted, not merely expected, because the loop below indexes results by job number.
  ASSERT_EQ(results.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].outcome, FetchEngine::Outcome::Written) << results[i].problem.toStdString();
    const QByteArray target = "/t/" + QByteArray::number(int(i)) + ".png";
    EXPECT_EQ(MethodsFor(target), (QStringList{"HEAD", "GET"}));
    QFile file(jobs[i].path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Body(target));
  }
  EXPECT_EQ(order.size(), jobs.size()) << "each job is heard of once";
  // HTTP/1.1 here: a request in flight needs a connection of its own.
  EXPECT_LE(server.ConnectionCount(), 2);
  EXPECT_LE(most.load(), 2);
  // Answer sleeps for 15 ms, so two connections in use together overlap in it. A peak of 1 would
  // mean the files had gone one after the other.
  EXPECT_GE(most.load(), 2) << "the two connections were used at once";
  EXPECT_TRUE(TemporaryFiles().isEmpty());

  // The connections stay open for the next run.
  engine.Run(Jobs(4));
  EXPECT_LE(server.ConnectionCount(), 2);
}

TEST_F(Engine, TheRedirectRuleAndItsCookieHoldForEachFile) {
  FetchEngine engine(Options());
  const std::vector<FetchEngine::Job> jobs = Jobs(6);
  {
    std::lock_guard lock(mutex);
    // Even files are redirected, odd ones are not. For file 2: HEAD /t/2.png gets a 302 to
    // /login/2 with the cookie pass2=yes, HEAD /login/2 gets the default reply, and GET /t/2.png
    // must then carry the cookie.
    for (int i = 0; i < 6; i += 2) {
      HttpReply found;
      found.status = 302;
      found.reason = "Found";
      found.headers.append({QByteArray("Location"), "/login/" + QByteArray::number(i)});
      // Each file has a cookie name of its own. With one shared name, a cookie won by another file
      // would satisfy the check below.
      found.headers.append({QByteArray("Set-Cookie"), "pass" + QByteArray::number(i) + "=yes; Path=/"});
      replies["HEAD /t/" + QByteArray::number(i) + ".png"] = found;
    }
  }
  const std::vector<FetchEngine::Result> results = engine.Run(jobs);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[size_t(i)].outcome, FetchEngine::Outcome::Written);
    if (i % 2 != 0) continue;
    EXPECT_EQ(MethodsFor("/login/" + QByteArray::number(i)), QStringList{"HEAD"});
    for (const HttpRequest& r : server.Requests()) {
      if (r.method == "GET" && r.target == "/t/" + QByteArray::number(i) + ".png") {
        // Contains, not equals: all these cookies have Path=/ on one host, so a GET may carry
        // those of the other files too.
        EXPECT_TRUE(r.Header("Cookie").contains("pass" + QByteArray::number(i) + "=yes")) << r.Header("Cookie").toStdString();
      }
    }
  }
}

TEST_F(Engine, AFailingFileFailsAloneAndAStopLeavesNothingHalfDone) {
  {
    std::lock_guard lock(mutex);
    HttpReply broken;
    broken.status = 500;
    broken.reason = "Internal Server Error";
    // File 3 passes its HEAD and fails at the GET, file 5 breaks off within the body, and file 7
    // ends at the HEAD. The seven others share the engine with them and must still be written.
    replies["GET /t/3.png"] = broken;
    HttpReply cut;
    // Begins with a valid signature, so the file can fail only for being incomplete and not for
    // being no picture.
    cut.body = Body("/t/5.png") + QByteArray(100000, 'c');
    cut.kind = HttpReply::Kind::CutShort;
    replies["GET /t/5.png"] = cut;
    HttpReply missing;
    missing.status = 404;
    missing.reason = "Not Found";
    replies["HEAD /t/7.png"] = missing;
  }
  FetchEngine engine(Options());
  const std::vector<FetchEngine::Result> results = engine.Run(Jobs(10));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const FetchEngine::Outcome expected = i == 3 || i == 5 ? FetchEngine::Outcome::Failed
                                          : i == 7         ? FetchEngine::Outcome::NotOnServer
                                                           : FetchEngine::Outcome::Written;
    EXPECT_EQ(results[i].outcome, expected) << results[i].problem.toStdString();
    // A failed job must not leave a file under its final name, since a later reader could take it
    // for a whole picture.
    EXPECT_EQ(QFile::exists(dir.filePath(QStringLiteral("%1.png").arg(i))), expected == FetchEngine::Outcome::Written);
  }
  EXPECT_TRUE(results[3].problem.contains("500"));
  EXPECT_TRUE(TemporaryFiles().isEmpty());

  // A stop in the middle: what is in flight ends at once, nothing is left half written.
  {
    // The server is still running, so the map is changed under the lock again. Clearing it also
    // gives file 7 back its normal HEAD.
    std::lock_guard lock(mutex);
    replies.clear();
    for (int i = 0; i < 10; ++i) {
      HttpReply slow;
      // 1516 + 4000 = 5516 bytes at 500 a second take about 11 seconds, far longer than the 300 ms
      // until the stop. No GET can finish first.
      slow.body = Body("/t/x.png") + QByteArray(4000, 's');
      slow.kind = HttpReply::Kind::Drip;
      slow.dripBytesPerSecond = 500;
      replies["GET /t/" + QByteArray::number(i) + ".png"] = slow;
    }
  }
  // Clears away the files of the first run and ca.pem with them, so that anything found in the
  // directory at the end was left by the stopped run.
  QDir(dir.path()).removeRecursively();
  QDir().mkpath(dir.path());
  // Atomic, because the stopper thread sets it while the engine's stop check reads it.
  std::atomic<bool> stop{false};
  engine.SetStopCheck([&] { return stop.load(); });
  // Run blocks this thread until all jobs have ended, so the stop has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const std::vector<FetchEngine::Result> stopped = engine.Run(Jobs(10));
  stopper.join();
  // Holds for the whole batch: jobs whose request was under way and jobs still waiting for their
  // turn alike.
  for (const FetchEngine::Result& result : stopped) EXPECT_EQ(result.outcome, FetchEngine::Outcome::Stopped);
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(Engine, AddedJobsEndOnceAndThoseNotYetSentCanBeDropped) {
  platform::HttpOptions options = Options();
  options.maxConnectionsPerHost = 1;  // one request at a time, so the queue stays put while one is held
  HttpReply held;
  // The server reads the request but keeps the answer back until Release(), which freezes the
  // engine in a known state while jobs are dropped.
  held.kind = HttpReply::Kind::Hold;
  {
    std::lock_guard lock(mutex);
    replies["HEAD /t/1.png"] = held;
  }
  FetchEngine engine(options);
  std::vector<FetchEngine::Job> jobs = Jobs(4);
  // Only one of the two jobs that will finish asks for its bytes, so the check at the end sees
  // both the filled and the empty body.
  jobs[1].keepBody = true;
  std::vector<FetchEngine::JobId> ids;
  for (const FetchEngine::Job& job : jobs) ids.push_back(engine.Add(job));

  // HEAD 0 answered, its GET waiting while the next file's HEAD goes first
  // and is held; 2 and 3 queued behind it.
  ASSERT_TRUE(PumpUntil(engine, [&] { return !MethodsFor("/t/1.png").isEmpty(); }));
  // Drop says whether the job was taken out. It can be between two requests as well as before the
  // first, but not while a request of its own is on the way.
  EXPECT_TRUE(engine.Drop(ids[0])) << "answered HEAD, GET not started";
  EXPECT_TRUE(engine.Drop(ids[2])) << "still queued";
  EXPECT_FALSE(engine.Drop(ids[1])) << "in flight";
  EXPECT_FALSE(engine.Drop(ids[0])) << "already gone";
  server.Release();
  // Idle only once the held job and the one queued behind it have run to their end; the dropped
  // jobs no longer keep the engine busy.
  ASSERT_TRUE(PumpUntil(engine, [&] { return engine.Idle(); }));

  ASSERT_EQ(heard.size(), 2u);
  EXPECT_FALSE(Heard(ids[0]));
  EXPECT_FALSE(Heard(ids[2]));
  // The HEAD had gone out before the drop. What the drop prevented is the GET, and with it the
  // file.
  EXPECT_EQ(MethodsFor("/t/0.png"), QStringList{"HEAD"});
  EXPECT_TRUE(MethodsFor("/t/2.png").isEmpty());
  EXPECT_FALSE(QFile::exists(jobs[0].path));
  EXPECT_FALSE(QFile::exists(jobs[2].path));
  for (const auto& [id, result] : heard) {
    // Whatever is not job 1 is taken for job 3, and the assertion on the id below fails if a
    // dropped job turned up instead.
    const size_t i = id == ids[1] ? 1 : 3;
    SCOPED_TRACE(i);
    ASSERT_EQ(id, ids[i]);
    EXPECT_EQ(result.outcome, FetchEngine::Outcome::Written) << result.problem.toStdString();
    EXPECT_EQ(MethodsFor("/t/" + QByteArray::number(int(i)) + ".png"), (QStringList{"HEAD", "GET"}));
    QFile file(jobs[i].path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    EXPECT_EQ(written, Body("/t/" + QByteArray::number(int(i)) + ".png"));
    // Only the job that asked carries the bytes, and then exactly those of its file.
    EXPECT_EQ(result.body, jobs[i].keepBody ? written : QByteArray());
  }
  EXPECT_TRUE(TemporaryFiles().isEmpty());
  EXPECT_FALSE(engine.Drop(ids[1])) << "ended";
}

TEST_F(Engine, AForgottenJobSendsNoGetAfterItsHeadAndAGetInFlightStillFillsTheCache) {
  HttpReply held;
  held.kind = HttpReply::Kind::Hold;
  {
    std::lock_guard lock(mutex);
    replies["HEAD /t/0.png"] = held;
    // The map holds a copy of the first reply, so adding a body here changes only what the GET of
    // file 1 gets.
    held.body = Body("/t/1.png");
    replies["GET /t/1.png"] = held;
  }
  FetchEngine engine(Options());
  const std::vector<FetchEngine::Job> jobs = Jobs(2);
  const FetchEngine::JobId head = engine.Add(jobs[0]);
  const FetchEngine::JobId get = engine.Add(jobs[1]);
  // Two methods for file 1 mean its HEAD was answered and its GET has reached the server. File 0
  // is then still at its held HEAD, so the two jobs are forgotten at different steps.
  ASSERT_TRUE(PumpUntil(engine, [&] { return MethodsFor("/t/1.png").size() == 2; }));
  // Unlike Drop, Forget is used on jobs with a request in flight: the request may finish, but no
  // result is reported for it.
  engine.Forget(head);
  engine.Forget(get);
  server.Release();
  ASSERT_TRUE(PumpUntil(engine, [&] { return engine.Idle(); }));
  EXPECT_FALSE(Heard(head));
  EXPECT_FALSE(Heard(get));
  EXPECT_EQ(MethodsFor("/t/0.png"), QStringList{"HEAD"});
  EXPECT_FALSE(QFile::exists(jobs[0].path));
  EXPECT_TRUE(QFile::exists(jobs[1].path)) << "what was on its way is kept";
  EXPECT_TRUE(TemporaryFiles().isEmpty());
}

TEST_F(Engine, AHostThatDidNotAnswerIsLeftAloneForAWhileThenAskedAgain) {
  platform::HttpOptions options = Options();
  // One second is enough to find the host silent and keeps the test short.
  options.stallTimeoutSeconds = 1;
  HttpReply silent;
  silent.kind = HttpReply::Kind::NoAnswer;
  {
    std::lock_guard lock(mutex);
    replies["HEAD /t/0.png"] = silent;
  }
  FetchEngine engine(options);
  const std::vector<FetchEngine::Job> jobs = Jobs(3);
  const auto runOne = [&](const FetchEngine::Job& job) {
    const FetchEngine::JobId id = engine.Add(job);
    EXPECT_TRUE(PumpUntil(engine, [&] { return Heard(id); }));
    // Only one job is in the engine at a time, so the last result heard is the one just waited
    // for.
    return heard.back().second.outcome;
  };
  EXPECT_EQ(runOne(jobs[0]), FetchEngine::Outcome::NoAnswer);
  EXPECT_EQ(engine.UnansweredHosts(), std::vector<QString>{server.HostAndPort()});

  // Within the memory (30 s unless set) the host is not asked at all.
  EXPECT_EQ(runOne(jobs[1]), FetchEngine::Outcome::NoAnswer);
  EXPECT_TRUE(MethodsFor("/t/1.png").isEmpty());

  // Past it, the host is asked again like any other.
  engine.SetUnansweredMemory(std::chrono::milliseconds(200));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The engine is not pumped here, so the host must leave the list by the passing of time alone.
  // The deadline keeps a host that stays listed from hanging the test.
  while (!engine.UnansweredHosts().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(engine.UnansweredHosts().empty());
  EXPECT_EQ(runOne(jobs[2]), FetchEngine::Outcome::Written);
  EXPECT_EQ(MethodsFor("/t/2.png"), (QStringList{"HEAD", "GET"}));
}

// Guards a cached file against every answer to its revalidation: only a
// whole new picture replaces it; whatever else comes, it stays as it was,
// to its inode and time.
TEST_F(Engine, AConditionalGetSettlesACachedFileByItsAnswer) {
  using Outcome = FetchEngine::Outcome;
  // 65536 bytes. The body past the cap is 1511 + 65536 = 67047 bytes, while the one cut short is
  // 1511 + 4000 = 5511, so that case cannot fail by size.
  constexpr qint64 kCap = 64 * 1024;
  const QByteArray old = Body("old");
  // As long as the old picture, 1511 bytes, so only the content tells the two apart.
  const QByteArray fresh = Body("new");
  const QByteArray date = "Tue, 20 Oct 2015 07:28:00 GMT";
  // New for each run of the test: the cookie store is the process's.
  static std::atomic<int> runs{0};
  // With a fixed name, a repeated run in the same process would still hold the cookie. Its first
  // GET would then carry it, get the 304 at once and skip the redirect under test.
  const QByteArray cookie = "revalidated" + QByteArray::number(++runs) + "=yes";
  HttpReply cut = Reply(200, "OK", fresh + QByteArray(4000, 'c'));
  cut.kind = HttpReply::Kind::CutShort;
  // Path=/c sends the cookie to /c/0.png but not to /login. The ETag and Cache-Control are there
  // as bait: neither may appear in the result's caching headers.
  const HttpReply found = Reply(302, "Found", {},
                                {{"Location", "/login"},
                                 {"Set-Cookie", cookie + "; Path=/c"},
                                 {"ETag", "\"redirect\""},
                                 {"Cache-Control", "no-store"}});
  struct Case {
    const char* what;
    // Called on the server's threads. The lambdas below hold the locals above by reference, so
    // those have to outlive each case's server.
    demo::TlsServer::Handler answer;
    Outcome outcome;
    QStringList requests;  // as the server saw them
    // True also means that the result carries the new bytes; false means that file and body are
    // both checked for no change.
    bool replaced;
    platform::CacheHeaders cache;
  };
  const Case cases[] = {
      {"unchanged: 304, nothing written",
       [&](const HttpRequest&) {
         return Reply(304, "Not Modified", {}, {{"ETag", "\"old\""}, {"Cache-Control", "max-age=60"}, {"Date", date}});
       },
       Outcome::NotModified, {"GET /c/0.png"}, false, {"max-age=60", {}, date, "\"old\"", {}}},
      {"changed: the new picture replaces the file",
       [&](const HttpRequest&) { return Reply(200, "OK", fresh, {{"ETag", "\"new\""}, {"Last-Modified", date}}); },
       Outcome::Written, {"GET /c/0.png"}, true, {{}, {}, {}, "\"new\"", date}},
      {"404: not on the server", [](const HttpRequest&) { return Reply(404, "Not Found", "<html>gone</html>"); },
       Outcome::NotOnServer, {"GET /c/0.png"}, false, {}},
      {"410 the same", [](const HttpRequest&) { return Reply(410, "Gone"); }, Outcome::NotOnServer, {"GET /c/0.png"}, false, {}},
      {"any other answer the same", [](const HttpRequest&) { return Reply(503, "Service Unavailable"); },
       Outcome::NotOnServer, {"GET /c/0.png"}, false, {}},
      {"a 200 that is no picture", [](const HttpRequest&) { return Reply(200, "OK", "<html>portal</html>"); },
       Outcome::Rejected, {"GET /c/0.png"}, false, {}},
      {"a 200 cut short", [&](const HttpRequest&) { return cut; }, Outcome::Failed, {"GET /c/0.png"}, false, {}},
      {"a 200 past the size cap", [&](const HttpRequest&) { return Reply(200, "OK", fresh + QByteArray(kCap, 'x')); },
       Outcome::Failed, {"GET /c/0.png"}, false, {}},
      {"a 302: its Location by HEAD, then the GET once more with the cookie; the 302's headers stay its own",
       [&](const HttpRequest& request) {
         // The only HEAD a conditional job sends is the one for the Location, so the method alone
         // tells the login step from the file.
         if (request.method == "HEAD") return Reply(200, "OK", "login");
         if (!request.Header("Cookie").contains(cookie)) return found;
         return Reply(304, "Not Modified", {}, {{"ETag", "\"old\""}});
       },
       Outcome::NotModified, {"GET /c/0.png", "HEAD /login", "GET /c/0.png"}, false, {{}, {}, {}, "\"old\"", {}}},
      {"a second 302",
       [&](const HttpRequest& request) { return request.method == "HEAD" ? Reply(200, "OK", "login") : found; },
       Outcome::Failed, {"GET /c/0.png", "HEAD /login", "GET /c/0.png"}, false, {}},
      {"a 302 to nothing",
       [&](const HttpRequest& request) { return request.method == "HEAD" ? Reply(404, "Not Found") : found; },
       Outcome::Failed, {"GET /c/0.png", "HEAD /login"}, false, {}},
  };
  platform::HttpOptions options = Options();
  options.maxBodyBytes = kCap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A server for each case, so its list of requests starts empty and holds nothing from the case
    // before.
    demo::TlsServer revalidating(certificates, c.answer);
    const QString path = dir.filePath("c.png");
    // Written anew each time because the case that replaces the file leaves the new picture
    // behind.
    ASSERT_TRUE(WriteOldFile(path, old));
    const FileState before = StateOf(path);
    FetchEngine engine(options);
    // Fields in order: URL, path, expected signature, keepBody, then the values for If-None-Match
    // and If-Modified-Since. keepBody is on so that an empty body below is due to the outcome and
    // not to the job.
    const FetchEngine::Job job{QStringLiteral("https://%1/c/0.png").arg(revalidating.HostAndPort()), path, kPng, true,
                               "\"old\"", QString::fromLatin1(date)};
    const FetchEngine::Result result = engine.Run({job}).front();

    EXPECT_EQ(result.outcome, c.outcome) << result.problem.toStdString();
    // These three outcomes are ordinary answers and carry no problem text. The comparison works
    // both ways: Rejected and Failed must bring one.
    const bool quiet = c.outcome == Outcome::NotModified || c.outcome == Outcome::NotOnServer || c.outcome == Outcome::Written;
    EXPECT_EQ(result.problem.isEmpty(), quiet) << result.problem.toStdString();
    EXPECT_EQ(Fields(result.cache), Fields(c.cache));
    QStringList seen;
    for (const HttpRequest& request : revalidating.Requests()) {
      seen << QString::fromLatin1(request.method + ' ' + request.target);
      // Every GET of the file asks with both validators; the HEAD of a Location with none.
      EXPECT_EQ(request.Header("If-None-Match"), request.method == "GET" ? "\"old\"" : "");
      EXPECT_EQ(request.Header("If-Modified-Since"), request.method == "GET" ? date : "");
    }
    EXPECT_EQ(seen, c.requests);
    if (c.replaced) {
      EXPECT_EQ(StateOf(path).bytes, fresh);
      EXPECT_EQ(result.body, fresh);
    } else {
      ExpectUntouched(StateOf(path), before);
      EXPECT_TRUE(result.body.isEmpty());
    }
    EXPECT_TRUE(TemporaryFiles().isEmpty());
  }
}

// Guards a cached file and the other files of a host that does not answer
// its revalidation: the file stays, and the host is left alone as after a
// HEAD without answer.
TEST_F(Engine, AConditionalGetWithoutAnswerLeavesTheFileAndTheHostAlone) {
  using Outcome = FetchEngine::Outcome;
  // Two ways to get nothing from a host: silence after the request, and a handshake that the
  // engine itself breaks off.
  struct Case {
    const char* what;
    bool trusted;
    Outcome outcome;
  };
  const Case cases[] = {
      {"the request is read and never answered", true, Outcome::NoAnswer},
      {"the certificate does not verify", false, Outcome::Untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    demo::TlsServer silent(certificates, [](const HttpRequest&) {
      HttpReply reply;
      reply.kind = HttpReply::Kind::NoAnswer;
      return reply;
    });
    platform::HttpOptions options = Options();
    options.stallTimeoutSeconds = 1;
    // Without the CA file the server's certificate has no known issuer. The connection is made,
    // but no request is sent over it.
    if (!c.trusted) options.caFile.clear();
    FetchEngine engine(options);
    std::vector<FetchEngine::Job> jobs = Jobs(2, silent.HostAndPort());
    std::vector<FileState> before;
    for (FetchEngine::Job& job : jobs) {
      // One validator is enough to make the job conditional, so its first request is the GET.
      job.ifNoneMatch = "\"old\"";
      ASSERT_TRUE(WriteOldFile(job.path, Body("old")));
      before.push_back(StateOf(job.path));
    }
    const FetchEngine::Result first = engine.Run({jobs[0]}).front();
    EXPECT_EQ(first.outcome, c.outcome) << first.problem.toStdString();
    EXPECT_TRUE(first.problem.startsWith(QStringLiteral("タイル ") + jobs[0].url)) << first.problem.toStdString();
    // A host whose certificate fails is put on the same list as one that stays silent.
    EXPECT_EQ(engine.UnansweredHosts(), std::vector<QString>{silent.HostAndPort()});
    const int connections = silent.ConnectionCount();
    EXPECT_EQ(connections, 1);
    // One GET reached the server in the first case. In the second the handshake ended before any
    // request could.
    EXPECT_EQ(silent.Requests().size(), c.trusted ? 1u : 0u);

    // Not asked again meanwhile.
    EXPECT_EQ(engine.Run({jobs[1]}).front().outcome, c.outcome);
    EXPECT_EQ(silent.ConnectionCount(), connections);
    for (size_t i = 0; i < jobs.size(); ++i) ExpectUntouched(StateOf(jobs[i].path), before[i]);
    EXPECT_TRUE(TemporaryFiles().isEmpty());
  }
}

// Guards the request from what a cache holds: a validator that could end
// its line is left out, and none goes on the next job's requests.
TEST_F(Engine, AValidatorThatCouldAddAHeaderIsNotSentAndNoneOutlivesItsJob) {
  platform::HttpOptions options = Options();
  // Sharing one connection gives a header of job 0 every chance to show up on job 1's requests,
  // which is what the checks below look for.
  options.maxConnectionsPerHost = 1;  // one request at a time, on the same connection
  FetchEngine engine(options);
  std::vector<FetchEngine::Job> jobs = Jobs(2);
  const QByteArray date = "Tue, 20 Oct 2015 07:28:00 GMT";
  // Sent as it stands, the line break would end If-None-Match and start a second header. The whole
  // value is dropped, not trimmed, so the server must see neither header.
  jobs[0].ifNoneMatch = "\"x\"\r\nX-Injected: yes";
  // This one is well formed and still goes out, which keeps the job conditional after the other
  // validator is left out.
  jobs[0].ifModifiedSince = QString::fromLatin1(date);
  for (const FetchEngine::Result& result : engine.Run(jobs))
    EXPECT_EQ(result.outcome, FetchEngine::Outcome::Written) << result.problem.toStdString();

  EXPECT_EQ(MethodsFor("/t/0.png"), QStringList{"GET"}) << "conditional: no HEAD";
  EXPECT_EQ(MethodsFor("/t/1.png"), (QStringList{"HEAD", "GET"}));
  const std::vector<HttpRequest> requests = server.Requests();
  // GET for file 0, then HEAD and GET for file 1.
  ASSERT_EQ(requests.size(), 3u);
  for (const HttpRequest& request : requests) {
    SCOPED_TRACE((request.method + ' ' + request.target).constData());
    EXPECT_TRUE(request.Header("X-Injected").isEmpty());
    EXPECT_TRUE(request.Header("If-None-Match").isEmpty());
    EXPECT_EQ(request.Header("If-Modified-Since"), request.target == "/t/0.png" ? date : "");
  }
}

// Guards what a fresh file's expiry is judged by: the GET's own caching
// headers, not the HEAD's before it.
TEST_F(Engine, AWrittenFileCarriesTheCachingHeadersOfItsGet) {
  {
    std::lock_guard lock(mutex);
    // Both values differ from the GET's, so headers taken from the wrong answer show up as "head"
    // or max-age=1.
    replies["HEAD /t/0.png"] = Reply(200, "OK", Body("/t/0.png"), {{"ETag", "\"head\""}, {"Cache-Control", "max-age=1"}});
    replies["GET /t/0.png"] = Reply(200, "OK", Body("/t/0.png"),
                                    {{"Cache-Control", "max-age=600"},
                                     {"cache-control", "stale-while-revalidate=30"},
                                     {"Expires", "Thu, 01 Dec 2044 16:00:00 GMT"},
                                     {"Date", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                     {"ETag", "\"get\""},
                                     {"Last-Modified", "Tue, 20 Oct 2015 07:28:00 GMT"}});
  }
  FetchEngine engine(Options());
  const FetchEngine::Result result = engine.Run(Jobs(1)).front();
  EXPECT_EQ(result.outcome, FetchEngine::Outcome::Written) << result.problem.toStdString();
  // Two Cache-Control fields, spelled in different case, come back as one value joined by a comma
  // and a space in the order sent. The other fields are carried over as text, without parsing.
  EXPECT_EQ(Fields(result.cache),
            Fields({"max-age=600, stale-while-revalidate=30", "Thu, 01 Dec 2044 16:00:00 GMT",
                    "Wed, 21 Oct 2015 07:28:00 GMT", "\"get\"", "Tue, 20 Oct 2015 07:28:00 GMT"}));
}

// What asking again needs of a failed job comes with its result: the
// status, Retry-After and Date of the answer it ended with, whichever step
// that was.
TEST_F(Engine, AJobEndsWithTheLastAnswerItGot) {
  const QByteArray date = "Wed, 21 Oct 2015 07:28:00 GMT";
  {
    std::lock_guard lock(mutex);
    // Each row of the table below belongs to the job of the same number: 0 and 2 end at the HEAD,
    // 1 at the GET, and 3 has no canned reply and is written.
    replies["HEAD /t/0.png"] = Reply(503, "Service Unavailable", "busy", {{"Retry-After", "120"}, {"Date", date}});
    replies["GET /t/1.png"] = Reply(429, "Too Many Requests", "slow down", {{"retry-after", "Wed, 21 Oct 2015 07:29:00 GMT"}});
    replies["HEAD /t/2.png"] = Reply(404, "Not Found");
  }
  FetchEngine engine(Options());
  const std::vector<FetchEngine::Result> results = engine.Run(Jobs(4));
  const struct {
    const char* guards;
    FetchEngine::Outcome outcome;
    // Zero, with empty texts, for a job that was written: only a job that did not succeed reports
    // an answer here.
    long status;
    const char* statusLine;
    // Kept as the server wrote it, since the header may hold either a number of seconds, as in the
    // first row, or a date, as in the second.
    const char* retryAfter;
    const char* date;
  } rows[] = {
      {"a busy HEAD: the file is not known to be missing", FetchEngine::Outcome::NotOnServer, 503,
       "HTTP/1.1 503 Service Unavailable", "120", date.constData()},
      {"a GET told to slow down, its header named in any case", FetchEngine::Outcome::Failed, 429,
       "HTTP/1.1 429 Too Many Requests", "Wed, 21 Oct 2015 07:29:00 GMT", ""},
      {"not found", FetchEngine::Outcome::NotOnServer, 404, "HTTP/1.1 404 Not Found", "", ""},
      {"written", FetchEngine::Outcome::Written, 0, "", "", ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].guards);
    // The first row shows why the status matters: 503 and 404 at the HEAD both end as NotOnServer,
    // and only last.status tells a busy server from an absent file.
    const FetchEngine::Result& result = results[i];
    EXPECT_EQ(result.outcome, rows[i].outcome) << result.problem.toStdString();
    EXPECT_EQ(result.last.status, rows[i].status);
    EXPECT_EQ(result.last.statusLine, QString::fromLatin1(rows[i].statusLine));
    EXPECT_EQ(result.last.retryAfter, QString::fromLatin1(rows[i].retryAfter));
    EXPECT_EQ(result.last.date, QString::fromLatin1(rows[i].date));
  }
}

// Each server holds its answer far past any wait of the test; only the
// engine's own end may finish the transfers.
TEST_F(Engine, DestroyedMidTransferItEndsAtOnceAndLeavesNoTemporaryFile) {
  struct Stall {
    const char* what;
    // False for a server that accepts the connection and leaves the handshake hanging. No request
    // is read then, so method and kind play no part.
    bool speakTls;
    QByteArray method;  // the request that gets the stalling answer
    HttpReply::Kind kind;
  };
  const Stall stalls[] = {
      {"connection taken, TLS never started", false, {}, HttpReply::Kind::Normal},
      {"HEAD read, nothing sent back", true, "HEAD", HttpReply::Kind::NoAnswer},
      {"GET's head sent, then the body trickles", true, "GET", HttpReply::Kind::Drip},
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.what);
    demo::TlsServer stalling(
        certificates,
        [&](const HttpRequest& request) {
          HttpReply reply;
          // At 100 bytes a second these 101516 bytes would take about 17 minutes, so a dripping
          // transfer cannot end by itself.
          reply.body = Body(request.target) + QByteArray(100000, 'd');
          if (request.method == stall.method) reply.kind = stall.kind;
          reply.dripBytesPerSecond = 100;
          return reply;
        },
        demo::ServerOptions{stall.speakTls});
    platform::HttpOptions options = Options();
    // Longer than the ten seconds PumpUntil may take, so neither timeout can end a transfer before
    // the engine is destroyed.
    options.connectTimeoutSeconds = 60;
    options.stallTimeoutSeconds = 60;
    // On the heap, so that the destruction can be placed and timed by reset() while the server is
    // still up.
    auto engine = std::make_unique<FetchEngine>(options);
    const std::vector<FetchEngine::Job> jobs = Jobs(3, stalling.HostAndPort());
    for (const FetchEngine::Job& job : jobs) engine->Add(job);
    // Tells when the transfer has reached the stage the case is about: a connection taken, a
    // request read, or the first bytes of a body on disk. Waiting for a temporary file with
    // content makes the later check that none is left worth something.
    const auto underWay = [&] {
      if (!stall.speakTls) return stalling.ConnectionCount() > 0;
      if (stall.kind == HttpReply::Kind::NoAnswer) return !stalling.Requests().empty();
      const QStringList partial = TemporaryFiles();
      return !partial.isEmpty() && QFileInfo(dir.filePath(partial.front())).size() > 0;
    };
    ASSERT_TRUE(PumpUntil(*engine, underWay));

    const auto before = std::chrono::steady_clock::now();
    engine.reset();
    // Far below the 60-second timeouts: a destructor that waited for a transfer would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // No job was reported as ended while the engine was pumped, so all three were still open when
    // it was destroyed.
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(TemporaryFiles().isEmpty());
    for (const FetchEngine::Job& job : jobs) EXPECT_FALSE(QFile::exists(job.path));
  }
}

// Against Debian's nginx: HTTP/2 where it is offered, many requests on few
// connections; HTTP/1.1 where it is not.
TEST(EngineAgainstNginx, Http2WhereOfferedAndHttp11Otherwise) {
  if (demo::NginxServer::Program().isEmpty()) GTEST_SKIP() << "nginx is not installed";
  QTemporaryDir dir;
  const demo::Certificates certificates = demo::Certificates::Make();
  ASSERT_TRUE(certificates.WriteCaFile(dir.filePath("ca.pem")));
  QDir().mkpath(dir.filePath("root/t"));
  for (int i = 0; i < 24; ++i) {
    QFile file(dir.filePath(QStringLiteral("root/t/%1.png").arg(i)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The QFile closes at the end of each pass, which flushes it, so every picture is whole before
    // nginx starts.
    file.write(Body("/t/" + QByteArray::number(i) + ".png"));
  }
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2 offered" : "HTTP/1.1 only");
    // A server for each protocol, with the access log read per round.
    demo::NginxServer nginx(certificates, dir.filePath("root"), http2);
    // Where the machine cannot run it (no port, no rights), the reason is shown.
    if (!nginx.Running()) GTEST_SKIP() << nginx.Error().toStdString();
    platform::HttpOptions options;
    options.userAgent = "FetchEngineTest";
    options.caFile = dir.filePath("ca.pem");
    options.maxConnectionsPerHost = 2;
    options.maxRequestsPerHost = 8;
    FetchEngine engine(options);
    std::vector<FetchEngine::Job> jobs;
    // Separate directories, so files from the HTTP/2 round cannot stand in for those of the
    // HTTP/1.1 round.
    const QString out = dir.filePath(http2 ? "out2" : "out1");
    QDir().mkpath(out);
    for (int i = 0; i < 24; ++i)
      jobs.push_back({QStringLiteral("https://%1/t/%2.png").arg(nginx.HostAndPort()).arg(i),
                      QStringLiteral("%1/%2.png").arg(out).arg(i), QByteArray("\x89PNG\r\n\x1a\n", 8)});
    for (const FetchEngine::Result& result : engine.Run(jobs))
      EXPECT_EQ(result.outcome, FetchEngine::Outcome::Written) << result.problem.toStdString();

    QStringList protocols;
    QStringList connections;
    for (const QString& line : nginx.AccessLog()) {
      const QStringList fields = line.split(u' ');
      // Four fields separated by spaces. The third is the protocol and the fourth identifies the
      // connection; the assertion guards the indexing.
      ASSERT_EQ(fields.size(), 4) << line.toStdString();
      protocols << fields[2];
      connections << fields[3];
    }
    EXPECT_EQ(protocols.size(), 48) << "a HEAD and a GET for each file";
    protocols.removeDuplicates();
    // One entry left after the duplicates are gone means that all 48 requests used the expected
    // protocol.
    EXPECT_EQ(protocols, QStringList{http2 ? "HTTP/2.0" : "HTTP/1.1"});
    connections.removeDuplicates();
    EXPECT_LE(connections.size(), 2) << connections.join(",").toStdString();
  }
}

// nginx's ETag of a static file: its time and its size, in hexadecimal.
QByteArray NginxEtag(std::int64_t mtime, qint64 size) {
  // For the file first written below, with time 1577934245 and 1513 bytes, this gives
  // "5e0d5da5-5e9", quotes included, as the ETag header has them.
  return '"' + QByteArray::number(qlonglong(mtime), 16) + '-' + QByteArray::number(size, 16) + '"';
}

QByteArray HttpDateOf(std::int64_t seconds) {
  // The C locale keeps the day and month names English on any machine, and GMT is quoted because a
  // bare M would be read as the month. 1577934245 becomes Thu, 02 Jan 2020 03:04:05 GMT.
  return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC), "ddd, dd MMM yyyy hh:mm:ss 'GMT'").toLatin1();
}

// Against Debian's nginx, over HTTP/2 and HTTP/1.1: the validators a fetch
// brings back make a revalidation a 304 that leaves the file as it was,
// until the file changes on the server.
TEST(EngineAgainstNginx, RevalidatesWithTheValidatorsItWasGiven) {
  if (demo::NginxServer::Program().isEmpty()) GTEST_SKIP() << "nginx is not installed";
  using Outcome = FetchEngine::Outcome;
  QTemporaryDir dir;
  const demo::Certificates certificates = demo::Certificates::Make();
  ASSERT_TRUE(certificates.WriteCaFile(dir.filePath("ca.pem")));
  QDir().mkpath(dir.filePath("root/t"));
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2 offered" : "HTTP/1.1 only");
    const QString served = dir.filePath("root/t/0.png");
    const QByteArray first = Body("first");
    // The second round finds the longer picture the first one left here, so content and time are
    // both set back.
    ASSERT_TRUE(WriteOldFile(served, first));
    demo::NginxServer nginx(certificates, dir.filePath("root"), http2);
    if (!nginx.Running()) GTEST_SKIP() << nginx.Error().toStdString();
    platform::HttpOptions options;
    options.userAgent = "FetchEngineTest";
    options.caFile = dir.filePath("ca.pem");
    FetchEngine engine(options);
    const QString path = dir.filePath(http2 ? "0-h2.png" : "0-h1.png");
    FetchEngine::Job job{QStringLiteral("https://%1/t/0.png").arg(nginx.HostAndPort()), path, kPng, true};

    // The first fetch brings the validators.
    const std::int64_t firstTime = QFileInfo(served).lastModified().toSecsSinceEpoch();
    const FetchEngine::Result fetched = engine.Run({job}).front();
    ASSERT_EQ(fetched.outcome, Outcome::Written) << fetched.problem.toStdString();
    EXPECT_EQ(fetched.cache.etag.toLatin1(), NginxEtag(firstTime, first.size()));
    EXPECT_EQ(fetched.cache.lastModified.toLatin1(), HttpDateOf(firstTime));
    EXPECT_FALSE(fetched.cache.date.isEmpty());
    ASSERT_TRUE(WriteOldFile(path, first));  // a time of its own, so a touch shows
    const FileState cached = StateOf(path);

    struct Ask {
      const char* what;
      bool etag;
      bool date;
    };
    for (const Ask ask : {Ask{"both validators", true, true}, Ask{"If-None-Match alone", true, false},
                          Ask{"If-Modified-Since alone", false, true}}) {
      SCOPED_TRACE(ask.what);
      FetchEngine::Job conditional = job;
      // An empty QString leaves that validator out, so each one is shown to be enough by itself.
      conditional.ifNoneMatch = ask.etag ? fetched.cache.etag : QString();
      conditional.ifModifiedSince = ask.date ? fetched.cache.lastModified : QString();
      const FetchEngine::Result unchanged = engine.Run({conditional}).front();
      EXPECT_EQ(unchanged.outcome, Outcome::NotModified) << unchanged.problem.toStdString();
      EXPECT_TRUE(unchanged.body.isEmpty());
      EXPECT_EQ(unchanged.cache.etag, fetched.cache.etag);
      // The state is compared with the same snapshot after each of the three asks, so a touch by
      // any of them shows.
      ExpectUntouched(StateOf(path), cached);
    }

    // Changed on the server: a new picture with a new time.
    const QByteArray second = Body("second, a little longer");
    ASSERT_TRUE(WriteOldFile(served, second));
    // WriteOldFile has just given the new picture the old time again. Without a later one, asking
    // by date would find nothing changed and get a 304.
    const timespec later[2] = {{firstTime + 3600, 0}, {firstTime + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(served).constData(), later, 0), 0);
    for (const bool etag : {true, false}) {
      SCOPED_TRACE(etag ? "asked by the old ETag" : "asked by the old date");
      // The pass before has replaced the cached file with the new picture. It is put back so that
      // this pass, too, has to replace it.
      ASSERT_TRUE(WriteOldFile(path, first));
      FetchEngine::Job conditional = job;
      conditional.ifNoneMatch = etag ? fetched.cache.etag : QString();
      conditional.ifModifiedSince = etag ? QString() : fetched.cache.lastModified;
      const FetchEngine::Result changed = engine.Run({conditional}).front();
      EXPECT_EQ(changed.outcome, Outcome::Written) << changed.problem.toStdString();
      EXPECT_EQ(StateOf(path).bytes, second);
      EXPECT_EQ(changed.body, second);
      // Time and size of the new picture: "5e0d6bb5-5fb". The result must bring the new validator,
      // or the next revalidation would ask with an outdated one.
      EXPECT_EQ(changed.cache.etag.toLatin1(), NginxEtag(firstTime + 3600, second.size()));
    }

    QStringList methods;
    QStringList protocols;
    for (const QString& line : nginx.AccessLog()) {
      methods << line.section(u' ', 0, 0);
      protocols << line.section(u' ', 2, 2);
    }
    // HEAD and GET for the first fetch, three GETs answered 304, two that bring the new picture:
    // seven in all. The order is fixed because each Run ends before the next begins.
    EXPECT_EQ(methods, (QStringList{"HEAD", "GET", "GET", "GET", "GET", "GET", "GET"})) << "no HEAD before a conditional GET";
    protocols.removeDuplicates();
    EXPECT_EQ(protocols, QStringList{http2 ? "HTTP/2.0" : "HTTP/1.1"}) << "the headers came over this protocol";
  }
}

}  // namespace
