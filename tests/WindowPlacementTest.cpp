// Where a window opens from stored outer bounds, for any stored numbers.
#include <gtest/gtest.h>

#include <climits>

#include "platform/WindowPlacement.h"

namespace {

TEST(WindowPlacement, OffEveryScreenGoesOntoThePrimaryOne) {
  // The first screen's second rectangle is 24 pixels shorter than its first. The cases that are
  // cut there expect a height of 1000, not 1024, so sizes are cut to the second rectangle.
  const std::vector<platform::ScreenArea> screens = {{QRect(0, 0, 1280, 1024), QRect(0, 0, 1280, 1000)},
                                                     {QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1080)}};
  const QRect primary(0, 0, 1280, 1000);  // less its panel
  // A rectangle off every screen is centred on the primary: (1280 - 780) / 2 = 250 and (1000 -
  // 700) / 2 = 150. A cut one moves just enough to fit: {1400, 50, 1000, 1200} gets height 1080
  // and y 0, but keeps x, as 1400 + 1000 stays left of the edge at 3200.
  struct Case {
    const char* what;
    QRect stored;
    QRect placed;
  } const cases[] = {
      {"on a screen: as stored", {230, 53, 783, 703}, {230, 53, 783, 703}},
      {"partly on the second screen: as stored", {3000, 1000, 800, 600}, {3000, 1000, 800, 600}},
      {"off every screen: centred", {-5000, 53, 780, 700}, {250, 150, 780, 700}},
      {"too large and off: cut to the area", {9000, 9000, 1562, 1380}, {0, 0, 1280, 1000}},
      // A size stored at another display scale.
      {"too large on a screen: cut, at its place", {0, 0, 1562, 1380}, {0, 0, 1280, 1000}},
      {"too tall only: cut in height, moved up", {230, 53, 783, 1380}, {230, 0, 783, 1000}},
      {"too wide, mostly on the second screen: cut to it", {1500, 100, 2500, 700}, {1280, 100, 1920, 700}},
      {"cut, and kept where it fits", {1400, 50, 1000, 1200}, {1400, 0, 1000, 1080}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::PlacedOnScreens(c.stored, screens, primary), c.placed) << c.what;
  // With no primary screen given, a rectangle off every screen comes back unchanged.
  EXPECT_EQ(platform::PlacedOnScreens(QRect(-5000, 0, 10, 10), screens, std::nullopt), QRect(-5000, 0, 10, 10));
}

TEST(WindowPlacement, StoredNumbersAreClampedToWhatWindowSystemsTake) {
  const int limit = platform::PlacementLimit;
  // Positions clamp to the limit on either side of zero, while a negative size such as -7 becomes
  // 0.
  EXPECT_EQ(platform::ClampedPlacement(INT_MIN, INT_MAX, INT_MAX, -7), QRect(-limit, limit, limit, 0));
  EXPECT_EQ(platform::ClampedPlacement(230, 53, 783, 703), QRect(230, 53, 783, 703));
  // The extreme rectangle still places without overflow.
  const QRect extreme = platform::ClampedPlacement(INT_MAX, INT_MAX, INT_MAX, INT_MAX);
  EXPECT_EQ(platform::PlacedOnScreens(extreme, {{QRect(0, 0, 1280, 1024), QRect(0, 0, 1280, 1024)}},
                                      QRect(0, 0, 1280, 1024)),
            QRect(0, 0, 1280, 1024));
  const QRect huge = platform::ClampedPlacement(-5, -5, INT_MAX, INT_MAX);
  // Starting at (-5, -5) it still overlaps the screen, so that screen's area is used without a
  // primary, and y becomes 24.
  EXPECT_EQ(platform::PlacedOnScreens(huge, {{QRect(0, 0, 1280, 1024), QRect(0, 24, 1280, 1000)}}, std::nullopt),
            QRect(0, 24, 1280, 1000));
}

}  // namespace
