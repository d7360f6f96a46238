#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "tiles/TileGeometry.h"

// The steps of moving about the view and marking its cells, over the
// window's state but free of widgets. Integer steps wrap at 32 bits, as the
// settings file can bring any centre tile.
namespace navigation {

// The marks of the view's cells, [cell column][cell row]: 3 x 3 whole tiles,
// or 6 x 6 quarter tiles while the next level's cells are shown. Entries
// outside the cells in use are never read.
using MarkGrid = std::uint8_t[10][10];

constexpr int CellsPerSide(bool nextLevel) { return nextLevel ? 6 : 3; }

struct Cell {
  int column = 0;
  int row = 0;

  friend bool operator==(const Cell&, const Cell&) = default;
  // Column by column, each from the top: the order a request lists them in.
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// The cell under view pixel (x, y), by truncating division, as a click
// finds it; none beyond the cells.
std::optional<Cell> CellUnder(int x, int y, int tileWidth, int tileHeight, bool nextLevel);

// The step (-1..1 each way) to the border tile under view pixel (x, y) that
// a right-button release recentres on; none over the centre tile or beyond
// the 3 x 3 tiles.
std::optional<Cell> RecentringStep(int x, int y, int tileWidth, int tileHeight);

// The centre tile after one recentring step; also the tile of the view's
// cell (1 + step) as seen from the centre.
TileKey Recentred(const TileKey& centre, const Cell& step);

// Whether a recentring step keeps the centre tile in the world, or at least
// takes it no further out (the settings file may have put it there). The
// keys go no further than the world; a right click still may.
bool KeepsToTheWorld(const TileKey& centre, const Cell& step);

// Moves the marks with the map by one recentring step; those that leave the
// cells in use drop.
void ShiftMarks(MarkGrid& marks, const Cell& step, bool nextLevel);

// One zoom step of the centre tile. At or beyond the bound the zoom is held
// at the bound and nothing moves.
struct ZoomStep {
  TileKey centre;
  bool moved = false;
};
ZoomStep ZoomIn(const TileKey& centre);
ZoomStep ZoomOut(const TileKey& centre);

// The centre tile on a layer that serves up to maxZoom: above it the view
// climbs to maxZoom; otherwise none.
std::optional<TileKey> ClampedToLayer(const TileKey& centre, int maxZoom);

// The marked cells as the tiles they stand for, in column order: the
// leftmost cell column from top to bottom first. Tiles of the next level
// while its cells are shown.
struct MarkedTiles {
  int zoom = 0;
  std::vector<TileKey> tiles;
};
MarkedTiles TilesOfMarks(const MarkGrid& marks, const TileKey& centre, bool nextLevel);

}  // namespace navigation
