#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The zoom levels the view steps through and a cache request offers.
constexpr int LowestLevel = 5;
constexpr int HighestLevel = 18;
constexpr int NumberOfLevels = HighestLevel - LowestLevel + 1;

// One flag a level; index 0 is level 5.
using LevelFlags = std::array<bool, NumberOfLevels>;

constexpr bool IsLevel(int level) { return level >= LowestLevel && level <= HighestLevel; }
// The index in LevelFlags of a level for which IsLevel holds.
constexpr std::size_t LevelIndex(int level) { return static_cast<std::size_t>(level - LowestLevel); }
// False for a number that is no level.
constexpr bool Ticked(const LevelFlags& levels, int level) { return IsLevel(level) && levels[LevelIndex(level)]; }
// The deepest ticked level, or 0 when none is.
int DeepestTicked(const LevelFlags& levels);

// A layer cached beside the requested one for each of its tiles up to a
// zoom, so that the area works offline: the elevation tiles the readout
// needs, the pictures that stand in for tiles that are none.
struct LevelCompanion {
  QString name;  // as the layer list names it
  int upToZoom = 0;
};

// Tiles of one level for one cell, and the whole count, for a request.
struct LevelCount {
  int level = 0;
  std::int64_t perCell = 0;    // of the requested layer
  std::vector<int> companions;  // indices into the request's companions fetched at this level
};
struct LevelCounts {
  std::vector<LevelCount> levels;  // the ticked levels that are counted, ascending
  std::int64_t total = 0;
  double megabytes = 0;  // at 70 kB a tile, 1000 kB a megabyte
};
// Counts saturate for zooms far below any the program asks for.
// The total and the size include the companions' tiles.
LevelCounts CountLevels(int requestZoom, int requestCount, const LevelFlags& selected,
                        const std::vector<LevelCompanion>& companions = {});
