/*
 * Draws on small in-memory bitmaps and compares the pixels with sets worked out by hand, with a
 * formula, or with a copy taken before. A canvas draws into its bitmap's own image, so a test
 * draws through GetCanvas and reads the result through Image. Colours, brush, mode and pen
 * position stay set from one call to the next, so the tests that loop over cases make a new bitmap
 * each time round. Lines and outlines are drawn on white, where Drawn collects what was touched;
 * where old pixels matter, FillPattern supplies a background that differs from place to place.
 */
#include "platform/Canvas.h"

#include <QFontMetrics>
#include <QPoint>
#include <climits>
#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace {

using platform::Bitmap;
using platform::BrushStyle;
using platform::Canvas;
using platform::PenMode;

using PointSet = std::set<std::pair<int, int>>;

// The top byte is full alpha, as QImage::pixel returns it for an RGB32 image; without it no
// comparison would match.
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kBlue = 0xFF0000FF;

// Points whose colour is not white.
PointSet Drawn(const QImage& image) {
  PointSet points;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != kWhite) points.insert({x, y});
  return points;
}

// A different colour at every pixel, so any stray write shows.
void FillPattern(Bitmap& bitmap) {
  // 7 and 13 are odd, so red repeats only after 256 columns and green only after 256 rows: no two
  // pixels agree in an image smaller than that.
  QImage& image = bitmap.GetCanvas().Image();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x * y) % 256));
}

QImage Solid(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::green);
  return image;
}

TEST(CanvasTest, NewBitmapIsWhiteRgb32AndGrowsWithWhite) {
  Bitmap bitmap;
  bitmap.SetSize(4, 3);
  EXPECT_EQ(bitmap.Image().format(), QImage::Format_RGB32);
  EXPECT_TRUE(Drawn(bitmap.Image()).empty());
  bitmap.GetCanvas().Image().setPixel(1, 1, kRed);
  bitmap.SetSize(6, 5);
  EXPECT_EQ(Drawn(bitmap.Image()), (PointSet{{1, 1}}));  // old pixels kept, new ones white
}

struct LineCase {
  QPoint from, to;
  PointSet expected;
  const char* guards;
};

TEST(CanvasTest, LinesStopBeforeTheirEndPoint) {
  // A line has one pixel for each step along its longer axis, with the other axis rounded. From
  // {0,0} to {6,2}, y rises by 1/3: 0.33 gives 0 at x = 1, 0.67 gives 1 at x = 2, 1.67 gives 2 at
  // x = 5, and x = 6 is the excluded end.
  const LineCase cases[] = {
      {{1, 2}, {5, 2}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}, "horizontal, end excluded"},
      {{5, 2}, {1, 2}, {{5, 2}, {4, 2}, {3, 2}, {2, 2}}, "right to left, end excluded"},
      {{3, 1}, {3, 4}, {{3, 1}, {3, 2}, {3, 3}}, "vertical down"},
      {{3, 4}, {3, 1}, {{3, 4}, {3, 3}, {3, 2}}, "vertical up"},
      {{2, 2}, {2, 2}, {}, "zero length draws nothing"},
      {{0, 0}, {4, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, "45 degrees"},
      {{0, 0}, {6, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}}, "shallow: one pixel per column"},
      {{1, 0}, {3, 6}, {{1, 0}, {1, 1}, {2, 2}, {2, 3}, {2, 4}, {3, 5}}, "steep: one pixel per row"},
      {{-3, 2}, {3, 2}, {{0, 2}, {1, 2}, {2, 2}}, "starts left of the image"},
  };
  for (const LineCase& c : cases) {
    Bitmap bitmap;
    bitmap.SetSize(8, 8);
    Canvas& canvas = bitmap.GetCanvas();
    canvas.penColor = kRed;
    canvas.MoveTo(c.from.x(), c.from.y());
    canvas.LineTo(c.to.x(), c.to.y());
    EXPECT_EQ(Drawn(bitmap.Image()), c.expected) << c.guards;
  }
}

TEST(CanvasTest, LineToMovesThePen) {
  Bitmap bitmap;
  bitmap.SetSize(8, 8);
  Canvas& canvas = bitmap.GetCanvas();
  canvas.MoveTo(1, 1);
  canvas.LineTo(4, 1);
  canvas.LineTo(4, 3);  // starts where the first ended, so (4,1) is drawn now
  EXPECT_EQ(Drawn(bitmap.Image()), (PointSet{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 2}}));
}

