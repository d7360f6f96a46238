#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tiles/TileGeometry.h"

// What the index knows of a tile beyond its bytes. Times are seconds since
// the epoch.
struct TileRecord {
  QString etag;          // as the server sent it, quotes and all; empty: none
  QString lastModified;  // an HTTP date as sent; empty: none
  std::int64_t expires = 0;  // stale from then on
  std::int64_t fetched = 0;  // last fetched or revalidated
  std::int64_t shown = 0;    // last brought for a view; 0: never
  bool area = false;         // an area download stored it: kept by the size limit
};

// The index beside the tile tree: one SQLite file in the cache root,
// "tileindex.db", in WAL mode. The tile files stay the truth for the bytes:
// the index holds only what the files cannot (validators, expiry, use), so
// losing it loses only that. An index that cannot be read as one is put
// aside and made anew, said once through told, and so is anything but a
// plain file (a link, a folder, a device) in the place of the file or of its
// -wal, -shm or -journal, which is never followed; a tile without a row is
// judged by its file alone.
//
// The file is opened, checked and if need be made anew on the index's own
// thread, which may take seconds (a large file, another process holding it):
// the constructor returns at once. Writes are queued and written in batches
// on that thread too, never on the caller's; reads see what is queued as if
// it were written. Every member may be called from any thread; those that
// need the open's outcome (Usable, Find, ForEach, Flush) wait for it, so
// they are not for the window's thread, which never waits on the disk.
class TileIndex {
 public:
  using Told = std::function<void(const QString& message)>;

  // An index that cannot be opened or made at all (a read-only cache root)
  // is not Usable(): it finds nothing and keeps nothing, and what was queued
  // before the open failed is dropped; told says why, once. told is called
  // on the index's own thread, at most once, before the open counts as done
  // (so before Usable() returns), and must not call the index.
  TileIndex(const QString& mapRoot, Told told);
  ~TileIndex();  // waits for the open, then writes what is queued
  TileIndex(const TileIndex&) = delete;
  TileIndex& operator=(const TileIndex&) = delete;

  // Waits for the open.
  bool Usable() const;
  // Whether the open has ended, usable or not; never waits.
  bool HasOpened() const;
  // The index file's path; never waits.
  QString Path() const;

  // layer is the layer's cache folder ("std"). Waits for the open.
  std::optional<TileRecord> Find(const QString& layer, const TileKey& tile) const;
  // These four queue at once, also while the open is under way.
  // Fetched anew or revalidated: etag, lastModified, expires and fetched
  // replace what was there; shown is kept unless record's is later; area
  // stays set once set.
  void Stored(const QString& layer, const TileKey& tile, const TileRecord& record);
  // Brought for a view at when; a tile without a row stays without one.
  void Shown(const QString& layer, const TileKey& tile, std::int64_t when);
  // The tile's file is gone.
  void Removed(const QString& layer, const TileKey& tile);
  // Every row of a layer goes.
  void RemovedLayer(const QString& layer);
  // Rows met without their files, as a kill between a file and its row
  // leaves them: each goes, unless its tile was stored in this index's life
  // (its row is written before its file arrives).
  void Missing(const std::vector<std::pair<QString, TileKey>>& tiles);
  // On its way to a view: said before its file is looked at, so that the
  // size limit, which asks UnlessShownThisRun before it removes a file,
  // never takes a file a view is about to read. Kept in memory only, for
  // the index's life. It, and Shown and Stored, wait at most for the one
  // file the size limit may be removing.
  void Showing(const QString& layer, const TileKey& tile);

  // When this index was made, seconds since the epoch: the start of the
  // run it serves. Never waits.
  std::int64_t MadeAt() const;
  // Runs act, and returns true, unless the tile was brought or is on its way
  // to a view since the index was made (Showing, Shown or Stored with a
  // shown time from then on); no such call for the tile can come while act
  // runs. act may queue changes (Removed) but must not wait on the index.
  bool UnlessShownThisRun(const QString& layer, const TileKey& tile, const std::function<void()>& act);

  struct Row {
    QString layer;
    TileKey tile;
    TileRecord record;
  };
  // Every row, in no order, read from the file once what is queued is
  // written; visit returns false to stop.
  void ForEach(const std::function<bool(const Row&)>& visit) const;
  // Returns once everything queued before the call is in the file; while
  // another process holds the file's write lock, once that lets go.
  void Flush();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
