#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <set>

#include "tiles/Freshness.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileIndex.h"
#include "tiles/TileLayer.h"
#include "tiles/FetchEngine.h"

// What making sure of a tile came to. Switches over it name every case, so
// that the compiler points at each one a new case must reach.
// Those HasFile does not name leave no file at the tile's path, unless the
// file was only revalidated (EnsuredTile::revalidated).
enum class TileResult : int {
  Cached = 0,       // a usable file was there; nothing was fetched
  Fetched = 1,      // no file was there; the tile was fetched and written
  Refetched = 2,    // a broken file was there; it was deleted, the tile fetched and written
  NotOnServer = 3,  // the server answered the HEAD without the tile (404 and the like)
  NoAnswer = 4,     // the host did not answer the HEAD at all: name, connection, TLS or a time limit
  Untrusted = 5,    // the host's certificate did not verify
  Rejected = 6,     // what the server sent is no picture of the layer's kind; nothing kept
  Stopped = 7,      // the fetch engine's stop check ended the fetch; nothing kept
  Failed = 8,       // a failure past the HEAD (the GET, the disk): problem says which
  NotKept = 9,      // not in the cache, which cannot be written to; nothing was fetched
  NotModified = 10, // a stale file was revalidated: the server has it unchanged
  Updated = 11,     // a stale file was revalidated: the server's new picture replaced it
};

// Whether a result leaves a file at the tile's path.
constexpr bool HasFile(TileResult result) {
  return result == TileResult::Cached || result == TileResult::Fetched || result == TileResult::Refetched ||
         result == TileResult::NotModified || result == TileResult::Updated;
}

// The result with the tile's path in the cache, where its file is if it has
// one, and for every failure, what happened.
struct EnsuredTile {
  TileResult result = TileResult::Cached;
  QString path;
  QString problem;  // NoAnswer, Untrusted, Rejected, Failed: what happened, naming the address or file
  platform::Failure failure = {};  // the same: its kind and what it names; problem is its text
  // A stale file was asked after: whatever came of it, the file stays as it
  // was unless the result is Updated.
  bool revalidated = false;
};

// What a conditional GET of a cached tile sends.
struct Validators {
  QString etag;             // If-None-Match
  QString ifModifiedSince;  // an HTTP date: its Last-Modified, or the file's time
};

// One tile of one layer, as a batch asks for it.
struct LayerTile {
  TileLayer layer;
  TileKey tile;
};

// A cached file of at least this many bytes is used; once stale, it is
// used still and asked after.
constexpr qint64 UsableTileBytes = 1000;

// The first bytes every tile of a layer with this file extension starts
// with; empty for layers whose tiles are no pictures, which are kept as they
// come.
QByteArray TilePictureSignature(const QString& fileExt);

// What a fetch came to, as a tile's result; a file written over a broken one is Refetched.
TileResult TileResultOf(FetchEngine::Outcome outcome, bool hadFile);

// <root><subDir>/<zoom>/<column>/<row><ext>, numbers in plain decimal.
QString TilePath(const QString& mapRoot, const TileLayer& layer, const TileKey& tile);
// <baseUrl><zoom>/<column>/<row><ext>.
QString TileUrl(const TileLayer& layer, const TileKey& tile);

// The tile cache on disk and the fetching of missing tiles. One store serves
// one thread; each thread that fetches has its own store and fetch engine.
class TileStore {
 public:
  // Called when a directory of the cache tree cannot be made; the sequence
  // goes on once it returns.
  using DirectoryFailure = std::function<void(const QString& message)>;

  TileStore(FetchEngine& engine, DirectoryFailure onDirectoryFailure);

  // Makes the directories on the tile's way, keeps a usable file, and
  // fetches a missing or broken one: HEAD, then GET into a temporary file
  // that replaces the tile's file only after a complete answer. Every
  // outcome is a result, a failure too (Failed, with its problem); nothing
  // is thrown for a tile. A batch of one.
  EnsuredTile EnsureLayerTile(const QString& mapRoot, const TileLayer& layer, const TileKey& tile);