// Expects l < r and t < b, since the loops do not run otherwise; the case with reversed corners
// therefore passes them here in order.
PointSet OutlineOf(int l, int t, int r, int b) {
  PointSet points;
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x)
      if (x == l || x == r - 1 || y == t || y == b - 1) points.insert({x, y});
  return points;
}

struct RectCase {
  int l, t, r, b;
  PointSet expected;
  const char* guards;
};

TEST(CanvasTest, RectangleOutlineCoversLeftToRightMinusOne) {
  // In the clipped case {-2,-2,3,3} the left and top edges lie at -2, outside the image, so just
  // column 2 and row 2 remain, and they meet at (2,2).
  const RectCase cases[] = {
      {1, 2, 6, 5, OutlineOf(1, 2, 6, 5), "outline on l..r-1, t..b-1"},
      {6, 5, 1, 2, OutlineOf(1, 2, 6, 5), "corners given in reverse"},
      {2, 2, 3, 6, OutlineOf(2, 2, 3, 6), "one pixel wide"},
      {2, 2, 6, 3, OutlineOf(2, 2, 6, 3), "one pixel high"},
      {2, 2, 2, 6, {}, "zero width draws nothing"},
      {-2, -2, 3, 3, {{2, 0}, {2, 1}, {2, 2}, {0, 2}, {1, 2}}, "clipped at the top-left"},
  };
  for (const RectCase& c : cases) {
    Bitmap bitmap;
    bitmap.SetSize(8, 8);
    Canvas& canvas = bitmap.GetCanvas();
    canvas.penColor = kRed;
    canvas.brushStyle = BrushStyle::Clear;
    canvas.Rectangle(c.l, c.t, c.r, c.b);
    EXPECT_EQ(Drawn(bitmap.Image()), c.expected) << c.guards;
    for (const auto& [x, y] : c.expected) EXPECT_EQ(bitmap.Image().pixel(x, y), kRed) << c.guards;
  }
}

// Fills: inside is l+1..r-2 by t+1..b-2, the brush decides what lands there.
TEST(CanvasTest, BrushFillsTheInside) {
  const int l = -3, t = 2, r = 15, b = 12;  // reaches past the left edge: hatch stays tied to the image origin
  for (BrushStyle style : {BrushStyle::Solid, BrushStyle::Clear, BrushStyle::BDiagonal}) {
    Bitmap bitmap;
    bitmap.SetSize(20, 14);
    FillPattern(bitmap);
    const QImage before = bitmap.Image().copy();
    Canvas& canvas = bitmap.GetCanvas();
    canvas.penColor = kRed;
    canvas.brushColor = kBlue;
    canvas.brushStyle = style;
    canvas.Rectangle(l, t, r, b);
    for (int y = 0; y < 14; ++y) {
      for (int x = 0; x < 20; ++x) {
        const bool inRect = x >= l && x < r && y >= t && y < b;
        const bool outline = inRect && (x == l || x == r - 1 || y == t || y == b - 1);
        // What neither pen nor brush touches keeps its old pixel: outside the rectangle, the
        // inside under Clear, and the gaps between hatch lines. The hatch falls where x + y leaves
        // 7 on division by 8, counted from the image's corner: in row 3 that is x = 4 and x = 12,
        // wherever the rectangle starts.
        QRgb expected = before.pixel(x, y);
        if (outline) {
          expected = kRed;
        } else if (inRect && style == BrushStyle::Solid) {
          expected = kBlue;
        } else if (inRect && style == BrushStyle::BDiagonal && (x + y) % 8 == 7) {
          expected = kBlue;
        }
        ASSERT_EQ(bitmap.Image().pixel(x, y), expected) << "style " << int(style) << " at " << x << "," << y;
      }
    }
  }
}

