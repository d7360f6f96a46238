#pragma once

// What the suites of the area download build their runs from: the levels,
// a request of the standard map from a test server, and the order the walk
// takes its tiles in. Header only, so that only suites linking the caching
// floor need it.

#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "caching/DownloadThread.h"
#include "tiles/Levels.h"
#include "tiles/TileGeometry.h"

namespace support {

inline LevelFlags Levels(std::initializer_list<int> levels) {
  LevelFlags flags{};
  for (int level : levels) flags[LevelIndex(level)] = true;
  return flags;
}

// The standard map's tiles from https://hostAndPort/xyz/std/, trusted
// through caFile, into mapRoot; the listed tiles at zoom, and the levels.
inline DownloadRequest StandardMapRequest(const QString& hostAndPort, const QString& mapRoot, const QString& caFile,
                                          const QString& userAgent, int zoom,
                                          const std::vector<std::pair<int, int>>& tiles, const LevelFlags& levels) {
  DownloadRequest request;
  request.layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(hostAndPort), ".png", "/std"};
  request.mapRoot = mapRoot;
  request.httpOptions.userAgent = userAgent;
  request.httpOptions.caFile = caFile;
  request.httpOptions.connectTimeoutSeconds = 10;
  request.httpOptions.stallTimeoutSeconds = 30;
  request.zoom = zoom;
  for (const auto& [column, row] : tiles) request.tiles.push_back({zoom, column, row});
  request.levels = levels;
  return request;
}

// The request's tiles as the walk takes them, as "zoom/column/row": each
// listed tile, then the ticked levels under it, four children at a time.
inline QStringList WalkOf(const DownloadRequest& request) {
  QStringList walk;
  const int deepest = DeepestTicked(request.levels);
  const std::function<void(const TileKey&)> below = [&](const TileKey& tile) {
    if (tile.zoom >= deepest) return;
    const std::array<TileKey, 4> children = tile.Children();
    if (Ticked(request.levels, tile.zoom + 1))
      for (const TileKey& child : children) walk << child.Text();
    for (const TileKey& child : children) below(child);
  };
  for (const TileKey& tile : request.tiles) {
    walk << tile.Text();
    below(tile);
  }
  return walk;
}

}  // namespace support
