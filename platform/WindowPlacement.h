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

// Where a window with these outer bounds opens: as they are when some screen
// shows a part of it; otherwise centred in the primary screen's available
// area, with its size where that fits. With no primary screen, as they are.
QRect PlacedOnScreens(QRect outer, const std::vector<QRect>& screens, const std::optional<QRect>& primaryArea);

// The screens of the running application, and the available area of its
// primary screen.
std::vector<QRect> ScreenGeometries();
std::optional<QRect> PrimaryScreenArea();

}  // namespace platform