// NotXor writes ~(old ^ pen), and doing so twice gives old back: red 0x15 at (3,4) with pen red
// 0x12 becomes 0xF8, then 0x15 again. For this, both passes must touch the same pixels, hatch
// lines included.
TEST(CanvasTest, NotXorTwiceRestoresEveryPixel) {
  for (BrushStyle style : {BrushStyle::Solid, BrushStyle::Clear, BrushStyle::BDiagonal}) {
    Bitmap bitmap;
    bitmap.SetSize(32, 24);
    FillPattern(bitmap);
    const QImage before = bitmap.Image().copy();
    Canvas& canvas = bitmap.GetCanvas();
    canvas.penColor = qRgb(0x12, 0x34, 0x56);
    canvas.brushColor = qRgb(0x65, 0x43, 0x21);
    canvas.brushStyle = style;
    canvas.penMode = PenMode::NotXor;
    // The pixel checked next is a corner, where two edges meet: drawn once per edge, it would be
    // turned back within one rectangle and look untouched.
    canvas.Rectangle(3, 4, 20, 18);
    // The band really was drawn: an outline pixel is ~(old ^ pen), opaque.
    EXPECT_EQ(bitmap.Image().pixel(3, 4), 0xFF000000u | (~(before.pixel(3, 4) ^ canvas.penColor) & 0xFFFFFFu));
    canvas.Rectangle(20, 18, 3, 4);  // the rubber band is drawn again, corners in any order
    EXPECT_EQ(bitmap.Image(), before) << "style " << int(style);
  }
}

TEST(CanvasTest, NotXorWhiteFillLeavesPixels) {
  Bitmap bitmap;
  bitmap.SetSize(10, 10);
  FillPattern(bitmap);
  const QImage before = bitmap.Image().copy();
  Canvas& canvas = bitmap.GetCanvas();
  canvas.penMode = PenMode::NotXor;
  // White is all ones, so ~(old ^ white) is old again, for the outline as for the fill.
  canvas.penColor = kWhite;
  canvas.brushColor = kWhite;
  canvas.Rectangle(0, 0, 10, 10);
  EXPECT_EQ(bitmap.Image(), before);
}

TEST(CanvasTest, PixelIsBlueGreenRed) {
  Bitmap bitmap;
  bitmap.SetSize(3, 2);
  bitmap.GetCanvas().Image().setPixel(2, 1, qRgb(0x11, 0x22, 0x33));
  const Canvas& canvas = bitmap.GetCanvas();
  // Red sits in the lowest byte here, the reverse of QRgb, and the top byte is 0 rather than
  // alpha.
  EXPECT_EQ(canvas.Pixel(2, 1), 0x00332211u);
  EXPECT_EQ(canvas.Pixel(0, 0), 0x00FFFFFFu);
  for (QPoint outside : {QPoint(-1, 0), QPoint(3, 0), QPoint(0, 2), QPoint(INT_MIN, INT_MAX)})
    EXPECT_FALSE(canvas.Pixel(outside.x(), outside.y()).has_value()) << outside.x() << "," << outside.y();
}

// Nothing may overflow or loop over the whole int range; the drawn part
// must still be right where the shape crosses the image.
TEST(CanvasTest, ExtremeCoordinatesClip) {
  Bitmap bitmap;
  bitmap.SetSize(16, 12);
  Canvas& canvas = bitmap.GetCanvas();
  canvas.penColor = kRed;
  canvas.brushColor = kBlue;
  canvas.MoveTo(INT_MIN, 5);
  // The distance from INT_MIN to INT_MAX does not fit an int, and walking it pixel by pixel would
  // take about 2^32 steps, so the line has to be clipped with wider arithmetic first.
  canvas.LineTo(INT_MAX, 5);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(bitmap.Image().pixel(x, 5), kRed) << x;
  canvas.MoveTo(3, INT_MAX);
  canvas.LineTo(3, INT_MIN);
  for (int y = 0; y < 12; ++y) EXPECT_EQ(bitmap.Image().pixel(3, y), kRed) << y;
  canvas.MoveTo(INT_MIN, INT_MIN);
  canvas.LineTo(INT_MAX, INT_MAX);
  EXPECT_EQ(bitmap.Image().pixel(7, 7), kRed);  // the diagonal crosses the image
  // This one runs along x + y = -1 and passes just outside the corner at (0,0); it has to return,
  // and no pixel is checked for it.
  canvas.MoveTo(INT_MAX, INT_MIN);
  canvas.LineTo(INT_MIN, INT_MAX);

  // The brush style is still the default, which has to fill solid to cover the red lines as well.
  canvas.Rectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX);  // outline far outside, inside covers everything
  EXPECT_EQ(Drawn(bitmap.Image()).size(), 16u * 12u);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(bitmap.Image().pixel(x, y), kBlue);

  canvas.brushStyle = BrushStyle::BDiagonal;
  canvas.Rectangle(INT_MAX, INT_MAX, INT_MIN, INT_MIN);
  canvas.Rectangle(INT_MAX - 1, 0, INT_MAX, 5);
  canvas.Rectangle(INT_MIN, 0, INT_MIN + 1, 5);
  const QImage before = bitmap.Image().copy();
  canvas.TextOut(INT_MAX, INT_MAX, "1K");
  canvas.TextOut(INT_MIN, INT_MIN, "1K");
  canvas.TextOut(INT_MAX, 0, "1K");
  // A new bitmap is white, so a pixel of it that strayed onto the blue would show.
  Bitmap other;
  other.SetSize(5, 5);
  canvas.CopyRect({INT_MIN, INT_MIN, INT_MAX, INT_MAX}, other.GetCanvas(), {INT_MAX, INT_MAX, INT_MIN, INT_MIN});
  canvas.CopyRect({INT_MAX, INT_MAX, INT_MIN, INT_MIN}, other.GetCanvas(), {INT_MIN, INT_MIN, INT_MAX, INT_MAX});
  canvas.CopyRect({INT_MAX - 2, 0, INT_MAX, 2}, other.GetCanvas(), {0, 0, 2, 2});
  canvas.Draw(INT_MAX, INT_MAX, other.Image());
  canvas.Draw(INT_MIN, INT_MIN, other.Image());
  EXPECT_EQ(bitmap.Image(), before);

  // Offsets near 2^31 on both sides still meet at the image's corner.
  canvas.CopyRect({INT_MIN, INT_MIN, INT_MAX, INT_MAX}, other.GetCanvas(), {INT_MIN, INT_MIN, INT_MAX, INT_MAX});
  // Equal rectangles mean an offset of 0, so the 5 x 5 source lands on (0,0) to (4,4), and (5,5)
  // is the first pixel on the diagonal left blue.
  EXPECT_EQ(bitmap.Image().pixel(4, 4), kWhite);
  EXPECT_EQ(bitmap.Image().pixel(5, 5), kBlue);
}