  // The same for many tiles at once: every one not usable in the cache is
  // fetched, as many at a time as the engine's caps allow. Results in the
  // order asked; a tile asked twice is fetched once. arrived hears of each
  // fetched tile as its fetch ends, with how many of all have ended; idle
  // runs while the network works.
  using Arrived = std::function<void(size_t index, const EnsuredTile& tile, int done, int total)>;
  std::vector<EnsuredTile> EnsureLayerTiles(const QString& mapRoot, const std::vector<LayerTile>& tiles,
                                            const Arrived& arrived = {}, const std::function<void()>& idle = {});

  // One tile of many on their way at once, the engine driven by the caller
  // (a sliding window over a walk): BeginTile judges the tile as
  // EnsureLayerTiles does; one to fetch comes back with the job to give the
  // engine, and SettleTile makes the engine's result the tile's.
  struct Begun {
    EnsuredTile ensured;  // the tile's result, unless there is a job
    std::optional<FetchEngine::Job> job;
    bool hadFile = false;  // a broken file was removed
  };
  Begun BeginTile(const QString& mapRoot, const LayerTile& tile);
  EnsuredTile SettleTile(const LayerTile& tile, const Begun& begun, const FetchEngine::Result& fetched);

  // Looks a tile up in the cache: makes the directories on its way and
  // judges its file, as EnsureLayerTile does before it fetches. mustFetch
  // when the tile is to be fetched; hadFile when a broken file was removed.
  // stale when the file is usable and past its expiry; validators then hold
  // what a conditional GET sends. With waitForIndex false, an index still
  // opening is not waited for: the file is then unjudged, taken as fresh.
  // The tile is for a view: the index hears of it first (Showing), so that
  // the size limit leaves its file for the rest of the run.
  struct Lookup {
    EnsuredTile ensured;
    bool mustFetch = false;
    bool hadFile = false;
    bool stale = false;
    bool unjudged = false;
    Validators validators;
  };
  Lookup LookUp(const QString& mapRoot, const TileLayer& layer, const TileKey& tile, bool waitForIndex = true);

  // A cache that cannot be written to is only read: a tile not usable in it
  // is NotKept, and nothing is made, removed or fetched.
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

  // Starts a round of fetches, such as one redraw: within a round a host that
  // has not answered at all is not asked again, and its tiles come back as
  // it did; and each directory failure is reported once. The first round
  // starts with the store.
  void StartRound();

  // The index the store keeps each tile's validators and expiry in, and the
  // bounds of a tile's freshness; without one every usable file is fresh.
  void SetIndex(TileIndex* index, FreshnessBounds bounds) {
    m_index = index;
    m_bounds = bounds;
  }
  // A batch asks after its stale tiles (one conditional GET each) and, with
  // area, marks every tile it leaves in the cache as an area download's.
  void SetRevalidate(bool revalidate, bool area) {
    m_revalidate = revalidate;
    m_area = area;
  }
  // What a fetch's answer says of the tile, for the index.
  // shown: when it was brought for a view, 0 for never.
  void Record(const TileLayer& layer, const TileKey& tile, const FetchEngine::Result& result, bool area,
              std::int64_t shown);
  // How fresh a usable file is, by its row or, without one, by its time.
  bool Stale(const TileLayer& layer, const TileKey& tile, std::int64_t fileTime, Validators& validators) const;

 private:
  // Whether the directory is there once this returns; error: mkdir's errno.
  static bool MakeDirectory(const QByteArray& path, int& error);
  // Makes the directories on the tile's way and judges its file: true when
  // it must be fetched; hadFile then says whether a broken one was removed.
  bool Prepare(const QString& mapRoot, const TileLayer& layer, const TileKey& tile, EnsuredTile& ensured,
               bool& hadFile, std::int64_t& fileTime);
  void MarkArea(const TileLayer& layer, const TileKey& tile, std::int64_t fileTime);

  FetchEngine& m_engine;
  DirectoryFailure m_onDirectoryFailure;
  std::set<QString> m_reported;  // directory failures reported this round
  bool m_readOnly = false;
  TileIndex* m_index = nullptr;
  FreshnessBounds m_bounds;
  bool m_revalidate = false;
  bool m_area = false;
};
