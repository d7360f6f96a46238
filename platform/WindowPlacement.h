#pragma once

#include <QRect>
#include <optional>
#include <vector>

class QWidget;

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

// Holds a top-level window to stored outer bounds, its frame included. The
// frame is known only once the window is up, and some window managers tell
// it a little later still; a window that started maximized gets the bounds
// when it is restored. Lives as long as its window.
class OuterPlacement {
 public:
  explicit OuterPlacement(QWidget& window) : m_window(window) {}

  // The window's outer bounds, or while it is hidden those it was given.
  QRect Outer() const;
  // Placed on the screens as PlacedOnScreens says.
  void Apply(QRect outer);
  // After the window shows, and when its state changes.
  void Correct();
  void StateChanged();
  // Whether the window has the bounds it was given (or was never given any).
  bool Settled() const { return !m_requested; }

 private:
  QWidget& m_window;
  std::optional<QRect> m_requested;  // outer bounds to hold once the frame is known
  int m_checks = 0;
};

}  // namespace platform
