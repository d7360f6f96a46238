// The figures of fresh tiles and the tile index: a view's stale tiles asked
// after (I), what the index costs the loading of a view and a bulk download
// (J), and a large cache at the start and under its size limit (K), each
// against a baseline measured in the same run.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "bench/DelayProxy.h"
#include "bench/Figures.h"
#include "bench/Measure.h"
#include "bench/Scene.h"
#include "bench/Steps.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"
#include "tiles/CacheContents.h"
#include "tiles/TileIndex.h"
#include "tiles/TileLoader.h"
#include "tools/demo/NginxServer.h"

namespace bench {
namespace {

constexpr int kRoundTripMs = 50;

void MakePath(const QString& path) {
  if (!QDir().mkpath(path)) throw std::runtime_error("cannot make " + path.toStdString());
}

QString Bytes(double bytes) {
  if (bytes < 10 * 1024) return QString::number(bytes, 'f', 0) + QStringLiteral(" B");
  return FormatMegabytes(bytes / 1024);
}

QString Thousands(std::int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); }

// What a loader handed over and told, from whichever thread it came.
class LoaderWatch {
 public:
  void Delivered(const TileLoader::Loaded& loaded) {
    std::lock_guard lock(m_mutex);
    m_results.push_back(loaded.result);
    m_last = Clock::now();
    m_changed.notify_all();
  }
  void Told(const QString& message) {
    std::lock_guard lock(m_mutex);
    m_told << message;
  }
  void Reset() {
    std::lock_guard lock(m_mutex);
    m_results.clear();
  }
  // Waits until count tiles have come since the last Reset; false when they
  // have not within the time.
  bool WaitFor(size_t count, double seconds) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_results.size() >= count; });
  }
  std::vector<TileResult> Results() const {
    std::lock_guard lock(m_mutex);
    return m_results;
  }
  Clock::time_point Last() const {
    std::lock_guard lock(m_mutex);
    return m_last;
  }
  void ThrowIfTold(const char* during) const {
    std::lock_guard lock(m_mutex);
    if (!m_told.isEmpty())
      throw std::runtime_error(QStringLiteral("%1: %2").arg(QLatin1String(during), m_told.join(u'\n')).toStdString());
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<TileResult> m_results;
  Clock::time_point m_last;
  QStringList m_told;
};

std::unique_ptr<TileLoader> MakeLoader(const ServerSettings& servers, const QString& mapRoot, LoaderWatch& watch) {
  return std::make_unique<TileLoader>(
      HttpOptionsFor(servers), mapRoot, false, [&watch](TileLoader::Loaded loaded) { watch.Delivered(loaded); },
      [&watch](const QString& message) { watch.Told(message); });
}