TEST(CanvasTest, EmptyImageTakesEveryOperation) {
  Bitmap bitmap;  // 0 x 0
  Canvas& canvas = bitmap.GetCanvas();
  canvas.LineTo(5, 5);
  canvas.Rectangle(0, 0, 5, 5);
  canvas.TextOut(0, 0, "x");
  canvas.CopyRect({0, 0, 5, 5}, canvas, {0, 0, 5, 5});
  canvas.Draw(0, 0, Solid(2, 2));
  EXPECT_FALSE(canvas.Pixel(0, 0).has_value());
}

TEST(CanvasTest, CopyRectCopiesTheOverlapClippedOnBothSides) {
  Bitmap source;
  source.SetSize(6, 6);
  FillPattern(source);
  struct Copy {
    // These are left, top, right, bottom with the last two excluded, while the QRect below is x,
    // y, width, height: {2,3,5,5} and {2,3,3,2} name the same block.
    platform::Rect dest, src;
    QPoint offset;  // source point = dest point + offset
    QRect copied;   // dest pixels that must change
    const char* guards;
  };
  // With the destination partly outside, the offset {2,1} still holds: destination (0,0) reads
  // source (2,1), not (0,0). With the source partly outside, columns 4 and 5 are what a source 6
  // wide has of 4 to 7, so 2 x 2 pixels are copied.
  const Copy cases[] = {
      {{2, 3, 5, 5}, {1, 1, 4, 3}, {-1, -2}, {2, 3, 3, 2}, "plain copy of a 3x2 block"},
      {{-2, -1, 2, 2}, {0, 0, 4, 3}, {2, 1}, {0, 0, 2, 2}, "destination partly outside"},
      {{0, 0, 4, 4}, {4, 4, 8, 8}, {4, 4}, {0, 0, 2, 2}, "source partly outside"},
      {{1, 1, 9, 9}, {0, 0, 3, 2}, {-1, -1}, {1, 1, 3, 2}, "sizes differ: the overlap is copied"},
  };
  for (const Copy& c : cases) {
    Bitmap dest;
    dest.SetSize(8, 8);
    dest.GetCanvas().CopyRect(c.dest, source.GetCanvas(), c.src);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const QRgb expected = c.copied.contains(x, y) ? source.Image().pixel(x + c.offset.x(), y + c.offset.y()) : kWhite;
        ASSERT_EQ(dest.Image().pixel(x, y), expected) << c.guards << " at " << x << "," << y;
      }
  }
}

