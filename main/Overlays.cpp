/*
 * Draws the view's overlays straight onto a platform canvas by setting its pen, brush and font
 * height and then issuing rectangles, lines and text. Those settings belong to the caller's
 * canvas, so what a routine saves before changing it is put back once its drawing is done. Nothing
 * is kept between calls. Positions are canvas pixels with y growing downwards.
 */
#include "main/Overlays.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace overlays {
namespace {

// The bar's heights in view pixels, and its label's place from its right end.
constexpr int BarTop = 16;         // the ends rise to here
constexpr int BarBottom = 25;      // the bar itself
constexpr int TickTop = ScaleBarProbeY;  // the ticks rise to here, as high as the scale point
constexpr int LabelFromRight = 5;
constexpr int LabelTop = 6;
// Top 6 plus height 10 gives 16, so the label ends at the height where the bar's ends begin.
constexpr int LabelHeight = 10;

}  // namespace

void DrawEmptyCellAt(platform::Canvas& canvas, int left, int top, int width, int height) {
  const QRgb penColor = canvas.penColor;
  const QRgb brushColor = canvas.brushColor;
  const platform::BrushStyle brushStyle = canvas.brushStyle;
  const platform::PenMode penMode = canvas.penMode;
  canvas.penMode = platform::PenMode::Copy;
  // The pen takes the fill's colour for both passes, so the cell shows no outline of its own
  // against a neighbouring empty cell.
  canvas.penColor = EmptyCellFill;
  canvas.brushColor = EmptyCellFill;
  canvas.brushStyle = platform::BrushStyle::Solid;
  // Summed in 64 bits and then wrapped, as adding two ints near the 32-bit limit would be
  // undefined.
  const int right = geometry::Wrap32(std::int64_t{left} + width);
  const int bottom = geometry::Wrap32(std::int64_t{top} + height);
  canvas.Rectangle(left, top, right, bottom);
  // The hatch must come second: the solid fill would cover it.
  canvas.brushColor = EmptyCellHatch;
  canvas.brushStyle = platform::BrushStyle::BDiagonal;
  canvas.Rectangle(left, top, right, bottom);
  canvas.penColor = penColor;
  canvas.brushColor = brushColor;
  canvas.brushStyle = brushStyle;
  canvas.penMode = penMode;
}

void DrawScaleBarAt(platform::Canvas& canvas, int zoom, int pixelsPerKm, int barRight) {
  canvas.penColor = qRgb(0, 0, 0);
  const int labelLeft = geometry::Wrap32(std::int64_t{barRight} - LabelFromRight);
  const int left = geometry::Wrap32(barRight - std::int64_t{pixelsPerKm});
  canvas.MoveTo(barRight, BarTop);
  canvas.LineTo(barRight, BarBottom);
  canvas.LineTo(left, BarBottom);
  canvas.LineTo(left, BarTop);
  // Ticks split the kilometre into 2^(zoom - 12) shares, so there is one tick fewer than shares.
  // At zoom 14 with 130 pixels per kilometre, n is 3 and the step 130 / 4 = 32: ticks stand 32, 64
  // and 96 pixels left of the right end, and the leftmost share takes the 2 pixels left over. At
  // zoom 12 or below there are none.
  const std::int64_t n =
      geometry::TruncToInt(std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(std::int64_t{zoom} - ScaleBarFromZoom, 0, 40)))) -
      std::int64_t{1};
  const std::int64_t step = pixelsPerKm / (n + 1);
  for (std::int64_t k = 1; k <= n; ++k) {
    const std::int64_t x = std::int64_t{barRight} - k * step;
    if (x < 0) break;  // the rest lies left of the surface
    canvas.MoveTo(static_cast<int>(x), TickTop);
    canvas.LineTo(static_cast<int>(x), BarBottom);
    if (step == 0) break;  // every further tick falls on the same pixels
  }
  const int fontHeight = canvas.FontHeight();
  canvas.SetFontHeight(LabelHeight);
  canvas.TextOut(labelLeft, LabelTop, QStringLiteral("1K"));
  canvas.SetFontHeight(fontHeight);
}

void DrawTileGrid(platform::Canvas& canvas, QPoint origin, int columns, int rows, int tileSize, bool nextLevel,
                  const std::vector<navigation::Cell>& cellsMarked) {
  const int ts = tileSize;
  const QRgb penColor = canvas.penColor;
  const platform::BrushStyle brushStyle = canvas.brushStyle;
  canvas.penColor = qRgb(255, 0, 0);
  canvas.brushStyle = platform::BrushStyle::Clear;
  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j < rows; ++j) {
      const int x = origin.x() + i * ts;
      const int y = origin.y() + j * ts;
      canvas.Rectangle(x, y, x + ts, y + ts);
      if (nextLevel) {
        const int half = ts / 2;
        canvas.Rectangle(x, y, x + half, y + half);
        // Two quarters on the diagonal are enough for the whole cross: this one's left and top
        // edges carry on the other's right and bottom edges. Hence the start one pixel back, at
        // 127 in a tile of 256.
        canvas.Rectangle(x + half - 1, y + half - 1, x + ts, y + ts);
      }
    }
  }
  // Marks count in quarter tiles while the next level shows: with tiles of 256, column 3 then
  // starts 384 pixels from the origin, otherwise 768.
  const int cell = nextLevel ? ts / 2 : ts;
  canvas.brushStyle = platform::BrushStyle::BDiagonal;
  canvas.brushColor = qRgb(0, 0, 255);
  for (const navigation::Cell& marked : cellsMarked) {
    const int x = origin.x() + marked.column * cell;
    const int y = origin.y() + marked.row * cell;
    canvas.Rectangle(x, y, x + cell, y + cell);
  }
  canvas.brushColor = qRgb(255, 255, 255);
  canvas.penColor = penColor;
  canvas.brushStyle = brushStyle;
}

}  // namespace overlays
