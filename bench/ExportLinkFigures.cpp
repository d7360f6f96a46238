// Figure X: the export's walk and reads of 34,124 cached tiles without
// following links (each folder and file opened no-follow, each file checked
// to be a plain one), against the same walk and reads with plain opens and
// no check; and the whole export of those tiles, for scale.
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/Figures.h"
#include "bench/Measure.h"
#include "platform/NoFollow.h"
#include "tiles/MBTiles.h"
#include "tiles/TileLayer.h"
#include "tiles/TileStore.h"

namespace bench {

namespace {

// Levels 8 to 15 under one tile of level 8 whole, and 12,279 tiles of
// level 16: 34,124 tiles of 2 kB.
constexpr int kTopZoom = 8;
constexpr int kTopColumn = 227;
constexpr int kTopRow = 100;
constexpr int kDeepest = 16;
constexpr int kDeepestTiles = 12279;

void MakeTree(const QString& root, const TileLayer& layer) {
  const QByteArray tile = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2000, 't');
  for (int zoom = kTopZoom; zoom <= kDeepest; ++zoom) {
    const int side = 1 << (zoom - kTopZoom);
    int left = zoom == kDeepest ? kDeepestTiles : side * side;
    for (int dx = 0; dx < side && left > 0; ++dx) {
      const int column = kTopColumn * side + dx;
      if (!QDir().mkpath(QFileInfo(TilePath(root, layer, {zoom, column, 0})).path()))
        throw std::runtime_error("cannot make the cache tree");
      for (int dy = 0; dy < side && left > 0; ++dy, --left) {
        QFile file(TilePath(root, layer, {zoom, column, kTopRow * side + dy}));
        if (!file.open(QIODevice::WriteOnly) || file.write(tile) != tile.size())
          throw std::runtime_error("cannot write a tile of the cache tree");
      }
    }
  }
}

// Walks the layer's zooms as the export does and reads every file; the
// bytes read, so that nothing is left out.
template <bool kNoFollow>
std::int64_t WalkAndRead(const QString& root, const TileLayer& layer) {
  constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (kNoFollow ? O_NOFOLLOW : 0);
  std::int64_t bytes = 0;
  const platform::OwnedFd top(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const platform::OwnedFd layerDir(::openat(top.Get(), QFile::encodeName(FolderOf(layer)).constData(), kDirectoryFlags));
  for (int zoom = kTopZoom; zoom <= kDeepest; ++zoom) {
    const platform::OwnedFd zoomDir(::openat(layerDir.Get(), QByteArray::number(zoom).constData(), kDirectoryFlags));
    if (!zoomDir.Open()) continue;
    for (const std::string& column : platform::NamesIn(zoomDir.Get())) {
      const platform::OwnedFd columnDir(::openat(zoomDir.Get(), column.c_str(), kDirectoryFlags));
      if (!columnDir.Open()) continue;
      for (const std::string& name : platform::NamesIn(columnDir.Get())) {
        // The export needs a file's size either way, to bound what it reads.
        qint64 size = 0;
        platform::OwnedFd file;
        if constexpr (kNoFollow) {
          file = platform::OpenRegularAt(columnDir.Get(), name.c_str(), &size);
        } else {
          file = platform::OwnedFd(::openat(columnDir.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
          struct stat info {};
          if (file.Open() && ::fstat(file.Get(), &info) == 0) size = info.st_size;
        }
        if (file.Open()) bytes += platform::ReadUpTo(file.Get(), size, 1 << 30).size();
      }
    }
  }
  return bytes;
}

}  // namespace

std::vector<Row> ExportLinkChecks(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  const LayerTable layers = MakeLayerTable(ServerSettings{});
  const TileLayer& layer = layers.front();
  const QString root = dir.filePath(QStringLiteral("Maps"));
  MakeTree(root, layer);

  // Once each before timing, so that both find the tree in memory.
  const std::int64_t expected = WalkAndRead<false>(root, layer);
  if (WalkAndRead<true>(root, layer) != expected) throw std::runtime_error("the two walks read differing bytes");
  const int repeats = settings.quick ? 5 : 21;
  std::vector<double> measured, baseline;
  for (int r = 0; r < repeats; ++r) {
    Clock::time_point start = Clock::now();
    WalkAndRead<false>(root, layer);
    baseline.push_back(SecondsSince(start));
    start = Clock::now();
    WalkAndRead<true>(root, layer);
    measured.push_back(SecondsSince(start));
  }
  Row reads = LimitRow(QStringLiteral("X the export's reads of 34,124 tiles, no link followed"),
                       QStringLiteral("no-follow and checked ") + FormatSeconds(Median(measured)),
                       QStringLiteral("plain opens ") + FormatSeconds(Median(baseline)), PairedRatio(measured, baseline),
                       1.05);

  MBTilesExport job;
  job.file = dir.filePath(QStringLiteral("area.mbtiles"));
  job.mapRoot = root;
  job.layer = layer;
  job.layerName = QStringLiteral("std");
  job.minZoom = kTopZoom;
  job.maxZoom = kDeepest;
  job.area = {{kTopZoom, kTopColumn, kTopRow}};
  const Clock::time_point start = Clock::now();
  const MBTilesResult result = ExportMBTiles(job);
  const double exported = SecondsSince(start);
  if (result.outcome != MBTilesOutcome::Written || result.written != 34124)
    throw std::runtime_error("the export did not write the 34,124 tiles: " + result.problem.toStdString());
  Row whole;
  whole.figure = QStringLiteral("X the whole export of those tiles");
  whole.measured = FormatSeconds(exported);
  whole.baseline = QStringLiteral("the reads above ") + FormatSeconds(Median(measured));
  return {reads, whole};
}

}  // namespace bench
