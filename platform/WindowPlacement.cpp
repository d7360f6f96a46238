/*
 * Works out where a window opens from stored bounds, and holds the window to them until its frame
 * is known. Apply fits the bounds onto the current screens, remembers them in m_requested and
 * moves the window. Correct, run once the window is up, compares the real frame with them, applies
 * them again if they differ and clears m_requested. StateChanged schedules Correct for a window
 * that is not maximized.
 */
#include "platform/WindowPlacement.h"

#include <QTimer>
#include <QWidget>
#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace platform {

QRect ClampedPlacement(int left, int top, int width, int height) {
  const auto position = [](int v) { return std::clamp(v, -PlacementLimit, PlacementLimit); };
  const auto size = [](int v) { return std::clamp(v, 0, PlacementLimit); };
  return QRect(position(left), position(top), size(width), size(height));
}

QRect PlacedOnScreens(QRect outer, const std::vector<ScreenArea>& screens, const std::optional<QRect>& primaryArea) {
  const ScreenArea* most = nullptr;
  // Starts at 0 and is compared with ">", so a screen showing nothing is not chosen and the first
  // of two equals wins.
  qint64 mostShown = 0;
  for (const ScreenArea& screen : screens) {
    const QRect shown = screen.geometry.intersected(outer);
    const qint64 area = shown.isEmpty() ? 0 : qint64(shown.width()) * shown.height();
    if (area > mostShown) {
      most = &screen;
      mostShown = area;
    }
  }
  if (most) {
    const QRect& area = most->available.isEmpty() ? most->geometry : most->available;
    if (outer.width() <= area.width() && outer.height() <= area.height()) return outer;
    outer.setSize(outer.size().boundedTo(area.size()));
    // Kept where it fits; else moved in just enough.
    outer.moveLeft(std::clamp(outer.left(), area.left(), area.left() + area.width() - outer.width()));
    outer.moveTop(std::clamp(outer.top(), area.top(), area.top() + area.height() - outer.height()));
    return outer;
  }
  if (!primaryArea) return outer;
  const QRect& area = *primaryArea;
  outer.setSize(outer.size().boundedTo(area.size()));
  // A window of 800 × 600 in an area of 1920 × 1040 gets offsets of 560 and 220.
  outer.moveTopLeft(area.topLeft() +
                    QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2));
  return outer;
}

std::vector<ScreenArea> ScreenGeometries() {
  std::vector<ScreenArea> screens;
  for (const QScreen* screen : QGuiApplication::screens())
    screens.push_back({screen->geometry(), screen->availableGeometry()});
  return screens;
}

std::optional<QRect> PrimaryScreenArea() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return primary->availableGeometry();
}

QRect OuterPlacement::Outer() const {
  if (m_window.isVisible()) return m_window.frameGeometry();
  return m_requested.value_or(m_window.geometry());
}

void OuterPlacement::Apply(QRect outer) {
  outer = PlacedOnScreens(outer, ScreenGeometries(), PrimaryScreenArea());
  m_requested = outer;
  const QRect inner = m_window.geometry();
  const QRect framed = m_window.frameGeometry();
  // A hidden window has no known frame, so it is given the full outer size. With side borders of 4
  // pixels, an outer width of 800 leaves 792 inside.
  const QMargins frame = m_window.isVisible() ? QMargins(inner.left() - framed.left(), inner.top() - framed.top(),
                                                         framed.right() - inner.right(), framed.bottom() - inner.bottom())
                                              : QMargins();
  m_window.resize(std::max(1, outer.width() - frame.left() - frame.right()),
                  std::max(1, outer.height() - frame.top() - frame.bottom()));
  m_window.move(outer.topLeft());  // a top-level window's position is that of its frame
}

void OuterPlacement::StateChanged() {
  // Deferred to the event loop; the timer is dropped if the window is destroyed first.
  if (m_requested && !m_window.isMaximized()) QTimer::singleShot(0, &m_window, [this] { Correct(); });
}

void OuterPlacement::Correct() {
  if (!m_requested || m_window.isMaximized() || m_window.isFullScreen() || !m_window.isVisible()) return;
  // Equal rectangles mean no frame is reported yet. After ten checks 100 ms apart the window is
  // taken to have none.
  if (m_window.frameGeometry() == m_window.geometry() && m_checks < 10) {
    ++m_checks;
    QTimer::singleShot(100, &m_window, [this] { Correct(); });
    return;
  }
  const QRect wanted = *m_requested;
  if (m_window.frameGeometry() != wanted) Apply(wanted);
  // Cleared last, because Apply stores the bounds again.
  m_requested.reset();
}

}  // namespace platform
