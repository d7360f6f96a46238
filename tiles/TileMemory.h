#pragma once

#include <QImage>
#include <QString>
#include <chrono>
#include <compare>
#include <list>
#include <map>
#include <optional>
#include <set>

#include "tiles/TileGeometry.h"
#include "tiles/TileStore.h"

// A tile of one layer of the table, by the layer's index.
struct LayerTileKey {
  int layer = 0;
  TileKey tile;

  friend bool operator==(const LayerTileKey&, const LayerTileKey&) = default;
  friend std::strong_ordering operator<=>(const LayerTileKey& a, const LayerTileKey& b) {
    if (auto c = a.layer <=> b.layer; c != 0) return c;
    if (auto c = a.tile.zoom <=> b.tile.zoom; c != 0) return c;
    if (auto c = a.tile.column <=> b.tile.column; c != 0) return c;
    return a.tile.row <=> b.tile.row;
  }
};

// The decoded pictures of recently shown tiles, least recently used first
// out once they pass their bound in bytes, and what became of tiles that
// brought no picture. A step composes from here without touching the disk.
// Main thread only.
class TileMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // What became of a tile that has no picture here.
  struct Outcome {
    TileResult result = TileResult::NotOnServer;
    QString problem;
  };

  explicit TileMemory(qint64 maxBytes) : m_maxBytes(maxBytes) {}

  // The picture, marked as just used; nullptr when none is kept.
  const QImage* Picture(const LayerTileKey& key);
  bool HasPicture(const LayerTileKey& key) const { return m_pictures.count(key) != 0; }
  // asStandIn: read from the cache only to stand in for another level's
  // tiles, so a view of its own level still looks it up (and asks after it
  // when stale) as it would any tile; a picture put otherwise clears that.
  void Put(const LayerTileKey& key, QImage picture, bool asStandIn = false);
  bool CameAsStandIn(const LayerTileKey& key) const;

  // A tile without a picture: one that is not on the server or could not be
  // had is asked again once `retryAfter` has passed; one that is in the cache
  // but is no picture (a layer shown by another) is known for good.
  void PutOutcome(const LayerTileKey& key, Outcome outcome, Clock::time_point now = Clock::now());
  std::optional<Outcome> OutcomeOf(const LayerTileKey& key, Clock::time_point now = Clock::now()) const;

  // A tile the cache did not hold when read as a stand-in: not read for
  // that again this run, until a picture of it is put or a fetch leaves its
  // file. Says nothing of the tile as its own level's view wants it.
  void PutNotCached(const LayerTileKey& key);
  bool NotCached(const LayerTileKey& key) const { return m_notCached.count(key) != 0; }

  // A stand-in drawn for a tile from another level's pictures, with a tag
  // for what it was made from; kept, a few screens' worth, until the tile's
  // own picture comes or it is made from something else.
  const QImage* StandIn(const LayerTileKey& key, int madeFrom) const;
  void PutStandIn(const LayerTileKey& key, int madeFrom, QImage picture);

  // Forgets the tile's picture and outcome, and that the cache lacked it, as
  // when its file changed under it; a stand-in stays until the new picture
  // comes. True when any of them was kept.
  bool Forget(const LayerTileKey& key);

  qint64 Bytes() const { return m_bytes; }

  static constexpr std::chrono::seconds RetryAfter{30};
  static constexpr size_t MaxStandIns = 96;
  static constexpr size_t MaxNotCached = 1 << 16;

 private:
  struct Entry {
    QImage picture;
    std::list<LayerTileKey>::iterator use;
    bool standIn = false;
  };
  struct Known {
    Outcome outcome;
    Clock::time_point at;
  };

  void Trim();

  qint64 m_maxBytes;
  qint64 m_bytes = 0;
  std::map<LayerTileKey, Entry> m_pictures;
  std::list<LayerTileKey> m_uses;  // least recently used first
  std::map<LayerTileKey, Known> m_outcomes;
  std::set<LayerTileKey> m_notCached;
  struct StandInEntry {
    int madeFrom;
    QImage picture;
  };
  std::map<LayerTileKey, StandInEntry> m_standIns;
  std::list<LayerTileKey> m_standInOrder;  // oldest first
};
