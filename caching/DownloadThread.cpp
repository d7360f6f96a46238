#include "caching/DownloadThread.h"

#include <QUrl>
#include <memory>
#include <algorithm>

#include "tiles/TileStore.h"

QString DownloadEndLine(DownloadOutcome outcome, std::int64_t count) {
  QString word;
  switch (outcome) {
    case DownloadOutcome::Complete:
      word = QStringLiteral("End");
      break;
    case DownloadOutcome::Stopped:
      word = QStringLiteral("Stopped");
      break;
    case DownloadOutcome::Failed:
      word = QStringLiteral("Failed");
      break;
  }
  return QStringLiteral("Download ") + word + QStringLiteral(" :Count ") + QString::number(count);
}

TDownloading::TDownloading(DownloadRequest request)
    : RequestZoom(request.zoom),
      m_request(std::move(request)),
      m_deepestLevel(DeepestTicked(m_request.levels)) {}

TDownloading::~TDownloading() = default;

TileStore& TDownloading::Store() {
  // Made on first use, so that a running worker makes its client on its own thread.
  if (!m_store) {
    m_engine = std::make_unique<FetchEngine>(m_request.httpOptions);
    // A stop ends the transfer under way instead of waiting for it; a host
    // that did not answer is judged by the three-in-a-row rule.
    m_engine->SetStopCheck([this] { return Terminated(); });
    m_engine->SetAskEveryHost(true);
    m_store = std::make_unique<TileStore>(*m_engine, [this](const QString& message) {
      Synchronize([this, &message] {
        if (m_reports.directoryFailure) m_reports.directoryFailure(message);
      });
    });
    if (m_request.index) {
      m_store->SetIndex(m_request.index.get(), m_request.freshness);
      m_store->SetRevalidate(true, true);
    }
  }
  return *m_store;
}

void TDownloading::Execute() {
  DownloadCount = 0;
  CachedCount = 0;
  ErrorCount = 0;
  NotModifiedCount = 0;
  UpdatedCount = 0;
  Synchronize([this] { SyncStarted(); });
  for (const TileKey& tile : m_request.tiles) {
    if (Ending()) break;
    HandleTile(tile);
    FetchDescendants(tile, m_request.levels);
  }
  FetchQueued();
  // A stop skips what is left, so a run that saw one is not complete; a
  // failure ends it at once, whatever came after.
  DownloadOutcome outcome = DownloadOutcome::Complete;
  if (m_failure) {
    outcome = DownloadOutcome::Failed;
    LogLine = QStringLiteral("Error ") + *m_failure;
    Synchronize([this] { SyncProgress(); });
  } else if (Terminated()) {
    outcome = DownloadOutcome::Stopped;
  }
  LogLine = DownloadEndLine(outcome, DownloadCount);
  Synchronize([this] { SyncProgress(); });
  Synchronize([this, outcome] {
    m_reachedEnd = true;
    if (m_reports.finished) m_reports.finished(outcome);
  });
}

void TDownloading::FetchDescendants(const TileKey& tile, const LevelFlags& levels) {
  ++m_walkDepth;
  struct Leave {
    TDownloading* worker;
    ~Leave() { --worker->m_walkDepth; }
  } leave{this};
  WalkBelow(tile, levels);
  if (m_walkDepth == 1 && !Ending()) FetchQueued();
}

void TDownloading::WalkBelow(const TileKey& tile, const LevelFlags& levels) {
  ++DescentCalls;
  if (tile.zoom < LowestLevel || tile.zoom > HighestLevel - 1) return;
  // Below the deepest ticked level there is nothing left to fetch.
  if (tile.zoom >= m_deepestLevel) return;
  if (!tile.InWorld()) return;

  const std::array<TileKey, 4> children = tile.Children();
  if (Ticked(levels, tile.zoom + 1)) {
    for (const TileKey& child : children) {
      if (Ending()) return;
      HandleTile(child);
    }
  }
  if (Ending()) return;
  for (const TileKey& child : children) WalkBelow(child, levels);
}

