// Figure N: an area download over a server that answers 503 to one request
// in ten, against the same run over the same server with no faults.
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "bench/Figures.h"
#include "bench/Measure.h"
#include "bench/Scene.h"
#include "caching/DownloadThread.h"
#include "platform/WorkerThread.h"
#include "tiles/TileStore.h"
#include "tools/demo/TlsServer.h"

namespace bench {
namespace {

// Every tenth request while faulty is answered 503 with "Retry-After: 0",
// so the run asks again at once and the figure is the cost of the retries
// themselves, not of the pauses a server asks for. A request for a tile
// that was answered 503 before passes the 503 on to the next request: the
// server is busy, not broken for that tile (at random, one tile in a
// thousand or so would meet all its retries busy and count as failed).
class BusyServer {
 public:
  BusyServer(QByteArray body, const QString& caFile)
      : m_certificates(demo::Certificates::Make()),
        m_caFile(caFile),
        m_body(std::move(body)),
        m_server(m_certificates, [this](const demo::HttpRequest& request) { return Answer(request); }) {
    if (!m_certificates.WriteCaFile(m_caFile)) throw std::runtime_error("cannot write " + m_caFile.toStdString());
  }

  QString BaseUrl() const { return QStringLiteral("https://%1/xyz/std/").arg(m_server.HostAndPort()); }
  const QString& CaFile() const { return m_caFile; }
  // Faulty anew: no tile has been answered 503 yet.
  void SetFaulty(bool faulty) {
    std::lock_guard lock(m_mutex);
    m_faulty = faulty;
    m_busyBefore.clear();
  }
  std::int64_t Busy() const { return m_busy.load(); }

 private:
  demo::HttpReply Answer(const demo::HttpRequest& request) {
    demo::HttpReply reply;
    bool busy = false;
    if (m_faulty) {
      std::lock_guard lock(m_mutex);
      m_owed = m_owed || ++m_requests % 10 == 0;
      busy = m_owed && m_busyBefore.insert(request.target).second;
      if (busy) m_owed = false;
    }
    m_server.ClearRequests();
    if (busy) {
      ++m_busy;
      reply.status = 503;
      reply.reason = "Service Unavailable";
      reply.headers.append({QByteArray("Retry-After"), QByteArray("0")});
      reply.body = "busy";
      return reply;
    }
    reply.body = m_body;
    return reply;
  }

  demo::Certificates m_certificates;
  QString m_caFile;
  QByteArray m_body;
  std::atomic<bool> m_faulty{false};
  std::mutex m_mutex;  // the server's connection threads answer at once
  std::int64_t m_requests = 0;
  bool m_owed = false;                 // a 503 is due
  std::set<QByteArray> m_busyBefore;   // the tiles answered 503 once
  std::atomic<std::int64_t> m_busy{0};
  demo::TlsServer m_server;  // last: stopped before what it uses goes
};

struct Run {
  double seconds = 0;
  DownloadCounts counts;
  std::optional<DownloadOutcome> outcome;
};

Run RunWorker(const DownloadRequest& request) {
  Run run;
  QEventLoop loop;
  auto worker = std::make_unique<TDownloading>(request);
  TDownloading* started = worker.get();
  DownloadReports reports;
  reports.finished = [&run](DownloadOutcome outcome) { run.outcome = outcome; };
  worker->SetReports(std::move(reports));
  std::optional<QString> escaped;
  const Clock::time_point start = Clock::now();
  started->SetOnEnded([&, started](const std::optional<QString>& failure) {
    run.seconds = SecondsSince(start);
    run.counts = started->Counts();
    escaped = failure;
    loop.quit();
  });
  platform::WorkerThread::Resume(std::move(worker));
  loop.exec();
  if (escaped) throw std::runtime_error("the run failed: " + escaped->toStdString());
  return run;
}

// Every tile of the walk is in the cache, and the run says it fetched them all.
void CheckWhole(const Run& run, const std::vector<TileKey>& tiles, const QString& root, const QString& baseUrl,
                const char* what) {
  const auto n = static_cast<std::int64_t>(tiles.size());
  if (run.outcome != DownloadOutcome::Complete || run.counts.downloaded != n)
    throw std::runtime_error(
        QStringLiteral("%1 fetched %2 of %3 tiles").arg(what).arg(run.counts.downloaded).arg(n).toStdString());
  for (const TileKey& tile : tiles)
    if (!QFileInfo::exists(TilePath(root, StandardLayer(baseUrl), tile)))
      throw std::runtime_error(QStringLiteral("%1 left out %2").arg(what, tile.Text()).toStdString());
}

}  // namespace

std::vector<Row> RetriesOverABusyServer(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  BusyServer server(DemoStandardTile(), dir.filePath(QStringLiteral("ca.pem")));
  const std::vector<TileKey> listed = {{kViewZoom, kViewColumn, kViewRow}};
  const LevelFlags levels = LevelRange(kViewZoom + 1, settings.quick ? 16 : 17);
  const std::vector<TileKey> tiles = WalkOrder(listed, levels);
  const auto n = static_cast<std::int64_t>(tiles.size());

  // Clean and faulty back to back in every round, each into a cache of its
  // own, taking turns at going first (the disk's syncs favour neither).
  const int runs = settings.quick ? 1 : 5;
  std::vector<double> clean, faulty;
  std::int64_t retries = 0;
  const int before = settings.messages->Count();
  for (int r = 0; r < runs; ++r) {
    for (const bool withFaults : {r % 2 == 1, r % 2 == 0}) {
      const QString root = dir.filePath(QStringLiteral("%1%2/Maps").arg(withFaults ? "faulty" : "clean").arg(r));
      QDir().mkpath(QFileInfo(root).path());
      server.SetFaulty(withFaults);
      const std::int64_t busyBefore = server.Busy();
      const Run run = RunWorker(BulkRequest(server.BaseUrl(), server.CaFile(), root, kViewZoom, listed, levels));
      CheckWhole(run, tiles, root, server.BaseUrl(), withFaults ? "the run over the busy server" : "the clean run");
      if (withFaults && run.counts.retries != server.Busy() - busyBefore)
        throw std::runtime_error(QStringLiteral("%1 answers of 503 but %2 retries")
                                     .arg(server.Busy() - busyBefore)
                                     .arg(run.counts.retries)
                                     .toStdString());
      (withFaults ? faulty : clean).push_back(run.seconds);
      if (withFaults) retries += run.counts.retries;
    }
  }
  settings.messages->ThrowIfMoreThan(before, "the runs over a busy server");

  const QString what = QStringLiteral("N %1 tiles, 1 request in 10 answered 503 (Retry-After: 0)").arg(n);
  Row row;
  row.figure = what;
  row.measured = QStringLiteral("%1 per run, %2 retries, every tile cached")
                     .arg(FormatSeconds(Median(faulty)))
                     .arg(retries / runs);
  row.baseline = QStringLiteral("no faults %1, the same tiles").arg(FormatSeconds(Median(clean)));
  const double ratio = PairedRatio(faulty, clean);
  row.ratio = FormatRatio(ratio);
  row.target = QStringLiteral("≤ ") + FormatRatio(1.5);
  row.met = ratio <= 1.5;
  return {row};
}

}  // namespace bench
