#include "main/Overlays.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace overlays {
namespace {

// The bar's places in view pixels.
constexpr int BarRight = 750;      // the right end; the ground scale is taken here
constexpr int BarTop = 16;         // the ends rise to here
constexpr int BarBottom = 25;      // the bar itself
constexpr int TickTop = 20;        // the ticks rise to here, as high as the scale point
constexpr int LabelLeft = 745;
constexpr int LabelTop = 6;
constexpr int LabelHeight = 10;

}  // namespace

void DrawEmptyCell(platform::Canvas& canvas, int width, int height) { DrawEmptyCellAt(canvas, 0, 0, width, height); }

void DrawEmptyCellAt(platform::Canvas& canvas, int left, int top, int width, int height) {
  const QRgb penColor = canvas.penColor;
  const QRgb brushColor = canvas.brushColor;
  const platform::BrushStyle brushStyle = canvas.brushStyle;
  const platform::PenMode penMode = canvas.penMode;
  canvas.penMode = platform::PenMode::Copy;
  canvas.penColor = EmptyCellFill;
  canvas.brushColor = EmptyCellFill;
  canvas.brushStyle = platform::BrushStyle::Solid;
  const int right = geometry::Wrap32(std::int64_t{left} + width);
  const int bottom = geometry::Wrap32(std::int64_t{top} + height);
  canvas.Rectangle(left, top, right, bottom);
  canvas.brushColor = EmptyCellHatch;
  canvas.brushStyle = platform::BrushStyle::BDiagonal;
  canvas.Rectangle(left, top, right, bottom);
  canvas.penColor = penColor;
  canvas.brushColor = brushColor;
  canvas.brushStyle = brushStyle;
  canvas.penMode = penMode;
}

void DrawScaleBar(platform::Canvas& canvas, const geometry::ViewState& view, double maxLatitude) {
  int pixelsPerKm = 0;
  geometry::GroundScaleAt(view, BarRight, TickTop, pixelsPerKm, maxLatitude);
  DrawScaleBarAt(canvas, view.zoom, pixelsPerKm, BarRight);
}

void DrawScaleBarAt(platform::Canvas& canvas, int zoom, int pixelsPerKm, int barRight) {
  canvas.penColor = qRgb(0, 0, 0);
  const int labelLeft = geometry::Wrap32(std::int64_t{barRight} - (BarRight - LabelLeft));
  const int left = geometry::Wrap32(barRight - std::int64_t{pixelsPerKm});
  canvas.MoveTo(barRight, BarTop);
  canvas.LineTo(barRight, BarBottom);
  canvas.LineTo(left, BarBottom);
  canvas.LineTo(left, BarTop);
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

void DrawTileRects(platform::Canvas& canvas, const navigation::MarkGrid& marks, int tileWidth, int tileHeight,
                   bool nextLevel) {
  const int tw = tileWidth;
  const int th = tileHeight;
  const QRgb penColor = canvas.penColor;
  const platform::BrushStyle brushStyle = canvas.brushStyle;
  canvas.penColor = qRgb(255, 0, 0);
  canvas.brushStyle = platform::BrushStyle::Clear;
  for (int i = 0; i <= 2; ++i) {
    for (int j = 0; j <= 2; ++j) {
      canvas.Rectangle(i * tw, j * th, (i + 1) * tw, (j + 1) * th);
      if (nextLevel) {
        const int w = tw / 2;
        const int h = th / 2;
        canvas.Rectangle(i * tw, j * th, i * tw + w, j * th + h);
        canvas.Rectangle(i * tw + w - 1, j * th + h - 1, (i + 1) * tw, (j + 1) * th);
      }
    }
  }
  const int n = navigation::CellsPerSide(nextLevel);
  const int cw = nextLevel ? tw / 2 : tw;
  const int ch = nextLevel ? th / 2 : th;
  canvas.brushStyle = platform::BrushStyle::BDiagonal;
  canvas.brushColor = qRgb(0, 0, 255);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      if (marks[a][b] != 0) canvas.Rectangle(a * cw, b * ch, (a + 1) * cw, (b + 1) * ch);
    }
  }
  canvas.brushColor = qRgb(255, 255, 255);
  canvas.penColor = penColor;
  canvas.brushStyle = brushStyle;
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
        canvas.Rectangle(x + half - 1, y + half - 1, x + ts, y + ts);
      }
    }
  }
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