void TDownloading::HandleTile(const TileKey& tile) {
  HandleLayerTile(tile, m_request.layer);
  for (const CompanionLayer& companion : m_request.companions) {
    if (tile.zoom > companion.upToZoom) continue;
    if (Ending()) return;
    HandleLayerTile(tile, companion.layer);
  }
}

void TDownloading::HandleLayerTile(const TileKey& tile, const TileLayer& layer) {
  m_queued.push_back({layer, tile});
  // Enough to keep every request the caps allow busy, and a little more.
  const size_t batch = static_cast<size_t>(std::max(1, 2 * m_request.httpOptions.maxRequestsPerHost));
  if (m_queued.size() >= batch) FetchQueued();
}

void TDownloading::FetchQueued() {
  if (m_queued.empty() || m_failure) return;
  std::vector<LayerTile> queued;
  queued.swap(m_queued);
  // Every tile asks its host afresh; a host gone for good shows as no
  // answers in a row, counted in walk order.
  Store().StartRound();
  const std::vector<EnsuredTile> ensured = Store().EnsureLayerTiles(m_request.mapRoot, queued);
  for (size_t i = 0; i < queued.size(); ++i) {
    if (!Account(queued[i], ensured[i])) {
      // A stop or a failure: what came after the tile it ended is not told,
      // nor walked.
      return;
    }
  }
}

bool TDownloading::Account(const LayerTile& queued, const EnsuredTile& ensured) {
  const TileLayer& layer = queued.layer;
  // A line of a companion's tile names its layer.
  const bool requested = layer.SubDir == m_request.layer.SubDir;
  const QString name = requested ? queued.tile.Text() : queued.tile.Text() + u' ' + layer.SubDir.mid(1);
  const auto log = [this](const QString& line) {
    LogLine = line;
    Synchronize([this] { SyncProgress(); });
  };
  // A stale tile whose asking failed is logged as any fetch that failed
  // would be; its file stays as it was.
  // Each progress call shows the counts of the tiles before the one it logs.
  switch (ensured.result) {
    case TileResult::Fetched:
      log(QStringLiteral("Download") + name);
      ++DownloadCount;
      break;
    case TileResult::Refetched:
      log(QStringLiteral("CheckError Delete") + name);
      ++ErrorCount;
      break;
    case TileResult::NotOnServer:
      log(QStringLiteral("NotFound") + name);
      ++ErrorCount;
      break;
    case TileResult::NoAnswer:
      log(QStringLiteral("NoAnswer") + name);
      ++ErrorCount;
      if (++m_unansweredInARow >= UnansweredTilesEndARun) {
        const QUrl base(layer.BaseUrl);
        m_failure = QStringLiteral("no answer from %1").arg(base.authority());
        return false;
      }
      return true;
    case TileResult::Untrusted:
      // Every further tile of the host would fail the same way.
      m_failure = ensured.problem;
      return false;
    case TileResult::Rejected:
      // Not kept; the run goes on, as for a tile the server does not have.
      log(QStringLiteral("NotAPicture") + name);
      ++ErrorCount;
      break;
    case TileResult::Stopped:
      return false;  // the run ends as a stopped run does
    case TileResult::Failed:
      m_failure = ensured.problem;
      return false;
    case TileResult::NotKept:  // a run's store always writes
      m_failure = QStringLiteral("Can'tMakeDirectory Root");
      return false;
    case TileResult::Cached:
      ++CachedCount;
      break;
    case TileResult::NotModified:
      log(QStringLiteral("NotModified ") + name);
      ++NotModifiedCount;
      break;
    case TileResult::Updated:
      log(QStringLiteral("Updated ") + name);
      ++UpdatedCount;
      break;
  }
  m_unansweredInARow = 0;
  return true;
}

void TDownloading::SyncStarted() {
  if (m_reports.started) m_reports.started();
}

void TDownloading::SyncProgress() {
  // The dialog counts a revalidated tile among those the cache had.
  if (m_reports.progress)
    m_reports.progress(LogLine, DownloadCount, CachedCount + NotModifiedCount + UpdatedCount, ErrorCount);
}
