// The fetch engine against a real local TLS server: many files at once, each
// by HEAD, the 302 rule and GET, within the per-host caps; jobs added and
// dropped turn by turn; hosts left alone for a while; an engine destroyed
// mid-transfer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/FetchEngine.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/NginxServer.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;
using platform::FetchEngine;

QByteArray Body(const QByteArray& target) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1500, 'b') + target; }

class Engine : public ::testing::Test {
 protected:
  Engine()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(dir.filePath("ca.pem"));
  }
  ~Engine() override { server.Stop(); }

  HttpReply Answer(const HttpRequest& request) {
    const int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // long enough for requests to overlap
    HttpReply reply;
    {
      std::lock_guard lock(mutex);
      const auto special = replies.find(request.method + " " + request.target);
      if (special != replies.end()) {
        reply = special->second;
      } else {
        reply.body = Body(request.target);
      }
    }
    --inFlight;
    return reply;
  }

  platform::HttpOptions Options() const {
    platform::HttpOptions options;
    options.userAgent = "FetchEngineTest";
    options.caFile = dir.filePath("ca.pem");
    options.connectTimeoutSeconds = 5;
    options.stallTimeoutSeconds = 5;
    return options;
  }

  // To the fixture's server unless another is named.
  std::vector<FetchEngine::Job> Jobs(int count, const QString& hostAndPort = {}) const {
    std::vector<FetchEngine::Job> jobs;
    for (int i = 0; i < count; ++i) {
      const QString target = QStringLiteral("/t/%1.png").arg(i);
      jobs.push_back({QStringLiteral("https://%1%2").arg(hostAndPort.isEmpty() ? server.HostAndPort() : hostAndPort, target),
                      dir.filePath(QStringLiteral("%1.png").arg(i)), QByteArray("\x89PNG\r\n\x1a\n", 8)});
    }
    return jobs;
  }

  // Turns the engine until ready() holds (false after 10 s), keeping what done hears.
  template <class Ready>
  bool PumpUntil(FetchEngine& engine, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      engine.Pump(20, [this](FetchEngine::JobId id, const FetchEngine::Result& result) { heard.emplace_back(id, result); });
    }
    return true;
  }
  bool Heard(FetchEngine::JobId id) const {
    return std::any_of(heard.begin(), heard.end(), [id](const auto& h) { return h.first == id; });
  }

  // The methods the server saw for one target, in order.
  QStringList MethodsFor(const QByteArray& target) const {
    QStringList methods;
    for (const HttpRequest& r : server.Requests())
      if (r.target == target) methods << QString::fromLatin1(r.method);
    return methods;
  }

  QStringList TemporaryFiles() const {
    return QDir(dir.path()).entryList({".*tileviewer-*"}, QDir::Files | QDir::Hidden);
  }

  QTemporaryDir dir;
  demo::Certificates certificates;
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::map<QByteArray, HttpReply> replies;
  demo::TlsServer server;
  std::vector<std::pair<FetchEngine::JobId, FetchEngine::Result>> heard;
};

