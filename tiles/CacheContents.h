#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "tiles/TileLayer.h"
#include "tiles/TileMemory.h"

class TileIndex;

// Work on the whole cache tree <mapRoot>/<folder>/<z>/<x>/<y><ext>, meant for
// a thread other than the window's. Only regular files named as the store
// names tiles (plain decimal numbers of a tile in the world, the layer's
// extension) count, and only they and the emptied z and x directories are
// ever removed: a user's own files stay, and no symbolic link below the
// root is followed, a layer folder that is one included. Nothing is thrown
// for what the disk does; a file that cannot be removed is counted and the
// first such failure named.
//
// A tile's age is its index row's fetched time, else its file's time; its
// last use the row's shown time, else its file's time. index may be null or
// not usable: the files alone are judged then. A file goes before its row,
// so a kill between the two leaves a row without a file; the survey, the
// clearing by age and the size limit, once they have walked every layer,
// drop the rows whose files they did not meet (those stored in this run
// excepted: such a row is written before its file arrives).

struct CacheProgress {
  std::int64_t seen = 0;     // tile files looked at
  std::int64_t removed = 0;  // of them removed
};
// Called at every file, and every few hundred index rows; false stops at
// once, between two files.
using CacheGoOn = std::function<bool(const CacheProgress&)>;

struct LayerContents {
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
  std::int64_t oldest = 0;  // seconds since the epoch of the oldest tile; 0: no tile
};

struct CacheContents {
  std::vector<LayerContents> layers;  // in table order, one for each layer of the table surveyed
  std::int64_t indexBytes = 0;  // the index file with its write-ahead log
  bool complete = true;         // false: stopped before the end; the counts are partial
};

struct CacheChange {
  std::int64_t removedTiles = 0;
  std::int64_t removedAreaTiles = 0;  // of them, tiles an area download stored (KeepCacheWithin only)
  std::int64_t removedBytes = 0;
  std::int64_t keptBytes = 0;  // tile bytes left in the tree (KeepCacheWithin only)
  std::int64_t failures = 0;   // tiles that could not be removed
  QString firstFailure;        // naming the file and the reason; empty: none
  bool complete = true;        // false: stopped before the end
};

CacheContents SurveyCache(const QString& mapRoot, const LayerTable& layers, TileIndex* index,
                          const CacheGoOn& goOn);

// Every tile of one layer, with its rows.
CacheChange ClearCachedLayer(const QString& mapRoot, const TileLayer& layer, TileIndex* index,
                             const CacheGoOn& goOn);

// Every tile, of any layer, older than the time given (seconds since the epoch).
CacheChange ClearCachedOlderThan(const QString& mapRoot, const LayerTable& layers, TileIndex* index,
                                 std::int64_t olderThan, const CacheGoOn& goOn);

// When the tiles take more than maxBytes, the least recently shown go until
// they take no more; tiles an area download stored go last, only once no
// other tile is left to go. Never removed: a tile shown in this run (its
// row's shown time at or after index->MadeAt(), or the index told of it,
// asked again just before its file goes, so that a tile a view brings
// meanwhile stays), nor one of kept (tiles of the table given). One walk,
// one pass over the index, a sort: fit for a tree of a few hundred thousand
// tiles. maxBytes <= 0: no limit, nothing removed.
CacheChange KeepCacheWithin(const QString& mapRoot, const LayerTable& layers, TileIndex* index,
                            std::int64_t maxBytes, const CacheGoOn& goOn,
                            const std::vector<LayerTileKey>& kept = {});

// The size limit kept at start: one KeepCacheWithin on a thread of its own,
// begun at construction when maxSizeMB > 0, keeping the tiles of kept (the
// view this start shows first). Destruction stops it, waiting only for the
// file at hand. The index must outlive the upkeep. What it cannot remove is
// only logged, never put in a box: nobody asked for this run, and the cache
// dialog's own run tells its failures.
class CacheUpkeep {
 public:
  CacheUpkeep(QString mapRoot, const LayerTable& layers, TileIndex* index, int maxSizeMB,
              std::vector<LayerTileKey> kept = {});
  ~CacheUpkeep();
  CacheUpkeep(const CacheUpkeep&) = delete;
  CacheUpkeep& operator=(const CacheUpkeep&) = delete;

  bool Finished() const { return m_finished.load(); }
  // Waits for the end and gives what was done; for tests.
  CacheChange Wait();

 private:
  QString m_mapRoot;
  LayerTable m_layers;
  TileIndex* m_index;
  std::int64_t m_maxBytes;
  std::vector<LayerTileKey> m_kept;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{false};
  CacheChange m_change;  // written by the thread before m_finished
  std::thread m_thread;  // last: starts once the rest is made
};
