#include "main/Navigation.h"

#include <algorithm>

namespace navigation {

std::int64_t DistanceOutside(std::int64_t value, std::int64_t side) {
  if (value < 0) return -value;
  if (value >= side) return value - side + 1;
  return 0;
}

bool KeepsToTheWorld(const TileKey& centre, const Cell& step) {
  // Tiles a side at the zoom; beyond 2^62 no 32-bit centre is outside anyway.
  const std::int64_t side = std::int64_t{1} << std::clamp(centre.zoom, 0, 62);
  const auto keeps = [side](std::int64_t from, int by) {
    return DistanceOutside(from + by, side) <= DistanceOutside(from, side);
  };
  return keeps(centre.column, step.column) && keeps(centre.row, step.row);
}

}  // namespace navigation
