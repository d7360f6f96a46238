#pragma once

#include <QRect>
#include <optional>
#include <vector>

// The arithmetic of placing a top-level window from stored outer bounds.
namespace platform {

// Settings can hold any integer; window systems take far less.
constexpr int PlacementLimit = 1 << 24;

// Stored bounds within what window systems take: positions within
// +-PlacementLimit, sizes 0 to PlacementLimit.
QRect ClampedPlacement(int left, int top, int width, int height);

// A screen, and the part of it windows may take (without its panels).
struct ScreenArea {
  QRect geometry;
  QRect available;
};

// Where a window with these outer bounds opens. When some screen shows a
// part of it: as they are, but no larger than the available area of the
// screen that shows most of it, moved only as far as it must to lie in that
// area once cut. Otherwise centred in the primary screen's available area,
// with its size where that fits. With no primary screen, as they are.
QRect PlacedOnScreens(QRect outer, const std::vector<ScreenArea>& screens, const std::optional<QRect>& primaryArea);

// The screens of the running application, and the available area of its
// primary screen.
std::vector<ScreenArea> ScreenGeometries();
std::optional<QRect> PrimaryScreenArea();

}  // namespace platform
