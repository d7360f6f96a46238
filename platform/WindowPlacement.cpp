#include "platform/WindowPlacement.h"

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

}  // namespace platform
