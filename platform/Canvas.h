#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

enum class PenMode { Copy, NotXor };
enum class BrushStyle { Solid, Clear, BDiagonal };

// A rectangle as left, top, right, bottom, right and bottom exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Drawing on a 32-bit image with classic raster conventions, which differ
// from QPainter's: a line stops before its end point; a rectangle's outline
// covers left..right-1 and top..bottom-1 and its inside takes the brush; in
// NotXor mode every pixel drawn (outline and fill alike) becomes
// ~(old ^ colour). Everything is clipped to the image; nothing outside it is
// read or written.
class Canvas {
 public:
  explicit Canvas(QImage* target);

  // Called after every drawing operation, so a widget can repaint.
  void SetOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

  QImage& Image() { return *m_target; }
  const QImage& Image() const { return *m_target; }

  QRgb penColor = qRgb(0, 0, 0);
  PenMode penMode = PenMode::Copy;
  QRgb brushColor = qRgb(255, 255, 255);
  BrushStyle brushStyle = BrushStyle::Solid;
  QRgb fontColor = qRgb(0, 0, 0);
  QFont font;  // its pixel size is the font height

  int FontHeight() const;
  void SetFontHeight(int pixels);

  void MoveTo(int x, int y);
  void LineTo(int x, int y);
  void Rectangle(int left, int top, int right, int bottom);
  // Text with its top-left corner at (x, y), on a box of the brush colour
  // unless the brush is clear.
  void TextOut(int x, int y, const QString& text);
  // Copies src's rectangle into dest's rectangle of this canvas (same sizes;
  // no scaling is needed by the program).
  void CopyRect(const Rect& dest, const Canvas& src, const Rect& srcRect);
  // Draws a picture at its own size with its top-left corner at (x, y);
  // transparent parts of the picture leave the pixels beneath.
  void Draw(int x, int y, const QImage& picture);

  // The pixel as 0x00BBGGRR; nothing for a point outside the image.
  std::optional<std::uint32_t> Pixel(int x, int y) const;

  // Tells the widget to repaint after drawing on Image() directly.
  void Changed();

 private:
  void Plot(int x, int y, QRgb colour);

  QImage* m_target;
  int m_penX = 0;
  int m_penY = 0;
  std::function<void()> m_onChange;
};

// An off-screen bitmap with its canvas.
class Bitmap {
 public:
  Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  void SetSize(int width, int height);  // new pixels are white
  int Width() const { return m_image.width(); }
  int Height() const { return m_image.height(); }
  Canvas& GetCanvas() { return m_canvas; }
  const Canvas& GetCanvas() const { return m_canvas; }
  const QImage& Image() const { return m_image; }

 private:
  QImage m_image;
  Canvas m_canvas;
};

}  // namespace platform
