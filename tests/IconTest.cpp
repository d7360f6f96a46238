#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>

namespace {

// The icons as tools/make-icon wrote them into the checkout.
QString DataFile(const QString& name) {
  return QFileInfo(QStringLiteral(__FILE__)).dir().filePath(QStringLiteral("../data/") + name);
}

// Rows (or columns) that are mostly the frame's colour, opaque: the frame's
// sides and the tile grid's lines, which a picture drawn for its size puts on
// whole pixels and a scaled-down one smears into blends. The pin covers the
// grid's middle, hence three eighths and not more.
int FrameLines(const QImage& image, QRgb frame, bool columns) {
  const int n = image.width();
  int lines = 0;
  for (int line = 0; line < n; ++line) {
    int hits = 0;
    for (int along = 0; along < n; ++along)
      hits += (columns ? image.pixel(line, along) : image.pixel(along, line)) == frame;
    lines += hits * 8 >= n * 3;
  }
  return lines;
}

}  // namespace

// main() sets the windows' icon from this path; a missing resource would give
// every window an empty icon without a word.
TEST(Icon, TheWindowLibraryCarriesTheIcon) {
  const QImage image(QStringLiteral(":/icons/tileviewer.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(256, 256));
  EXPECT_TRUE(image.hasAlphaChannel());  // rounded corners, not a square
  EXPECT_FALSE(QIcon(QStringLiteral(":/icons/tileviewer.png")).isNull());
  for (const int size : {16, 32, 48, 64, 128})
    EXPECT_EQ(QImage(QStringLiteral(":/icons/tileviewer-%1.png").arg(size)).size(), QSize(size, size)) << size;
}

// Each size the package installs is its own picture: the right size, with
// see-through corners, and sharp where a downscale of the big one is not.
TEST(Icon, EverySizeIsDrawnForItsSize) {
  const QImage big = QImage(DataFile(QStringLiteral("tileviewer.png"))).convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(big.isNull());
  const QRgb frame = big.pixel(128, 16);  // the middle of the frame's top side
  ASSERT_EQ(qAlpha(frame), 255);
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const QString name = size == 256 ? QStringLiteral("tileviewer.png") : QStringLiteral("tileviewer-%1.png").arg(size);
    const QImage image = QImage(DataFile(name)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    EXPECT_EQ(image.size(), QSize(size, size));
    EXPECT_LT(qAlpha(image.pixel(0, 0)), 128);  // a rounded corner
    // Two sides of the frame and two grid lines each way.
    EXPECT_GE(FrameLines(image, frame, true), 4);
    EXPECT_GE(FrameLines(image, frame, false), 4);
    // What the check guards against: the big picture merely scaled down. A
    // halving to 128 px keeps its lines on whole pixels, so only below that.
    if (size > 64) continue;
    const QImage scaled = big.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(FrameLines(scaled, frame, true), 4);
  }
}
