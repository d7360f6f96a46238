#include "caching/DownloadThread.h"

#include "tiles/TileStore.h"

namespace {

constexpr int LowestLevel = 5;
constexpr int HighestLevel = 18;

int DeepestTickedLevel(const LevelFlags& levels) {
  for (int level = HighestLevel; level >= LowestLevel; --level) {
    if (levels[static_cast<size_t>(level - LowestLevel)]) return level;
  }
  return 0;
}

QString TileText(int zoom, int x, int y) {
  return QString::number(zoom) + u'/' + QString::number(x) + u'/' + QString::number(y);
}

// Whether (x, y) is a tile of the world at zoom, which has 2^zoom tiles a side;
// only such a tile has children, and their numbers then fit an int.
bool InWorld(int zoom, int x, int y) {
  if (zoom < 0 || zoom > 30) return false;
  const int side = 1 << zoom;
  return x >= 0 && x < side && y >= 0 && y < side;
}

}  // namespace

TDownloading::TDownloading(DownloadRequest request)
    : RequestZoom(request.zoom),
      m_request(std::move(request)),
      m_deepestLevel(DeepestTickedLevel(m_request.levels)) {}

TDownloading::~TDownloading() = default;

TileStore& TDownloading::Store() {
  // Made on first use, so that a running worker makes its client on its own thread.
  if (!m_store) {
    m_http = std::make_unique<platform::HttpClient>(m_request.httpOptions);
    m_store = std::make_unique<TileStore>(*m_http, [this](const QString& message) {
      Synchronize([this, &message] {
        if (m_reports.directoryFailure) m_reports.directoryFailure(message);
      });
    });
  }
  return *m_store;
}

void TDownloading::Execute() {
  DownloadCount = 0;
  CachedCount = 0;
  ErrorCount = 0;
  Synchronize([this] { SyncStarted(); });
  for (const DownloadRequest::Tile& tile : m_request.tiles) {
    if (Terminated()) break;
    HandleTile(RequestZoom, tile.x, tile.y);
    FetchDescendants(RequestZoom, tile.x, tile.y, m_request.levels);
  }
  LogLine = QStringLiteral("Download End :Count ") + QString::number(DownloadCount);
  Synchronize([this] { SyncProgress(); });
  Synchronize([this] {
    m_reachedEnd = true;
    if (m_reports.finished) m_reports.finished();
  });
}

void TDownloading::FetchDescendants(int zoom, int x, int y, const LevelFlags& levels) {
  ++DescentCalls;
  if (zoom < LowestLevel || zoom > HighestLevel - 1) return;
  // Below the deepest ticked level there is nothing left to fetch.
  if (zoom >= m_deepestLevel) return;
  if (!InWorld(zoom, x, y)) return;

  const int childZoom = zoom + 1;
  const DownloadRequest::Tile children[4] = {
      {2 * x, 2 * y}, {2 * x + 1, 2 * y}, {2 * x, 2 * y + 1}, {2 * x + 1, 2 * y + 1}};
  if (levels[static_cast<size_t>(childZoom - LowestLevel)]) {
    for (const DownloadRequest::Tile& child : children) {
      if (Terminated()) return;
      HandleTile(childZoom, child.x, child.y);
    }
  }
  if (Terminated()) return;
  for (const DownloadRequest::Tile& child : children) {
    FetchDescendants(childZoom, child.x, child.y, levels);
  }
}

void TDownloading::HandleTile(int zoom, int x, int y) {
  // Each progress call shows the counts of the tiles before the one it logs.
  switch (Store().EnsureLayerTile(m_request.mapRoot, m_request.layer, zoom, x, y)) {
    case TileFetched:
      LogLine = QStringLiteral("Download") + TileText(zoom, x, y);
      Synchronize([this] { SyncProgress(); });
      ++DownloadCount;
      break;
    case TileRefetched:
      LogLine = QStringLiteral("CheckError Delete") + TileText(zoom, x, y);
      Synchronize([this] { SyncProgress(); });
      ++ErrorCount;
      break;
    case TileNotOnServer:
      LogLine = QStringLiteral("NotFound") + TileText(zoom, x, y);
      Synchronize([this] { SyncProgress(); });
      ++ErrorCount;
      break;
    default:
      ++CachedCount;
      break;
  }
}

void TDownloading::SyncStarted() {
  if (m_reports.started) m_reports.started();
}

void TDownloading::SyncProgress() {
  if (m_reports.progress) m_reports.progress(LogLine, DownloadCount, CachedCount, ErrorCount);
}