TEST_F(Engine, ManyFilesAtOnceWithinTheCapsEachByHeadThenGet) {
  platform::HttpOptions options = Options();
  options.maxConnectionsPerHost = 2;
  options.maxRequestsPerHost = 8;
  FetchEngine engine(options);
  const std::vector<FetchEngine::Job> jobs = Jobs(24);
  std::vector<size_t> order;
  const std::vector<FetchEngine::Result> results =
      engine.Run(jobs, [&](size_t index, const FetchEngine::Result&) { order.push_back(index); });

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
    for (int i = 0; i < 6; i += 2) {
      HttpReply found;
      found.status = 302;
      found.reason = "Found";
      found.headers.append({QByteArray("Location"), "/login/" + QByteArray::number(i)});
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
    replies["GET /t/3.png"] = broken;
    HttpReply cut;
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
    EXPECT_EQ(QFile::exists(dir.filePath(QStringLiteral("%1.png").arg(i))), expected == FetchEngine::Outcome::Written);
  }
  EXPECT_TRUE(results[3].problem.contains("500"));
  EXPECT_TRUE(TemporaryFiles().isEmpty());

  // A stop in the middle: what is in flight ends at once, nothing is left half written.
  {
    std::lock_guard lock(mutex);
    replies.clear();
    for (int i = 0; i < 10; ++i) {
      HttpReply slow;
      slow.body = Body("/t/x.png") + QByteArray(4000, 's');
      slow.kind = HttpReply::Kind::Drip;
      slow.dripBytesPerSecond = 500;
      replies["GET /t/" + QByteArray::number(i) + ".png"] = slow;
    }
  }
  QDir(dir.path()).removeRecursively();
  QDir().mkpath(dir.path());
  std::atomic<bool> stop{false};
  engine.SetStopCheck([&] { return stop.load(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const std::vector<FetchEngine::Result> stopped = engine.Run(Jobs(10));
  stopper.join();
  for (const FetchEngine::Result& result : stopped) EXPECT_EQ(result.outcome, FetchEngine::Outcome::Stopped);
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(Engine, AddedJobsEndOnceAndThoseNotYetSentCanBeDropped) {
  platform::HttpOptions options = Options();
  options.maxConnectionsPerHost = 1;  // one request at a time, so the queue stays put while one is held
  HttpReply held;
  held.kind = HttpReply::Kind::Hold;
  {
    std::lock_guard lock(mutex);
    replies["HEAD /t/1.png"] = held;
  }
  FetchEngine engine(options);
  std::vector<FetchEngine::Job> jobs = Jobs(4);
  jobs[1].keepBody = true;
  std::vector<FetchEngine::JobId> ids;
  for (const FetchEngine::Job& job : jobs) ids.push_back(engine.Add(job));

  // HEAD 0 answered, its GET waiting while the next file's HEAD goes first
  // and is held; 2 and 3 queued behind it.
  ASSERT_TRUE(PumpUntil(engine, [&] { return !MethodsFor("/t/1.png").isEmpty(); }));
  EXPECT_TRUE(engine.Drop(ids[0])) << "answered HEAD, GET not started";
  EXPECT_TRUE(engine.Drop(ids[2])) << "still queued";
  EXPECT_FALSE(engine.Drop(ids[1])) << "in flight";
  EXPECT_FALSE(engine.Drop(ids[0])) << "already gone";
  server.Release();
  ASSERT_TRUE(PumpUntil(engine, [&] { return engine.Idle(); }));

  ASSERT_EQ(heard.size(), 2u);
  EXPECT_FALSE(Heard(ids[0]));
  EXPECT_FALSE(Heard(ids[2]));
  EXPECT_EQ(MethodsFor("/t/0.png"), QStringList{"HEAD"});
  EXPECT_TRUE(MethodsFor("/t/2.png").isEmpty());
  EXPECT_FALSE(QFile::exists(jobs[0].path));
  EXPECT_FALSE(QFile::exists(jobs[2].path));
  for (const auto& [id, result] : heard) {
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
    held.body = Body("/t/1.png");
    replies["GET /t/1.png"] = held;
  }
  FetchEngine engine(Options());
  const std::vector<FetchEngine::Job> jobs = Jobs(2);
  const FetchEngine::JobId head = engine.Add(jobs[0]);
  const FetchEngine::JobId get = engine.Add(jobs[1]);
  ASSERT_TRUE(PumpUntil(engine, [&] { return MethodsFor("/t/1.png").size() == 2; }));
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
  while (!engine.UnansweredHosts().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(engine.UnansweredHosts().empty());
  EXPECT_EQ(runOne(jobs[2]), FetchEngine::Outcome::Written);
  EXPECT_EQ(MethodsFor("/t/2.png"), (QStringList{"HEAD", "GET"}));
}

// Each server holds its answer far past any wait of the test; only the
// engine's own end may finish the transfers.
TEST_F(Engine, DestroyedMidTransferItEndsAtOnceAndLeavesNoTemporaryFile) {
  struct Stall {
    const char* what;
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
          reply.body = Body(request.target) + QByteArray(100000, 'd');
          if (request.method == stall.method) reply.kind = stall.kind;
          reply.dripBytesPerSecond = 100;
          return reply;
        },
        demo::ServerOptions{stall.speakTls});
    platform::HttpOptions options = Options();
    options.connectTimeoutSeconds = 60;
    options.stallTimeoutSeconds = 60;
    auto engine = std::make_unique<FetchEngine>(options);
    const std::vector<FetchEngine::Job> jobs = Jobs(3, stalling.HostAndPort());
    for (const FetchEngine::Job& job : jobs) engine->Add(job);
    const auto underWay = [&] {
      if (!stall.speakTls) return stalling.ConnectionCount() > 0;
      if (stall.kind == HttpReply::Kind::NoAnswer) return !stalling.Requests().empty();
      const QStringList partial = TemporaryFiles();
      return !partial.isEmpty() && QFileInfo(dir.filePath(partial.front())).size() > 0;
    };
    ASSERT_TRUE(PumpUntil(*engine, underWay));

    const auto before = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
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
    file.write(Body("/t/" + QByteArray::number(i) + ".png"));
  }
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2 offered" : "HTTP/1.1 only");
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
      ASSERT_EQ(fields.size(), 4) << line.toStdString();
      protocols << fields[2];
      connections << fields[3];
    }
    EXPECT_EQ(protocols.size(), 48) << "a HEAD and a GET for each file";
    protocols.removeDuplicates();
    EXPECT_EQ(protocols, QStringList{http2 ? "HTTP/2.0" : "HTTP/1.1"});
    connections.removeDuplicates();
    EXPECT_LE(connections.size(), 2) << connections.join(",").toStdString();
  }
}

}  // namespace
