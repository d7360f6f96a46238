#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tiles/Levels.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"
#include "tiles/TileStore.h"
#include "tiles/FetchEngine.h"
#include "platform/HttpClient.h"
#include "platform/WorkerThread.h"

class TileStore;

// How a run ended: every tile handled, stopped by the user, or ended by a
// tile's failure.
enum class DownloadOutcome { Complete, Stopped, Failed };

// The log's last line of a run that fetched count tiles.
QString DownloadEndLine(DownloadOutcome outcome, std::int64_t count);

// A layer whose tile of the same key is cached beside each tile of the
// requested layer up to a zoom (see LevelCompanion).
struct CompanionLayer {
  TileLayer layer;
  int upToZoom = 0;
};

// Everything one bulk download reads, copied when the run starts, so that
// nothing the worker needs can change or vanish while it runs.
struct DownloadRequest {
  TileLayer layer;  // the current layer when the run started
  QString mapRoot;
  platform::HttpOptions httpOptions;
  int zoom = 0;  // of the listed tiles
  std::vector<TileKey> tiles;
  LevelFlags levels{};
  std::vector<CompanionLayer> companions;  // in the order they are fetched after each tile
  // Where the tiles' validators and expiry are kept: stale tiles are asked
  // after, and every tile the run leaves in the cache is marked as its own.
  // None: every cached tile is taken as it is.
  std::shared_ptr<TileIndex> index;
  FreshnessBounds freshness;
};

// No answer at all for this many tiles in a row ends a run: the network or
// the host is gone, and every further tile would wait out a time limit.
constexpr int UnansweredTilesEndARun = 3;

// What a run reports to whoever shows it. Each runs on the main thread,
// inside a synchronised call; an empty one is skipped.
struct DownloadReports {
  std::function<void()> started;
  // A log line with the counts of the tiles before the one it names (cached
  // holds the revalidated ones too). A
  // failed run's last two lines are "Error <what happened>" and its end line.
  std::function<void(const QString& line, std::int64_t downloaded, std::int64_t cached, std::int64_t errors)>
      progress;
  // The run's end, after its end line, however the run ended.
  std::function<void(DownloadOutcome outcome)> finished;
  // A directory of the cache tree could not be made; the run goes on.
  std::function<void(const QString& message)> directoryFailure;
};

// The bulk download: every listed tile and, below it, every tile of the
// ticked deeper levels, on its own thread, with its own fetch engine
// (sharing the process's cookies) and its own copy of the layer. Tiles go
// in batches of up to 2 x maxRequestsPerHost in walk order, each batch on its
// way at once as far as the engine's caps allow, so every request slot stays
// busy; each batch is counted and logged in walk order once it is back. A
// tile's failure is a value like any other outcome: it ends the run as
// Failed, its message logged before the end line.
class TDownloading : public platform::WorkerThread {
 public:
  // Always created suspended: the owner fills it, then hands it to Resume().
  explicit TDownloading(DownloadRequest request);
  ~TDownloading() override;

  // Main thread only. Empty reports, as when the one showing the run goes
  // away before the worker ends, make its later calls reach nobody.
  void SetReports(DownloadReports reports) { m_reports = std::move(reports); }

  std::int64_t DownloadCount = 0;  // fetched, no file was there
  std::int64_t CachedCount = 0;    // already cached, nothing fetched
  std::int64_t ErrorCount = 0;     // broken file replaced, the server had no tile, or no answer
  std::int64_t NotModifiedCount = 0;  // stale, asked after: unchanged on the server
  std::int64_t UpdatedCount = 0;      // stale, asked after: replaced by the server's new picture
  int RequestZoom = 0;
  QString LogLine;
  std::int64_t DescentCalls = 0;  // calls of FetchDescendants: how far the walk went

  void FetchDescendants(const TileKey& tile, const LevelFlags& levels);
  // Run on the main thread through Synchronize.
  void SyncStarted();
  void SyncProgress();

  // Whether the run got as far as its finished state. Read once the worker has ended.
  bool ReachedEnd() const { return m_reachedEnd; }

 protected:
  void Execute() override;

 private:
  void HandleTile(const TileKey& tile);
  void WalkBelow(const TileKey& tile, const LevelFlags& levels);
  // Queues the tile; a full queue is fetched at once, then logged in order.
  void HandleLayerTile(const TileKey& tile, const TileLayer& layer);
  void FetchQueued();
  // Counts and logs one tile as it came out; false once the run must stop,
  // with m_failure set when it failed.
  bool Account(const LayerTile& tile, const EnsuredTile& ensured);
  // A stop or a failure: the walk goes no further.
  bool Ending() const { return Terminated() || m_failure.has_value(); }
  TileStore& Store();

  DownloadReports m_reports;  // read on the main thread only
  DownloadRequest m_request;
  int m_deepestLevel = 0;  // the walk goes no deeper than the deepest ticked level
  int m_unansweredInARow = 0;
  std::optional<QString> m_failure;  // what ended the run, once a tile failed
  int m_walkDepth = 0;  // of FetchDescendants; the walk's own end fetches what is queued
  std::vector<LayerTile> m_queued;  // in walk order
  bool m_reachedEnd = false;  // written on the main thread, inside the last synchronised call
  std::unique_ptr<FetchEngine> m_engine;
  std::unique_ptr<TileStore> m_store;
};
