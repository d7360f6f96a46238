#include "main/Navigation.h"

#include <algorithm>

#include "tiles/Levels.h"

namespace navigation {

using geometry::Wrap32;

std::optional<Cell> CellUnder(int x, int y, int tileWidth, int tileHeight, bool nextLevel) {
  const int k = nextLevel ? 2 : 1;
  const int n = CellsPerSide(nextLevel);
  const int cw = tileWidth / k;
  const int ch = tileHeight / k;
  if (cw <= 0 || ch <= 0) return std::nullopt;
  const int u = x / cw;
  if (u > n - 1 || u < 0) return std::nullopt;
  const int v = y / ch;
  if (v > n - 1 || v < 0) return std::nullopt;
  return Cell{u, v};
}

std::optional<Cell> RecentringStep(int x, int y, int tileWidth, int tileHeight) {
  if (tileWidth <= 0 || tileHeight <= 0) return std::nullopt;
  const int a = x / tileWidth;
  const int b = y / tileHeight;
  if (a < 0 || a > 2 || b < 0 || b > 2 || (a == 1 && b == 1)) return std::nullopt;
  return Cell{a - 1, b - 1};
}

TileKey Recentred(const TileKey& centre, const Cell& step) {
  return {centre.zoom, Wrap32(std::int64_t{centre.column} + step.column),
          Wrap32(std::int64_t{centre.row} + step.row)};
}

namespace {

// How many tiles a number lies outside 0 .. side - 1.
std::int64_t DistanceOutside(std::int64_t value, std::int64_t side) {
  if (value < 0) return -value;
  if (value >= side) return value - side + 1;
  return 0;
}

}  // namespace

bool KeepsToTheWorld(const TileKey& centre, const Cell& step) {
  // Tiles a side at the zoom; beyond 2^62 no 32-bit centre is outside anyway.
  const std::int64_t side = std::int64_t{1} << std::clamp(centre.zoom, 0, 62);
  const auto keeps = [side](std::int64_t from, int by) {
    return DistanceOutside(from + by, side) <= DistanceOutside(from, side);
  };
  return keeps(centre.column, step.column) && keeps(centre.row, step.row);
}

void ShiftMarks(MarkGrid& marks, const Cell& step, bool nextLevel) {
  const int k = nextLevel ? 2 : 1;
  const int n = CellsPerSide(nextLevel);
  std::uint8_t moved[6][6] = {};
  for (int u = 0; u < n; ++u) {
    for (int v = 0; v < n; ++v) {
      if (marks[u][v] == 0) continue;
      const int u2 = u - step.column * k;
      const int v2 = v - step.row * k;
      if (u2 >= 0 && u2 < n && v2 >= 0 && v2 < n) moved[u2][v2] = 1;
    }
  }
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) marks[u][v] = moved[u][v];
}

ZoomStep ZoomIn(const TileKey& centre) {
  if (centre.zoom >= HighestLevel) return {{HighestLevel, centre.column, centre.row}, false};
  return {{centre.zoom + 1, Wrap32(std::int64_t{centre.column} * 2), Wrap32(std::int64_t{centre.row} * 2)}, true};
}

ZoomStep ZoomOut(const TileKey& centre) {
  if (centre.zoom <= LowestLevel) return {{LowestLevel, centre.column, centre.row}, false};
  return {{centre.zoom - 1, centre.column / 2, centre.row / 2}, true};
}

std::optional<TileKey> ClampedToLayer(const TileKey& centre, int maxZoom) {
  if (maxZoom >= centre.zoom) return std::nullopt;
  const std::int64_t d = std::int64_t{centre.zoom} - maxZoom;
  return TileKey{maxZoom, geometry::DivideByPowerOfTwo(centre.column, d), geometry::DivideByPowerOfTwo(centre.row, d)};
}

MarkedTiles TilesOfMarks(const MarkGrid& marks, const TileKey& centre, bool nextLevel) {
  const int f = nextLevel ? 2 : 1;
  MarkedTiles marked;
  marked.zoom = nextLevel ? Wrap32(std::int64_t{centre.zoom} + 1) : centre.zoom;
  for (int i = 0; i < 3 * f; ++i) {
    for (int j = 0; j < 3 * f; ++j) {
      if (marks[i][j] == 0) continue;
      marked.tiles.push_back({marked.zoom, Wrap32(f * (std::int64_t{centre.column} - 1) + i),
                              Wrap32(f * (std::int64_t{centre.row} - 1) + j)});
    }
  }
  return marked;
}

}  // namespace navigation
