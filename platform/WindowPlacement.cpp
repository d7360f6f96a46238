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

QRect PlacedOnScreens(QRect outer, const std::vector<QRect>& screens, const std::optional<QRect>& primaryArea) {
  for (const QRect& screen : screens)
    if (screen.intersects(outer)) return outer;
  if (!primaryArea) return outer;
  const QRect& area = *primaryArea;
  outer.setSize(outer.size().boundedTo(area.size()));
  outer.moveTopLeft(area.topLeft() +
                    QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2));
  return outer;
}

std::vector<QRect> ScreenGeometries() {
  std::vector<QRect> geometries;
  for (const QScreen* screen : QGuiApplication::screens()) geometries.push_back(screen->geometry());
  return geometries;
}

std::optional<QRect> PrimaryScreenArea() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return primary->availableGeometry();
}

}  // namespace platform
