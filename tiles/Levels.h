#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
  QString folder{};   // under the cache root; empty: none to sample
  QString fileExt{};  // with its dot
};

// What a size estimate rests on: the mean size of tiles the cache holds, for
// every layer counted, for some of them, or the rule of 70 kB a tile alone.
enum class SizeBasis { Cached, PartlyCached, Rule };

// The mean bytes of a layer's tile by level, for the levels of its cache
// folder that hold a tile.
using LevelMeans = std::map<int, double>;
struct TileSizes {
  LevelMeans layer;                    // the requested layer's
  std::vector<LevelMeans> companions;  // in the order of the request's companions
};

// The tile files a level's sample reads at most: enough for a mean within a
// few per cent, few enough to take milliseconds on any cache.
constexpr int SampledTilesPerLevel = 256;

// The mean size of a level's tiles in a layer's cache folder
// <layerFolder>/<level>/<x>/<y><fileExt>, from the first most files that a
// walk of that level finds; none when it finds none. Only regular, non-empty
// files named as the store names tiles count (plain decimal numbers of a
// tile in the world, the layer's extension); links are not followed. stop,
// when given and set, ends the walk between two files.
std::optional<double> SampleLevelMean(const QString& layerFolder, const QString& fileExt, int level,
                                      int most = SampledTilesPerLevel, const std::atomic<bool>* stop = nullptr);
// SampleLevelMean for every level from 0 to 30 whose folder is there.
LevelMeans SampleLevelMeans(const QString& layerFolder, const QString& fileExt, int most = SampledTilesPerLevel,
                            const std::atomic<bool>* stop = nullptr);
// The mean of level, else of the nearest level that has one (the shallower
// of two as near); none when no level has one.
std::optional<double> MeanNear(const LevelMeans& means, int level);

// Tiles of one level for one cell, and the whole count, for a request.
struct LevelCount {
  int level = 0;
  std::int64_t perCell = 0;    // of the requested layer
  std::vector<int> companions;  // indices into the request's companions fetched at this level
};
struct LevelCounts {
  std::vector<LevelCount> levels;  // the ticked levels that are counted, ascending
  std::int64_t total = 0;
  double megabytes = 0;  // of 1000 kB
  SizeBasis basis = SizeBasis::Rule;
};
// The size a tile is taken to have where the cache holds none of its layer.
constexpr double RuleTileBytes = 70000;
// Counts saturate for zooms far below any the program asks for.
// The total and the size include the companions' tiles. Each layer's tiles
// are sized by its mean near their level (MeanNear), or by the rule where
// sizes hold no mean for that layer; the basis says which. A layer not
// counted at any level does not change the basis; nothing counted is Rule.
LevelCounts CountLevels(int requestZoom, int requestCount, const LevelFlags& selected,
                        const std::vector<LevelCompanion>& companions = {}, const TileSizes& sizes = {});