// Polls until done holds; the loaders work on threads of their own, so
// nothing here needs the event loop.
bool PollFor(const std::function<bool()>& done, double seconds) {
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (SecondsSince(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

void WaitIdle(const TileLoader& loader, const char* during) {
  if (!PollFor([&] { return loader.OnTheirWay() == 0; }, 30))
    throw std::runtime_error(std::string(during) + ": the loader still has tiles on their way");
}

// The map's and the elevation's tiles of a block at kViewZoom, map first.
std::vector<TileLoader::Want> BlockWants(const LayerTable& layers, int firstColumn, int firstRow, int columns,
                                         int rows) {
  std::vector<TileLoader::Want> wants;
  for (const int layer : {0, ElevationLayerIndex})
    for (int x = firstColumn; x < firstColumn + columns; ++x)
      for (int y = firstRow; y < firstRow + rows; ++y)
        wants.push_back({{layer, {kViewZoom, x, y}}, layers[size_t(layer)], true});
  return wants;
}

ServerSettings ServersOn(const QString& hostAndPort, const QString& caFile) {
  ServerSettings servers;
  servers.gsiHost = servers.osmHost = servers.topoHost = hostAndPort;
  servers.caFile = caFile;
  servers.userAgent = QStringLiteral("tileviewer-bench");
  return servers;  // 2 connections and 8 requests a host, as the settings' defaults
}

// ---- what nginx answered, from its log

struct Answer {
  QString method;
  int status = 0;
  std::int64_t bodyBytes = 0;
  double arrived = 0;  // when the request reached nginx, seconds since the epoch
};

std::vector<Answer> AnswersSince(const demo::NginxServer& nginx, qsizetype from) {
  const QStringList log = nginx.AnswerLog();
  std::vector<Answer> answers;
  for (qsizetype i = from; i < log.size(); ++i) {
    const QStringList fields = log[i].split(u' ');
    if (fields.size() != 6) throw std::runtime_error("nginx logged an answer unread: " + log[i].toStdString());
    answers.push_back(
        {fields[0], fields[2].toInt(), fields[3].toLongLong(), fields[4].toDouble() - fields[5].toDouble()});
  }
  return answers;
}

// The waves the requests came in, one after another: a request that reaches
// the server more than half a round trip after the first of its wave could
// only be sent once an answer of that wave was back, so it opens the next.
int Waves(const std::vector<Answer>& answers, double roundTrip) {
  std::vector<double> arrivals;
  for (const Answer& answer : answers) arrivals.push_back(answer.arrived);
  std::sort(arrivals.begin(), arrivals.end());
  int waves = 0;
  double waveStart = 0;
  for (const double at : arrivals) {
    if (waves == 0 || at > waveStart + roundTrip / 2) {
      ++waves;
      waveStart = at;
    }
  }
  return waves;
}

// One pass of requests through the link, as nginx and the proxy saw it.
struct Pass {
  double seconds = 0;
  int requests = 0;
  int heads = 0;
  int notModified = 0;
  int waves = 0;
  std::int64_t bodyBytes = 0;
  std::int64_t toClient = 0;  // through the proxy, TLS and all
};

// nginx with the 3 x 3 tiles of zoom 12 around the view, behind a link of 50 ms.
struct FastLink {
  explicit FastLink(const QString& folder) : nginx(folder, {{kViewZoom, 1, 1}}) {
    if (!nginx.server) throw std::runtime_error("nginx is not installed");
    if (!nginx.server->Running())
      throw std::runtime_error("nginx did not start: " + nginx.server->Error().toStdString());
    proxy.emplace(nginx.server->Port(), kRoundTripMs / 2);
  }
  QString HostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(proxy->Port()); }

  // Runs body, which returns once the pass is over, and reads the log.
  Pass Measure(const std::function<void()>& body) const {
    const qsizetype from = nginx.server->AnswerLog().size();
    const std::int64_t down = proxy->BytesToClient();
    const Clock::time_point start = Clock::now();
    body();
    Pass pass;
    pass.seconds = SecondsSince(start);
    pass.toClient = proxy->BytesToClient() - down;
    const std::vector<Answer> answers = AnswersSince(*nginx.server, from);
    pass.requests = int(answers.size());
    for (const Answer& answer : answers) {
      if (answer.method == QLatin1String("HEAD")) ++pass.heads;
      if (answer.status == 304) ++pass.notModified;
      pass.bodyBytes += answer.bodyBytes;
    }
    pass.waves = Waves(answers, kRoundTripMs / 1000.0);
    return pass;
  }

  NginxTiles nginx;
  std::optional<DelayProxy> proxy;
};

// Every tile's row made stale a second ago, its validators kept.
void MakeStale(TileIndex& index, const std::vector<TileLoader::Want>& wants) {
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  for (const TileLoader::Want& want : wants) {
    std::optional<TileRecord> row = index.Find(FolderOf(want.layer), want.key.tile);
    if (!row)
      throw std::runtime_error("the index has no row for the fetched tile " + want.key.tile.Text().toStdString());
    if (row->etag.isEmpty() && row->lastModified.isEmpty())
      throw std::runtime_error("nginx sent no validator for " + want.key.tile.Text().toStdString());
    row->expires = now - 1;
    index.Stored(FolderOf(want.layer), want.key.tile, *row);
  }
  index.Flush();
}

bool AllFresh(const TileIndex& index, const std::vector<TileLoader::Want>& wants) {
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  return std::all_of(wants.begin(), wants.end(), [&](const TileLoader::Want& want) {
    const std::optional<TileRecord> row = index.Find(FolderOf(want.layer), want.key.tile);
    return row && row->expires > now;
  });
}

QString RoundTripsByTime(double seconds) {
  return QString::number(seconds / (kRoundTripMs / 1000.0), 'f', 1) + QStringLiteral(" round trips by time");
}

template <typename Number>
double MedianOf(const std::vector<Pass>& passes, Number Pass::*field) {
  std::vector<double> values;
  for (const Pass& pass : passes) values.push_back(double(pass.*field));
  return Median(values);
}
template <typename Number>
double MostOf(const std::vector<Pass>& passes, Number Pass::*field) {
  double most = 0;
  for (const Pass& pass : passes) most = std::max(most, double(pass.*field));
  return most;
}

}  // namespace

// ---- I: a view's 18 tiles, unchanged on the server, asked after once stale

std::vector<Row> Revalidation(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  const FastLink link(dir.filePath(QStringLiteral("served")));
  const ServerSettings servers = ServersOn(link.HostAndPort(), link.nginx.caFile);
  const LayerTable layers = MakeLayerTable(servers);
  const std::vector<TileLoader::Want> wants = BlockWants(layers, kViewColumn - 1, kViewRow - 1, 3, 3);
  const size_t n = wants.size();
  const int repeats = settings.quick ? 2 : 7;
  std::vector<Pass> cold, wished, refreshed;
  for (int r = 0; r < repeats; ++r) {
    // A cache of its own each time, so that every cold pass is cold.
    const QString root = dir.filePath(QStringLiteral("cache%1/Maps").arg(r));
    MakePath(root);
    LoaderWatch watch;
    TileIndex index(root, [&watch](const QString& message) { watch.Told(message); });
    if (!index.Usable()) throw std::runtime_error("the tile index cannot be made in " + root.toStdString());
    std::unique_ptr<TileLoader> loader = MakeLoader(servers, root, watch);
    loader->SetIndex(&index, {});

    cold.push_back(link.Measure([&] {
      loader->Wish(wants);
      if (!watch.WaitFor(n, 30)) throw std::runtime_error("the cold fetch did not bring the view's 18 tiles");
    }));
    for (const TileResult result : watch.Results())
      if (result != TileResult::Fetched) throw std::runtime_error("a tile of the cold fetch was not fetched");
    WaitIdle(*loader, "the cold fetch");

    // A redraw over the stale tiles: each shows from the cache and is asked
    // after; the pass is over once every row is fresh again.
    const auto revalidate = [&](const char* during, const std::function<void()>& ask) {
      MakeStale(index, wants);
      watch.Reset();
      const Pass pass = link.Measure([&] {
        ask();
        if (!PollFor([&] { return AllFresh(index, wants); }, 30))
          throw std::runtime_error(std::string(during) + ": the stale tiles were not all asked after");
      });
      for (const TileResult result : watch.Results())
        if (result != TileResult::Cached)
          throw std::runtime_error(std::string(during) + ": a tile unchanged on the server came other than cached");
      if (pass.requests != int(n) || pass.heads != 0)
        throw std::runtime_error(QStringLiteral("%1: %2 requests (%3 HEAD) for %4 stale tiles")
                                     .arg(QLatin1String(during))
                                     .arg(pass.requests)
                                     .arg(pass.heads)
                                     .arg(n)
                                     .toStdString());
      return pass;
    };
    wished.push_back(revalidate("the wish over stale tiles", [&] { loader->Wish(wants); }));
    WaitIdle(*loader, "the wish over stale tiles");
    // F5: asked after at once; an unchanged tile is not handed over again.
    refreshed.push_back(revalidate("the refresh", [&] { loader->Refresh(wants); }));
    if (!watch.Results().empty()) throw std::runtime_error("the refresh handed over unchanged tiles");
    loader.reset();
    watch.ThrowIfTold("the revalidation");
  }

  const double coldWaves = MedianOf(cold, &Pass::waves);
  const double coldBody = MedianOf(cold, &Pass::bodyBytes);
  const double coldDown = MedianOf(cold, &Pass::toClient);
  const double coldSeconds = MedianOf(cold, &Pass::seconds);
  std::vector<Row> rows;
  Row coldRow;
  coldRow.figure = QStringLiteral("I cold fetch of a view's 18 tiles, 50 ms round trip, HTTP/2");
  coldRow.measured =
      QStringLiteral("%1 requests, %2 waves, %3 of bodies (%4 at the proxy), %5 (%6)")
          .arg(MedianOf(cold, &Pass::requests))
          .arg(coldWaves)
          .arg(Bytes(coldBody), Bytes(coldDown), FormatSeconds(coldSeconds), RoundTripsByTime(coldSeconds));
  coldRow.baseline = QStringLiteral("its round trip");
  coldRow.target = QStringLiteral("for comparison");
  rows.push_back(coldRow);

  const auto passRows = [&](const QString& how, const std::vector<Pass>& passes) {
    const double waves = MedianOf(passes, &Pass::waves);
    const double seconds = MedianOf(passes, &Pass::seconds);
    Row trips = LimitRow(QStringLiteral("I the 18 tiles stale and unchanged, %1: round trips").arg(how),
                         QStringLiteral("%1 conditional GETs in %2 waves (most %3), %4 (%5)")
                             .arg(n)
                             .arg(waves)
                             .arg(MostOf(passes, &Pass::waves))
                             .arg(FormatSeconds(seconds), RoundTripsByTime(seconds)),
                         QStringLiteral("the cold fetch: %1 waves").arg(coldWaves), waves / coldWaves, 1.0);
    trips.target = QStringLiteral("≤ 3 round trips");
    trips.met = MostOf(passes, &Pass::waves) <= 3;
    rows.push_back(trips);
    const double body = MostOf(passes, &Pass::bodyBytes);
    const double down = MedianOf(passes, &Pass::toClient);
    Row bytes;
    bytes.figure = QStringLiteral("I the same, %1: body bytes").arg(how);
    bytes.measured = QStringLiteral("%1 of bodies at most (%2 of %3 answered 304), %4 at the proxy")
                         .arg(Bytes(body))
                         .arg(MedianOf(passes, &Pass::notModified))
                         .arg(n)
                         .arg(Bytes(down));
    bytes.baseline =
        QStringLiteral("the cold fetch: %1 of bodies, %2 at the proxy").arg(Bytes(coldBody), Bytes(coldDown));
    bytes.ratio = FormatRatio(down / coldDown) + QStringLiteral(" at the proxy");
    bytes.target = QStringLiteral("0 B of bodies");
    bytes.met = body == 0 && MedianOf(passes, &Pass::notModified) == double(n);
    rows.push_back(bytes);
  };
  passRows(QStringLiteral("a redraw's wish"), wished);
  passRows(QStringLiteral("Refresh (F5)"), refreshed);
  return rows;
}

// ---- J: the index's cost to a view's loading from the cache and to a bulk download

namespace {

Row CachedLoadingWithIndex(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  CacheView(dir.path());
  const QString root = dir.filePath(QStringLiteral("Maps"));
  const ServerSettings servers = ServersOn(QStringLiteral("127.0.0.1:9"), {});  // nothing is fetched
  const LayerTable layers = MakeLayerTable(servers);
  const std::vector<TileLoader::Want> wants =
      BlockWants(layers, kViewColumn - 1, kViewRow - 1, kViewColumns, kViewRows);
  LoaderWatch withWatch, withoutWatch;
  TileIndex index(root, [&withWatch](const QString& message) { withWatch.Told(message); });
  if (!index.Usable()) throw std::runtime_error("the tile index cannot be made in " + root.toStdString());
  // Rows as a fetch leaves them, fresh for a month.
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  for (const TileLoader::Want& want : wants)
    index.Stored(FolderOf(want.layer), want.key.tile,
                 {QStringLiteral("\"65a1b2c3-d4e5\""), QStringLiteral("Mon, 01 Jan 2024 00:00:00 GMT"),
                  now + 30 * 86400, now, 0, false});
  index.Flush();
  std::unique_ptr<TileLoader> with = MakeLoader(servers, root, withWatch);
  with->SetIndex(&index, {});
  std::unique_ptr<TileLoader> without = MakeLoader(servers, root, withoutWatch);

  // The view's tiles asked for as a redraw with nothing in memory asks;
  // seconds to the last one handed over, decoded.
  const auto load = [&](TileLoader& loader, LoaderWatch& watch) {
    watch.Reset();
    const Clock::time_point start = Clock::now();
    loader.Wish(wants);
    if (!watch.WaitFor(wants.size(), 30)) throw std::runtime_error("the cached view did not come whole");
    const double seconds = std::chrono::duration<double>(watch.Last() - start).count();
    for (const TileResult result : watch.Results())
      if (result != TileResult::Cached) throw std::runtime_error("a tile of the cached view came other than cached");
    // A tile still counted as decoding would not be looked up by the next wish.
    WaitIdle(loader, "the cached view");
    return seconds;
  };
  const int repeats = settings.quick ? 20 : 100;
  std::vector<double> withTimes, withoutTimes;
  for (int r = -3; r < repeats; ++r) {  // three rounds first, to warm the file cache and the decoders
    // Turn about, so that neither side always runs first.
    double w = 0, wo = 0;
    if (r % 2 == 0) {
      w = load(*with, withWatch);
      wo = load(*without, withoutWatch);
    } else {
      wo = load(*without, withoutWatch);
      w = load(*with, withWatch);
    }
    if (r < 0) continue;
    withTimes.push_back(w);
    withoutTimes.push_back(wo);
  }
  with.reset();
  without.reset();
  withWatch.ThrowIfTold("the cached view with the index");
  withoutWatch.ThrowIfTold("the cached view without an index");
  return LimitRow(QStringLiteral("J the loader brings a cached view's %1 tiles, with the index").arg(wants.size()),
                  QStringLiteral("with the index ") + FormatSeconds(Median(withTimes)),
                  QStringLiteral("without an index ") + FormatSeconds(Median(withoutTimes)),
                  PairedRatio(withTimes, withoutTimes), 1.05);
}

Row BulkWithIndex(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  // Figure 9's run: one or two zoom-12 cells down to 16, 341 tiles each.
  std::vector<TileKey> listed = {{12, 3636, 1612}};
  if (!settings.quick) listed.push_back({12, 3637, 1612});
  const LevelFlags levels = LevelRange(12, 16);
  const std::vector<TileKey> tiles = WalkOrder(listed, levels);
  const auto n = static_cast<std::int64_t>(tiles.size());
  const QByteArray body = DemoStandardTile();
  if (demo::NginxServer::Program().isEmpty()) throw std::runtime_error("nginx is not installed");
  const demo::Certificates certificates = demo::Certificates::Make();
  const QString caFile = dir.filePath(QStringLiteral("nginx-ca.pem"));
  if (!certificates.WriteCaFile(caFile)) throw std::runtime_error("cannot write " + caFile.toStdString());
  const QString served = dir.filePath(QStringLiteral("served"));
  for (const TileKey& tile : tiles) {
    const QString path = served + QStringLiteral("/xyz/std/%1/%2/%3.png").arg(tile.zoom).arg(tile.column).arg(tile.row);
    MakePath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
      throw std::runtime_error("cannot write the tiles nginx serves");
  }
  const demo::NginxServer nginx(certificates, served, true);
  if (!nginx.Running()) throw std::runtime_error("nginx did not start: " + nginx.Error().toStdString());
  const DelayProxy proxy(nginx.Port(), kRoundTripMs / 2);
  const QString baseUrl = QStringLiteral("https://127.0.0.1:%1/xyz/std/").arg(proxy.Port());

  TFormDounloading dialog;
  LoaderWatch told;
  const int pairs = settings.quick ? 1 : 3;
  std::vector<double> withTimes, withoutTimes;
  const int before = settings.messages->Count();
  for (int r = 0; r < pairs; ++r) {
    for (const bool withIndex : {r % 2 == 0, r % 2 != 0}) {
      // A fresh cache each run in the same folder: every tile is fetched.
      const QString root = dir.filePath(
          QStringLiteral("run%1-%2/Maps").arg(r).arg(withIndex ? QLatin1String("index") : QLatin1String("none")));
      MakePath(root);
      DownloadRequest request = BulkRequest(baseUrl, caFile, root, 12, listed, levels);
      if (withIndex) request.index = std::make_shared<TileIndex>(root, [&told](const QString& m) { told.Told(m); });
      const std::shared_ptr<TileIndex> index = request.index;
      const double seconds = RunModal(dialog, std::move(request), n);
      CheckDownloadedAll(dialog, n, QStringLiteral("the bulk run"));
      if (index) {
        index->Flush();
        std::int64_t marked = 0;
        index->ForEach([&](const TileIndex::Row& row) {
          if (row.record.area) ++marked;
          return true;
        });
        if (marked != n)
          throw std::runtime_error(
              QStringLiteral("the index holds %1 rows of the run's %2 tiles").arg(marked).arg(n).toStdString());
      }
      (withIndex ? withTimes : withoutTimes).push_back(seconds);
    }
  }
  settings.messages->ThrowIfMoreThan(before, "the bulk runs");
  told.ThrowIfTold("the bulk runs' index");
  const auto rate = [&](const std::vector<double>& times) {
    return QString::number(double(n) / Median(times), 'f', 0) + QStringLiteral(" tiles/s");
  };
  return LimitRow(
      QStringLiteral("J figure 9's bulk download, %1 tiles, 50 ms, HTTP/2, with the index").arg(Thousands(n)),
      QStringLiteral("with the index ") + rate(withTimes), QStringLiteral("without an index ") + rate(withoutTimes),
      PairedRatio(withTimes, withoutTimes), 1.05);
}

}  // namespace

std::vector<Row> IndexCost(const BenchSettings& settings) {
  return {CachedLoadingWithIndex(settings), BulkWithIndex(settings)};
}

// ---- K: a large cache at the start, and its size limit kept while the pointer moves

namespace {

// A cache of count standard-map tiles at zoom 16 to 18, away from the view,
// each with its row: fetched over the last year, shown at scattered times,
// one in ten stored by an area download. The files are hard links to a few
// copies of a demo tile (ext4 gives an inode at most 65,000 links), made in
// scratch, outside the tree.
struct Filled {
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
  double seconds = 0;
};

Filled FillCache(const QString& mapRoot, const QString& scratch, int count, TileIndex& index) {
  constexpr int kLinksAFile = 50000;
  constexpr int kRowsAColumn = 500;
  const Clock::time_point start = Clock::now();
  const QByteArray body = DemoStandardTile();
  std::vector<QByteArray> sources;
  MakePath(scratch);
  for (int s = 0; s * kLinksAFile < count; ++s) {
    const QString path = QDir(scratch).filePath(QStringLiteral("source%1.png").arg(s));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
      throw std::runtime_error("cannot write " + path.toStdString());
    sources.push_back(QFile::encodeName(path));
  }
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  const QString folder = QStringLiteral("std");
  for (int k = 0; k < count; ++k) {
    const int zoom = 16 + k % 3;
    const int j = k / 3;
    const TileKey tile{zoom, 50000 + j / kRowsAColumn, 20000 + j % kRowsAColumn};
    const QString path =
        QStringLiteral("%1/std/%2/%3/%4.png").arg(mapRoot).arg(tile.zoom).arg(tile.column).arg(tile.row);
    const QString column = QFileInfo(path).path();
    if (j % kRowsAColumn == 0) MakePath(column);
    if (::link(sources[size_t(k / kLinksAFile)].constData(), QFile::encodeName(path).constData()) != 0)
      throw std::runtime_error("cannot link " + path.toStdString());
    const std::int64_t fetched = now - std::int64_t(k) * 97 % (365 * 86400);
    index.Stored(folder, tile,
                 {QStringLiteral("\"%1-d2f4\"").arg(k, 0, 16), QStringLiteral("Mon, 01 Jan 2024 00:00:00 GMT"),
                  fetched + 30 * 86400, fetched, fetched + std::int64_t(k) * 7919 % (86400 * 30), k % 10 == 0});
  }
  index.Flush();
  return {count, std::int64_t(count) * body.size(), SecondsSince(start)};
}

std::vector<Row> StartWithLargeCache(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  const int count = settings.quick ? 30000 : 300000;
  const QString viewer = QDir(settings.programDir).filePath(QStringLiteral("bench-first-redraw"));
  const QString small = dir.filePath(QStringLiteral("small"));
  const QString large = dir.filePath(QStringLiteral("large"));
  for (const QString& folder : {small, large}) {
    MakePath(folder);
    WriteViewSettings(QDir(folder).filePath(QStringLiteral("tileviewer.INI")), RefusingServers());
    CacheView(folder);
  }
  Filled filled;
  {
    LoaderWatch told;
    TileIndex index(QDir(large).filePath(QStringLiteral("Maps")), [&told](const QString& m) { told.Told(m); });
    if (!index.Usable()) throw std::runtime_error("the tile index cannot be made in " + large.toStdString());
    filled =
        FillCache(QDir(large).filePath(QStringLiteral("Maps")), dir.filePath(QStringLiteral("sources")), count, index);
    told.ThrowIfTold("the large cache's index");
  }  // closed, so that its log is folded into the file as a run leaves it
  const std::int64_t indexBytes = QFileInfo(QDir(large).filePath(QStringLiteral("Maps/tileindex.db"))).size();
  std::fprintf(stderr, "figure K: %s tiles and their rows made in %s\n", qPrintable(Thousands(filled.tiles)),
               qPrintable(FormatSeconds(filled.seconds)));

  const auto time = [&](const QString& folder) {
    const ChildRun child = RunChild(viewer, {QDir(folder).filePath(QStringLiteral("tileviewer.INI"))}, folder, 60);
    if (!child.ended || child.exitCode != 0) throw std::runtime_error(child.Describe(viewer).toStdString());
    return child.seconds;
  };
  const int runs = settings.quick ? 3 : 11;
  std::vector<double> largeTimes, smallTimes;
  for (int r = -1; r < runs; ++r) {  // one round first, so both start from a warm file cache
    double l = 0, s = 0;
    if (r % 2 == 0) {
      l = time(large);
      s = time(small);
    } else {
      s = time(small);
      l = time(large);
    }
    if (r < 0) continue;
    largeTimes.push_back(l);
    smallTimes.push_back(s);
  }
  // What opening each index costs alone: made and waited for until usable.
  const auto open = [](const QString& folder) {
    const Clock::time_point start = Clock::now();
    const TileIndex index(QDir(folder).filePath(QStringLiteral("Maps")), [](const QString&) {});
    if (!index.Usable()) throw std::runtime_error("the tile index in " + folder.toStdString() + " cannot be opened");
    return SecondsSince(start);
  };
  std::vector<double> largeOpen, smallOpen;
  for (int r = 0; r < 5; ++r) {
    largeOpen.push_back(open(large));
    smallOpen.push_back(open(small));
  }
  Row opening;
  opening.figure = QStringLiteral("K (comparison) opening that index, until Usable()");
  opening.measured = FormatSeconds(Median(largeOpen));
  opening.baseline = QStringLiteral("the index of the view's tiles alone ") + FormatSeconds(Median(smallOpen));
  opening.ratio = FormatRatio(PairedRatio(largeOpen, smallOpen));
  opening.target = QStringLiteral("for comparison");
  return {LimitRow(QStringLiteral("K start to first complete frame, %1 tiles cached, index %2")
                       .arg(Thousands(filled.tiles), Bytes(double(indexBytes))),
                   QStringLiteral("viewer ") + FormatSeconds(Median(largeTimes)),
                   QStringLiteral("the view's %1 tiles alone ").arg(kViewTiles) + FormatSeconds(Median(smallTimes)),
                   PairedRatio(largeTimes, smallTimes), 1.2),
          opening};
}

Row PointerWhileKeepingSize(const BenchSettings& settings) {
  // Figure 5's window and path over the view.
  MapWindow window(
      ViewSection({kViewZoom, kViewColumn, kViewRow}) + RefusingServers(),
      [](const QString& maps) {
        WriteTiles(maps, {{kViewZoom, 3, 3}, {kViewZoom + 1, 3, 3}});
        CacheView(QFileInfo(maps).path());
      },
      *settings.messages);
  TForm1& form = window.Form();
  constexpr int kPositions = 512;
  std::vector<QPoint> moves;
  for (int k = 0; k < kPositions; ++k) moves.emplace_back((37 * k + 5) % 768, (53 * k + 11) % 640);
  size_t next = 0;
  const auto move = [&] {
    const QPoint& at = moves[next];
    next = (next + 1) % moves.size();
    form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, at.x(), at.y());
  };
  // Short batches, so that many fit into one upkeep.
  const auto batch = [&] {
    const double perMove = MedianPerCall(1, 64, move);
    QCoreApplication::processEvents();
    return perMove;
  };
  for (int b = 0; b < 20; ++b) batch();
  if (form.StatusBar1->PanelText(7).isEmpty())
    throw std::runtime_error("the pointer readout shows no elevation at zoom 12");

  QTemporaryDir trees;
  Checked(trees);
  const int count = 100000;
  const LayerTable layers = MakeLayerTable(ServerSettings{});
  const int repeats = settings.quick ? 1 : 3;
  std::vector<double> idle, busy, upkeepSeconds;
  std::int64_t removed = 0;
  const int before = settings.messages->Count();
  for (int r = 0; r < repeats; ++r) {
    const QString root = trees.filePath(QStringLiteral("tree%1/Maps").arg(r));
    MakePath(root);
    LoaderWatch told;
    TileIndex index(root, [&told](const QString& m) { told.Told(m); });
    if (!index.Usable()) throw std::runtime_error("the tile index cannot be made in " + root.toStdString());
    const Filled filled = FillCache(root, trees.filePath(QStringLiteral("sources%1").arg(r)), count, index);
    // Half the tiles' bytes: the upkeep removes about half of them, the
    // least recently shown, and keeps the area's.
    const int maxSizeMB = int(filled.bytes / 2 / (1 << 20));
    // Idle for about as long as an upkeep takes, before and after it, so
    // that a slow or quick spell of the machine touches both sides alike.
    const auto idleFor = [&](double seconds) {
      const Clock::time_point from = Clock::now();
      while (SecondsSince(from) < seconds) idle.push_back(batch());
    };
    idleFor(upkeepSeconds.empty() ? 1.0 : upkeepSeconds.back());
    const Clock::time_point began = Clock::now();
    int during = 0;
    {
      CacheUpkeep upkeep(root, layers, &index, maxSizeMB);
      while (!upkeep.Finished()) {
        const double perMove = batch();
        // Only a batch the upkeep ran through from start to end.
        if (upkeep.Finished()) break;
        busy.push_back(perMove);
        ++during;
      }
      const CacheChange change = upkeep.Wait();
      upkeepSeconds.push_back(SecondsSince(began));
      if (!change.complete || change.failures != 0 || change.removedTiles == 0)
        throw std::runtime_error(
            QStringLiteral("the upkeep removed %1 tiles with %2 failures%3: %4")
                .arg(change.removedTiles)
                .arg(change.failures)
                .arg(change.complete ? QString() : QStringLiteral(", stopped"), change.firstFailure)
                .toStdString());
      removed = change.removedTiles;
    }
    if (during == 0) throw std::runtime_error("the upkeep ended before a batch of pointer moves");
    idleFor(upkeepSeconds.back());
    told.ThrowIfTold("the upkeep's index");
  }
  settings.messages->ThrowIfMoreThan(before, "the pointer moves");
  return LimitRow(
      QStringLiteral("K pointer move while MaxSizeMB is kept on %1 tiles (CacheUpkeep)").arg(Thousands(count)),
      QStringLiteral("Image1MouseMove %1 during %2 of upkeep (%3 tiles removed)")
          .arg(FormatSeconds(Median(busy)), FormatSeconds(Median(upkeepSeconds)), Thousands(removed)),
      QStringLiteral("the same, the cache idle ") + FormatSeconds(Median(idle)), Median(busy) / Median(idle), 1.2);
}

}  // namespace

std::vector<Row> LargeCache(const BenchSettings& settings) {
  std::vector<Row> rows = StartWithLargeCache(settings);
  rows.push_back(PointerWhileKeepingSize(settings));
  return rows;
}

}  // namespace bench
