#include "platform/Canvas.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <cstring>

// Lines and rectangles are set pixel by pixel rather than through QPainter,
// whose antialiasing and end-point rules differ from the classic ones this
// program's overlays are laid out for. All coordinate arithmetic is 64-bit so
// that any int input clips instead of overflowing.

namespace platform {
namespace {

using i64 = long long;

// Pixels are written as 32-bit words; any other format is converted once.
void MakeWritable(QImage& image) {
  if (image.isNull() || image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32)
    return;
  image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

QRgb Combine(QRgb old, QRgb colour, PenMode mode) {
  const QRgb rgb = mode == PenMode::NotXor ? ~(old ^ colour) : colour;
  return 0xFF000000u | (rgb & 0x00FFFFFFu);
}

// The half-open range [lo, hi) cut to [0, size).
struct Span {
  i64 lo;
  i64 hi;
  bool empty() const { return lo >= hi; }
};

Span Clip(i64 lo, i64 hi, i64 size) { return {std::max<i64>(lo, 0), std::min<i64>(hi, size)}; }

void FillRow(QImage& image, i64 y, i64 x0, i64 x1, QRgb colour, PenMode mode) {
  if (y < 0 || y >= image.height()) return;
  const Span xs = Clip(x0, x1, image.width());
  if (xs.empty()) return;
  auto* row = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
  for (i64 x = xs.lo; x < xs.hi; ++x) row[x] = Combine(row[x], colour, mode);
}

void FillColumn(QImage& image, i64 x, i64 y0, i64 y1, QRgb colour, PenMode mode) {
  if (x < 0 || x >= image.width()) return;
  const Span ys = Clip(y0, y1, image.height());
  for (i64 y = ys.lo; y < ys.hi; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
    row[x] = Combine(row[x], colour, mode);
  }
}

// Steps i in [0, n) for which start + step * i lies in [0, size).
Span StepsInside(i64 start, int step, i64 n, i64 size) {
  if (step > 0) return {std::max<i64>(0, -start), std::min<i64>(n, size - start)};
  return {std::max<i64>(0, start - size + 1), std::min<i64>(n, start + 1)};
}

// round(i * minor / major), ties up, without overflow: both are below 2^32.
i64 MinorOffset(i64 i, i64 minor, i64 major) {
  const unsigned long long product = static_cast<unsigned long long>(i) * static_cast<unsigned long long>(minor);
  const unsigned long long m = static_cast<unsigned long long>(major);
  return static_cast<i64>(product / m + (2 * (product % m) >= m ? 1 : 0));
}

}  // namespace

Canvas::Canvas(QImage* target) : m_target(target) {}

int Canvas::FontHeight() const {
  return font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
}

void Canvas::SetFontHeight(int pixels) {
  // A negative height is the classic way to ask for the character height;
  // Qt's pixel size is the nearest thing to either.
  if (pixels == 0 || pixels == INT_MIN) return;
  font.setPixelSize(pixels < 0 ? -pixels : pixels);
}

void Canvas::MoveTo(int x, int y) {
  m_penX = x;
  m_penY = y;
}

void Canvas::Plot(int x, int y, QRgb colour) {
  if (x < 0 || y < 0 || x >= m_target->width() || y >= m_target->height()) return;
  auto* row = reinterpret_cast<QRgb*>(m_target->scanLine(y));
  row[x] = Combine(row[x], colour, penMode);
}

void Canvas::LineTo(int x, int y) {
  MakeWritable(*m_target);
  const i64 x0 = m_penX, y0 = m_penY;
  const i64 dx = x >= x0 ? i64(x) - x0 : x0 - x;
  const i64 dy = y >= y0 ? i64(y) - y0 : y0 - y;
  const int sx = x >= x0 ? 1 : -1;
  const int sy = y >= y0 ? 1 : -1;
  // Walk the major axis only over the steps that fall inside the image, so
  // even a line across the whole int range costs at most one image side.
  if (dx >= dy && dx > 0) {
    const Span steps = StepsInside(x0, sx, dx, m_target->width());
    for (i64 i = steps.lo; i < steps.hi; ++i) {
      const i64 py = y0 + sy * MinorOffset(i, dy, dx);
      if (py >= 0 && py < m_target->height()) Plot(int(x0 + sx * i), int(py), penColor);
    }
  } else if (dy > dx) {
    const Span steps = StepsInside(y0, sy, dy, m_target->height());
    for (i64 i = steps.lo; i < steps.hi; ++i) {
      const i64 px = x0 + sx * MinorOffset(i, dx, dy);
      if (px >= 0 && px < m_target->width()) Plot(int(px), int(y0 + sy * i), penColor);
    }
  }
  m_penX = x;
  m_penY = y;
  Changed();
}

void Canvas::Rectangle(int left, int top, int right, int bottom) {
  MakeWritable(*m_target);
  QImage& image = *m_target;
  const i64 l = std::min(left, right), r = std::max(left, right);
  const i64 t = std::min(top, bottom), b = std::max(top, bottom);
  if (l < r && t < b) {
    // Each outline pixel exactly once, or NotXor would cancel the corners.
    FillRow(image, t, l, r, penColor, penMode);
    if (b - 1 > t) FillRow(image, b - 1, l, r, penColor, penMode);
    FillColumn(image, l, t + 1, b - 1, penColor, penMode);
    if (r - 1 > l) FillColumn(image, r - 1, t + 1, b - 1, penColor, penMode);

    const Span xs = Clip(l + 1, r - 1, image.width());
    const Span ys = Clip(t + 1, b - 1, image.height());
    if (!xs.empty() && !ys.empty()) {
      if (brushStyle == BrushStyle::Solid) {
        for (i64 y = ys.lo; y < ys.hi; ++y) FillRow(image, y, xs.lo, xs.hi, brushColor, penMode);
      } else if (brushStyle == BrushStyle::BDiagonal) {
        // "/" hatch tied to the image origin: (x + y) % 8 == 7. x and y are
        // non-negative here, so % is the true modulo.
        for (i64 y = ys.lo; y < ys.hi; ++y) {
          auto* row = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
          for (i64 x = xs.lo + (7 - (xs.lo + y) % 8); x < xs.hi; x += 8)
            row[x] = Combine(row[x], brushColor, penMode);
        }
      }
    }
  }
  Changed();
}

void Canvas::TextOut(int x, int y, const QString& text) {
  MakeWritable(*m_target);
  QImage& image = *m_target;
  if (!image.isNull()) {
    // The font height is the height of the character cell: the text box is
    // exactly that tall, so the font is shrunk until its lines fit.
    const int cell = std::max(1, FontHeight());
    QFont drawing = font;
    drawing.setPixelSize(cell);
    const int natural = std::max(1, QFontMetrics(drawing, &image).height());
    int size = std::max(1, static_cast<int>(i64(cell) * cell / natural));
    drawing.setPixelSize(size);
    while (size > 1 && QFontMetrics(drawing, &image).height() > cell) drawing.setPixelSize(--size);
    const QFontMetrics metrics(drawing, &image);
    const i64 width = metrics.horizontalAdvance(text);
    const i64 height = cell;
    // Skipping boxes wholly outside keeps the coordinates handed to QPainter
    // small, where its own arithmetic cannot overflow.
    if (i64(x) + width > 0 && i64(y) + height > 0 && x < image.width() && y < image.height()) {
      QPainter painter(&image);
      const QRect box(x, y, int(std::min<i64>(width, image.width())), int(std::min<i64>(height, image.height())));
      painter.setClipRect(box);
      if (brushStyle != BrushStyle::Clear) painter.fillRect(box, QColor::fromRgb(brushColor));
      painter.setFont(drawing);
      painter.setPen(QColor::fromRgb(fontColor));
      painter.drawText(x, y + metrics.ascent(), text);
    }
  }
  Changed();
}

void Canvas::CopyRect(const Rect& dest, const Canvas& src, const Rect& srcRect) {
  MakeWritable(*m_target);
  QImage& image = *m_target;
  // A shared copy: if src draws on this same image, writing below detaches
  // the target and the copy keeps the old pixels to read from.
  QImage source = src.Image();
  if (!image.isNull() && !source.isNull()) {
    if (source.format() != image.format()) source = source.convertToFormat(image.format());
    const i64 w = std::min(i64(dest.right) - dest.left, i64(srcRect.right) - srcRect.left);
    const i64 h = std::min(i64(dest.bottom) - dest.top, i64(srcRect.bottom) - srcRect.top);
    const i64 i0 = std::max({i64(0), -i64(dest.left), -i64(srcRect.left)});
    const i64 i1 = std::min({w, image.width() - i64(dest.left), source.width() - i64(srcRect.left)});
    const i64 j0 = std::max({i64(0), -i64(dest.top), -i64(srcRect.top)});
    const i64 j1 = std::min({h, image.height() - i64(dest.top), source.height() - i64(srcRect.top)});
    for (i64 j = j0; i0 < i1 && j < j1; ++j) {
      const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(int(srcRect.top + j)));
      auto* to = reinterpret_cast<QRgb*>(image.scanLine(int(dest.top + j)));
      std::memcpy(to + dest.left + i0, from + srcRect.left + i0, std::size_t(i1 - i0) * sizeof(QRgb));
    }
  }
  Changed();
}

void Canvas::Draw(int x, int y, const QImage& picture) {
  MakeWritable(*m_target);
  QImage& image = *m_target;
  const Span xs = Clip(x, i64(x) + picture.width(), image.width());
  const Span ys = Clip(y, i64(y) + picture.height(), image.height());
  if (!image.isNull() && !picture.isNull() && !xs.empty() && !ys.empty()) {
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(int(xs.lo), int(ys.lo)), picture,
                      QRect(int(xs.lo - x), int(ys.lo - y), int(xs.hi - xs.lo), int(ys.hi - ys.lo)));
  }
  Changed();
}

std::optional<std::uint32_t> Canvas::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= m_target->width() || y >= m_target->height()) return std::nullopt;
  const QRgb p = m_target->pixel(x, y);
  return std::uint32_t(qRed(p)) | std::uint32_t(qGreen(p)) << 8 | std::uint32_t(qBlue(p)) << 16;
}

void Canvas::Changed() {
  if (m_onChange) m_onChange();
}

Bitmap::Bitmap() : m_canvas(&m_image) {}

void Bitmap::SetSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == m_image.width() && height == m_image.height()) return;
  QImage resized(width, height, QImage::Format_RGB32);
  resized.fill(Qt::white);
  // The old pixels stay at the top-left, as a classic bitmap resize keeps them.
  if (!m_image.isNull() && !resized.isNull()) {
    const QImage old = m_image.convertToFormat(QImage::Format_RGB32);
    const int w = std::min(width, old.width());
    for (int y = 0; y < std::min(height, old.height()); ++y)
      std::memcpy(resized.scanLine(y), old.constScanLine(y), std::size_t(w) * sizeof(QRgb));
  }
  m_image = resized;
}

}  // namespace platform
