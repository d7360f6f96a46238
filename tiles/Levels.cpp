#include "tiles/Levels.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::int64_t Saturated = std::numeric_limits<std::int64_t>::max();

// Tiles of one cell at level, for cells at zoom; level >= zoom. Saturates for
// zooms far below any the program asks for.
std::int64_t TilesPerCell(int zoom, int level) {
  const std::int64_t steps = static_cast<std::int64_t>(level) - zoom;
  if (steps > 31) return Saturated;
  return std::int64_t{1} << (2 * steps);
}

std::int64_t SaturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : Saturated;
  }
  return product;
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : Saturated;
  return sum;
}

}  // namespace

int DeepestTicked(const LevelFlags& levels) {
  for (int level = HighestLevel; level >= LowestLevel; --level)
    if (levels[LevelIndex(level)]) return level;
  return 0;
}

LevelCounts CountLevels(int requestZoom, int requestCount, const LevelFlags& selected,
                        const std::vector<LevelCompanion>& companions) {
  LevelCounts counts;
  for (int level = std::max(requestZoom, LowestLevel); level <= HighestLevel; ++level) {
    // The marked cells' own tiles are fetched whether or not their level is ticked.
    if (!selected[LevelIndex(level)] && level != requestZoom) continue;
    LevelCount count{level, TilesPerCell(requestZoom, level), {}};
    for (size_t i = 0; i < companions.size(); ++i)
      if (level <= companions[i].upToZoom) count.companions.push_back(static_cast<int>(i));
    const std::int64_t layers = 1 + static_cast<std::int64_t>(count.companions.size());
    const std::int64_t tiles = SaturatingMultiply(SaturatingMultiply(count.perCell, requestCount), layers);
    counts.total = SaturatingAdd(counts.total, tiles);
    counts.levels.push_back(std::move(count));
  }
  // 70 kB a tile, 1000 kB a megabyte; the product is exact for every real request.
  std::int64_t kilobytes = 0;
  if (__builtin_mul_overflow(counts.total, std::int64_t{70}, &kilobytes)) {
    counts.megabytes = static_cast<double>(counts.total) * 70.0 * 0.001;
  } else {
    counts.megabytes = static_cast<double>(kilobytes) * 0.001;
  }
  return counts;
}

