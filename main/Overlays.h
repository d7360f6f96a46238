#pragma once

#include <QPoint>
#include <vector>

#include "main/Navigation.h"
#include "platform/Canvas.h"
#include "tiles/TileGeometry.h"

// What the view draws over the map: the scale bar, the tile boundaries and
// the marked cells. Plain drawing on a canvas, so tests need no window.
namespace overlays {

// A cell with no tile: a light grey with a grey "/" hatch, which no layer's
// map looks like. Fills the canvas's top-left width x height pixels; pen and
// brush are as they were afterwards.
void DrawEmptyCell(platform::Canvas& canvas, int width, int height);
// The same at any place of the canvas; the hatch stays tied to the canvas's origin.
void DrawEmptyCellAt(platform::Canvas& canvas, int left, int top, int width, int height);
constexpr QRgb EmptyCellFill = 0xFFE4E4E4;
constexpr QRgb EmptyCellHatch = 0xFFA0A0A0;

// The bar is drawn from this zoom on.
constexpr int ScaleBarFromZoom = 12;

// The one-kilometre bar near the view's top right corner: its right end,
// where the ground scale is taken, its ticks (one per kilometre's share of
// the zoom's doubling above 12) and the label "1K" above it.
void DrawScaleBar(platform::Canvas& canvas, const geometry::ViewState& view, double maxLatitude);
// The same bar with its right end at barRight, for a ground scale of
// pixelsPerKm there.
void DrawScaleBarAt(platform::Canvas& canvas, int zoom, int pixelsPerKm, int barRight);
// Where the bar's scale is taken, relative to its right end: the height of the ticks.
constexpr int ScaleBarProbeY = 20;

// The boundaries of the 3 x 3 tiles, those of the next level's tiles while
// they are shown, and the marked cells hatched. The canvas's pen and brush
// are as they were afterwards.
void DrawTileRects(platform::Canvas& canvas, const navigation::MarkGrid& marks, int tileWidth, int tileHeight,
                   bool nextLevel);

// The tile boundaries of a block of whole tiles whose top-left tile lies at
// origin, columns x rows of them, with the next level's boundaries while they
// are shown, and the marked cells among cellsMarked (cells counted from
// origin, quarter tiles while the next level's cells are shown) hatched.
// The canvas's pen and brush are as they were afterwards.
void DrawTileGrid(platform::Canvas& canvas, QPoint origin, int columns, int rows, int tileSize, bool nextLevel,
                  const std::vector<navigation::Cell>& cellsMarked);

}  // namespace overlays
