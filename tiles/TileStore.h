#pragma once

#include <QString>
#include <functional>

#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"

namespace platform {
class HttpClient;
}

// What making sure of a tile came to. Switches over it name every case, so
// that the compiler points at each one a new case must reach.
enum class TileResult : int {
  Cached = 0,       // a usable file was there; nothing was fetched
  Fetched = 1,      // no file was there; the tile was fetched and written
  Refetched = 2,    // a broken file was there; it was deleted, the tile fetched and written
  NotOnServer = 3,  // the server had no tile (refused or no answer at the HEAD step); nothing written
};

// The result with the tile's path in the cache, where its file is if it has one.
struct EnsuredTile {
  TileResult result = TileResult::Cached;
  QString path;
};

// A cached file of at least this many bytes is used unchanged for ever.
constexpr qint64 UsableTileBytes = 1000;

// <root><subDir>/<zoom>/<column>/<row><ext>, numbers in plain decimal.
QString TilePath(const QString& mapRoot, const TileLayer& layer, const TileKey& tile);
// <baseUrl><zoom>/<column>/<row><ext>.
QString TileUrl(const TileLayer& layer, const TileKey& tile);

// The tile cache on disk and the fetching of missing tiles. One store serves
// one thread; each thread that fetches has its own store and HTTP client.
class TileStore {
 public:
  // Called when a directory of the cache tree cannot be made; the sequence
  // goes on once it returns.
  using DirectoryFailure = std::function<void(const QString& message)>;

  TileStore(platform::HttpClient& http, DirectoryFailure onDirectoryFailure);

  // Makes the directories on the tile's way, keeps a usable file, and
  // fetches a missing or broken one. Throws ToolkitError for failures past
  // the HEAD step; a refused tile is no failure (TileResult::NotOnServer).
  EnsuredTile EnsureLayerTile(const QString& mapRoot, const TileLayer& layer, const TileKey& tile);

  // HEAD, then GET into a temporary file that replaces the tile's file only
  // after a complete answer. Returns false when the server has no tile.
  bool FetchLayerTile(const QString& path, const TileKey& tile, const TileLayer& layer);

 private:
  void MakeDirectory(const QString& path, const QString& failureMessage);

  platform::HttpClient& m_http;
  DirectoryFailure m_onDirectoryFailure;
};