TEST(CanvasTest, CopyRectWithinOneImageReadsTheOldPixels) {
  Bitmap bitmap;
  bitmap.SetSize(8, 8);
  FillPattern(bitmap);
  const QImage before = bitmap.Image().copy();
  // Pixel (2,2) must get the old (1,1). A plain loop from the top left would already have
  // overwritten that with the old (0,0) and would smear one pixel down the diagonal.
  bitmap.GetCanvas().CopyRect({1, 1, 8, 8}, bitmap.GetCanvas(), {0, 0, 7, 7});  // overlapping shift
  for (int y = 1; y < 8; ++y)
    for (int x = 1; x < 8; ++x) ASSERT_EQ(bitmap.Image().pixel(x, y), before.pixel(x - 1, y - 1));
}

TEST(CanvasTest, DrawCompositesOverTheOldPixels) {
  Bitmap bitmap;
  bitmap.SetSize(8, 8);
  FillPattern(bitmap);
  const QImage before = bitmap.Image().copy();

  QImage opaque(3, 3, QImage::Format_RGB32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) opaque.setPixel(x, y, qRgb(10 * x + 1, 20 * y + 3, 77));
  // The 3 x 3 image covers x from -1 to 1 and y from 6 to 8, so destination (0,6) shows its pixel
  // (1,0).
  bitmap.GetCanvas().Draw(-1, 6, opaque);  // clipped on the left and bottom
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool covered = x <= 1 && y >= 6;
      ASSERT_EQ(bitmap.Image().pixel(x, y), covered ? opaque.pixel(x + 1, y - 6) : before.pixel(x, y)) << x << "," << y;
    }

  QImage holes(2, 1, QImage::Format_ARGB32);
  holes.setPixel(0, 0, qRgba(200, 100, 50, 255));
  holes.setPixel(1, 0, qRgba(0, 0, 0, 0));
  bitmap.GetCanvas().Draw(4, 2, holes);
  EXPECT_EQ(bitmap.Image().pixel(4, 2), qRgb(200, 100, 50));
  EXPECT_EQ(bitmap.Image().pixel(5, 2), before.pixel(5, 2));  // transparent: the old pixel stays
}

TEST(CanvasTest, TextSitsOnItsBrushBox) {
  for (BrushStyle style : {BrushStyle::Solid, BrushStyle::Clear}) {
    Bitmap bitmap;
    bitmap.SetSize(60, 40);
    Canvas& canvas = bitmap.GetCanvas();
    canvas.brushColor = kBlue;
    canvas.brushStyle = style;
    canvas.fontColor = kRed;
    canvas.SetFontHeight(10);
    EXPECT_EQ(canvas.FontHeight(), 10);
    canvas.TextOut(20, 6, "1K");
    // Measured with the canvas's own font and image, so that the width follows the same resolution
    // as the drawing.
    const QFontMetrics metrics(canvas.font, &canvas.Image());
    // The font height is the cell height: the box is exactly that tall.
    const QRect box(20, 6, metrics.horizontalAdvance("1K"), canvas.FontHeight());
    int blue = 0;
    const PointSet drawn = Drawn(bitmap.Image());
    EXPECT_FALSE(drawn.empty());
    for (const auto& [x, y] : drawn) {
      EXPECT_TRUE(box.contains(x, y)) << "outside the text box at " << x << "," << y;
      if (bitmap.Image().pixel(x, y) == kBlue) ++blue;
    }
    // Smoothed glyph edges can mix red with the box and then do not count as blue, hence a
    // majority and not an exact number.
    if (style == BrushStyle::Solid)
      EXPECT_GT(blue, static_cast<int>(drawn.size()) / 2);  // the box is the brush colour under the glyphs
    else
      EXPECT_EQ(blue, 0);
  }
}

TEST(CanvasTest, OnChangeRunsAfterEachDrawing) {
  Bitmap bitmap;
  bitmap.SetSize(8, 8);
  Canvas& canvas = bitmap.GetCanvas();
  int calls = 0;
  canvas.SetOnChange([&] { ++calls; });
  canvas.MoveTo(1, 1);
  EXPECT_EQ(calls, 0);
  canvas.LineTo(3, 3);
  canvas.Rectangle(0, 0, 4, 4);
  canvas.TextOut(0, 0, "a");
  canvas.CopyRect({0, 0, 2, 2}, canvas, {2, 2, 4, 4});
  canvas.Draw(0, 0, Solid(2, 2));
  // Five drawings give five calls, also where source and target are the same canvas; moving the
  // pen changes no pixel and reports nothing.
  EXPECT_EQ(calls, 5);
}

}  // namespace
