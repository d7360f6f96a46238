#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tiles/Levels.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"
#include "tiles/TileStore.h"
#include "tiles/FetchEngine.h"
#include "platform/HttpClient.h"
#include "platform/WorkerThread.h"

class TileStore;

// How a run ended: every tile handled, stopped by the user, or ended by
// failures (a disk that cannot take the tiles, a certificate that does not
// verify, too many tiles in a row without an answer or failed).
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
  // The pause before a retry, given the one the rule asks for (RetryPause);
  // empty: that one. Tests shorten it.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds byRule)> retryPause;
};

// No answer at all for this many tiles in a row ends a run, whichever listed
// tiles they belong to: the network or the host is gone, and every further
// tile would wait out a time limit.
constexpr int UnansweredTilesEndARun = 3;

// Failed tiles in a row that end a run (an error status after its retries,
// no picture, a cut transfer, a time limit): the server is broken, not busy
// for a moment. A disk that fails ends a run at once.
constexpr int FailedTilesEndARun = 10;

// An answer of 5xx or 429 is asked again this many times at most, each
// after a pause: what its Retry-After asks, up to the longest, or else 2, 4
// and 8 seconds.
constexpr int RetriesOfATile = 3;
constexpr std::chrono::seconds LongestRetryPause{60};

// The pause before retry number attempt (1 for the first) of an answer with
// status, its Retry-After value and its Date; now in seconds since the
// epoch, for a Retry-After date when the answer has no Date. None when the
// answer is not asked again: any other status (404 and 410 included), or
// the retries used up.
std::optional<std::chrono::milliseconds> RetryPause(long status, const QString& retryAfter, const QString& date,
                                                    int attempt, std::int64_t now);

// What a run has counted so far. Each tile told is in exactly one of the
// first six; Tiles() is how many of the run's tiles are done.
struct DownloadCounts {
  std::int64_t downloaded = 0;   // fetched and kept, no file was there ("Download")
  std::int64_t cached = 0;       // already cached: fresh, or stale and asked after (NotModified, Updated)
  std::int64_t notOnServer = 0;  // the server answered without it: 404 and the like ("NotFound")
  // No picture ("NotAPicture"), a failure of the server ("Error …"), or one that ended the run.
  std::int64_t failed = 0;
  std::int64_t noAnswer = 0;     // the host did not answer ("NoAnswer")
  std::int64_t damaged = 0;      // a broken cached file, deleted and fetched again ("CheckError Delete")
  std::int64_t bytes = 0;        // of the tiles' files written, Updated ones included
  std::int64_t retries = 0;      // answers of 5xx or 429 asked again after a pause ("Retry"); not tiles

  std::int64_t Tiles() const { return downloaded + cached + notOnServer + failed + noAnswer + damaged; }
};

// One report of a run's progress: what happened since the last one.
struct DownloadProgress {
  QStringList lines;      // the log's lines since the last report: tiles in walk order, retries as decided
  DownloadCounts counts;  // of every tile told so far: those of the lines, and the cached ones that have none
  // Tiles whose files this run wrote since the last report (Download, Updated), by layer folder, so
  // that a map showing them can repaint their cells.
  std::vector<std::pair<QString, TileKey>> stored;
};

// What a run reports to whoever shows it. Each runs on the main thread; the
// worker never waits for one but directoryFailure. An empty one is skipped.
struct DownloadReports {
  std::function<void()> started;
  // At most once a display frame (~16 ms), coalescing what came meanwhile;
  // the run's last one holds its end lines. A failed run's last two lines
  // are "Error <what happened>" and its end line.
  std::function<void(const DownloadProgress& progress)> progress;
  // The run's end, after its last progress, however the run ended.
  std::function<void(DownloadOutcome outcome)> finished;
  // A directory of the cache tree could not be made; the run goes on once
  // this returns (the worker waits for it).
  std::function<void(const QString& message)> directoryFailure;
};

