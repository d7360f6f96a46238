#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "tiles/TileGeometry.h"

// The small values of moving about the map and marking its cells, free of
// widgets. Integer steps wrap at 32 bits, as the settings file can bring any
// centre tile.
namespace navigation {

// A cell of the map, or a step of whole cells.
struct Cell {
  int column = 0;
  int row = 0;

  friend bool operator==(const Cell&, const Cell&) = default;
  // Column by column, each from the top: the order a request lists them in.
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// How far a number lies outside 0 .. side - 1: tiles or world pixels.
std::int64_t DistanceOutside(std::int64_t value, std::int64_t side);

// Whether a recentring step keeps the centre tile in the world, or at least
// takes it no further out (the settings file may have put it there). The
// keys go no further than the world; a right click still may.
bool KeepsToTheWorld(const TileKey& centre, const Cell& step);

// The marked cells as the tiles they stand for, in column order: the
// leftmost cell column from top to bottom first. Tiles of the next level
// while its cells are shown.
struct MarkedTiles {
  int zoom = 0;
  std::vector<TileKey> tiles;
};

}  // namespace navigation
