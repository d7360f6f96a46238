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
// map looks like, tied to the canvas's origin. Pen and brush are as they
// were afterwards.
void DrawEmptyCellAt(platform::Canvas& canvas, int left, int top, int width, int height);
constexpr QRgb EmptyCellFill = 0xFFE4E4E4;
constexpr QRgb EmptyCellHatch = 0xFFA0A0A0;

// The bar is drawn from this zoom on.
constexpr int ScaleBarFromZoom = 12;

// The one-kilometre bar near the view's top right corner, its right end at
// barRight, for a ground scale of pixelsPerKm there: its ticks (one per
// kilometre's share of the zoom's doubling above 12) and the label "1K"
// above it.
void DrawScaleBarAt(platform::Canvas& canvas, int zoom, int pixelsPerKm, int barRight);
// Where the bar's scale is taken, relative to its right end: the height of the ticks.
constexpr int ScaleBarProbeY = 20;

// The tile boundaries of a block of whole tiles whose top-left tile lies at
// origin, columns x rows of them, with the next level's boundaries while they
// are shown, and the marked cells among cellsMarked (cells counted from
// origin, quarter tiles while the next level's cells are shown) hatched.
// The canvas's pen and brush are as they were afterwards.
void DrawTileGrid(platform::Canvas& canvas, QPoint origin, int columns, int rows, int tileSize, bool nextLevel,
                  const std::vector<navigation::Cell>& cellsMarked);

}  // namespace overlays