// The bulk download: every listed tile and, below it, every tile of the
// ticked deeper levels, on its own thread, with its own fetch engine
// (sharing the process's cookies) and its own copy of the layer. A sliding
// window runs over the walk: up to WindowOf(options) tiles, counted from the
// oldest one not yet told, are on their way at once (the engine's caps
// decide how many requests that makes), across listed tiles; they end in
// any order and are counted and logged in walk order. Their files are put on
// disk in groups on the engine's own thread, so the walk waits for a sync
// only when a whole window waits for one. A tile answered 5xx or 429 waits
// in its place in the window for its retry while the others go on. A tile's
// failure is a value like any other outcome: it is logged and counted, and
// the run goes on unless it is the disk's, the certificate's, or one of
// too many in a row; a run ended so has its reason logged before the end
// line, and nothing after the tile that ended it is told.
class TDownloading : public platform::WorkerThread {
 public:
  // Always created suspended: the owner fills it, then hands it to Resume().
  explicit TDownloading(DownloadRequest request);
  ~TDownloading() override;

  // Main thread only. Empty reports, as when the one showing the run goes
  // away before the worker ends, make its later calls reach nobody.
  void SetReports(DownloadReports reports);

  // The counts so far; read once the worker has ended, or on the thread
  // that runs it.
  const DownloadCounts& Counts() const { return m_counts; }
  std::int64_t DescentCalls = 0;  // calls of FetchDescendants: how far the walk went

  // Walks below tile and handles every tile of the ticked levels there; all
  // it started is told when it returns. For a worker run on the calling
  // thread (its reports are posted to the main thread all the same).
  void FetchDescendants(const TileKey& tile, const LevelFlags& levels);

  // Whether the run got as far as its finished state. Read once the worker has ended.
  bool ReachedEnd() const;

  // How many tiles a run keeps on their way at once.
  static int WindowOf(const platform::HttpOptions& options);

 protected:
  void Execute() override;

 private:
  struct Channel;
  // A tile of the window: judged when it came in, then fetched unless its
  // result was known at once.
  struct Slot {
    LayerTile tile;
    TileStore::Begun begun;
    FetchEngine::JobId job = 0;  // while it is fetched
    bool ready = false;          // its result is known
    int retries = 0;             // asked again so far
    std::optional<std::chrono::steady_clock::time_point> retryAt = {};  // waiting to be asked again
  };

  void HandleTile(const TileKey& tile);
  void WalkBelow(const TileKey& tile, const LevelFlags& levels);
  // Puts the tile in the window, first making room in it.
  void HandleLayerTile(const TileKey& tile, const TileLayer& layer);
  // Moves the engine on until the window has room (or, with all, is empty)
  // or the run ends; tells what has come back in walk order.
  void Drain(bool all);
  // A fetch came back: the slot is ready, or waits for its retry.
  void Ended(Slot& slot, const FetchEngine::Result& result);
  // Asks again the slots whose pause is over (with a stop, ends them); the
  // wait until the next one, at most longest.
  int StartRetries(int longest);
  void TellReady();
  // Counts and logs one tile as it came out; false once the run must stop,
  // with m_failure set when it failed.
  bool Account(const LayerTile& tile, const EnsuredTile& ensured);
  void Log(const QString& line);
  // As the log names it: a companion's tile with its layer.
  QString NameOf(const LayerTile& tile) const;
  // Hands what is new to the main thread if a frame has passed since the
  // last time, or with force; never waits.
  void Report(bool force);
  // A stop or a failure: the walk goes no further.
  bool Ending() const { return Terminated() || m_failure.has_value() || m_ended; }
  TileStore& Store();

  DownloadRequest m_request;
  std::shared_ptr<Channel> m_channel;  // shared with what is posted to the main thread
  int m_deepestLevel = 0;  // the walk goes no deeper than the deepest ticked level
  int m_window = 1;
  int m_unansweredInARow = 0;
  int m_failedInARow = 0;
  std::optional<QString> m_failure;  // what ended the run, once a tile failed
  bool m_ended = false;  // a tile ended the run (a stop or a failure): nothing after it is told
  DownloadCounts m_counts;
  QStringList m_unreported;  // lines not yet handed to the main thread
  std::vector<std::pair<QString, TileKey>> m_unreportedStored;  // tiles written since, by layer folder
  bool m_countsChanged = false;  // since the last report
  std::int64_t m_lastReport = 0;  // steady clock, ms
  std::deque<Slot> m_slots;  // the window, in walk order
  std::unordered_map<FetchEngine::JobId, Slot*> m_fetching;  // into m_slots, whose ends move without moving the rest
  std::unique_ptr<FetchEngine> m_engine;
  std::unique_ptr<TileStore> m_store;
};
