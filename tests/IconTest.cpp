#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>

// main() sets the windows' icon from this path; a missing resource would give
// every window an empty icon without a word.
TEST(Icon, TheWindowLibraryCarriesTheIcon) {
  const QImage image(QStringLiteral(":/icons/tileviewer.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(256, 256));
  EXPECT_TRUE(image.hasAlphaChannel());  // rounded corners, not a square
  EXPECT_FALSE(QIcon(QStringLiteral(":/icons/tileviewer.png")).isNull());
}
