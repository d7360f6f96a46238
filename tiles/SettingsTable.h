#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "tiles/Levels.h"

// Every key of the settings file, written once: the readers take the
// numbers' bounds and defaults from here, and --help, the manual page and
// README's table are written from Keys().
namespace setting {

// A whole number of the file: the section, the key, its bounds (inclusive)
// and the default used when it is missing or out of them.
struct Number {
  const char* section;
  const char* key;
  std::int64_t least;
  std::int64_t most;
  std::int64_t def;
};

inline constexpr Number ConnectTimeout{"Servers", "ConnectTimeout", 1, 600, 10};
inline constexpr Number StallTimeout{"Servers", "StallTimeout", 1, 600, 30};
inline constexpr Number TransferTimeout{"Servers", "TransferTimeout", 1, 3600, 60};
inline constexpr Number MaxTileBytes{"Servers", "MaxTileBytes", 1 << 10, 1 << 30, 16 << 20};
inline constexpr Number MaxConnections{"Servers", "MaxConnections", 1, 8, 2};
inline constexpr Number MaxRequests{"Servers", "MaxRequests", 1, 64, 8};
// Beyond this a request is days of downloading and terabytes of disk.
inline constexpr Number ConfirmTiles{"Cache", "ConfirmTiles", 1, 100000000, 10000};
// A hundred years: beyond it an age means nothing for a tile.
inline constexpr Number MinAgeDays{"Cache", "MinAgeDays", 0, 36500, 7};
inline constexpr Number MaxAgeDays{"Cache", "MaxAgeDays", 0, 36500, 365};
// 16 TiB at most: its bytes, and sums of them, stay far inside 64 bits.
inline constexpr Number MaxSizeMB{"Cache", "MaxSizeMB", 0, 16777216, 0};
inline constexpr Number MemoryMB{"View", "MemoryMB", 1, 4096, 128};
inline constexpr Number ZoomLevel{"View", "ZoomLevel", LowestLevel, HighestLevel, LowestLevel};
// The tile at the middle of the map; at most the last tile of ZoomLevel.
inline constexpr Number CurrentCol{"View", "CurrentCol", 0, (std::int64_t{1} << HighestLevel) - 1, 28};
inline constexpr Number CurrentRow{"View", "CurrentRow", 0, (std::int64_t{1} << HighestLevel) - 1, 12};
// A pixel of a 256-pixel tile. No default: without both the tile is placed
// as it always was, so def is not read.
inline constexpr Number OffsetX{"View", "OffsetX", 0, 255, 0};
inline constexpr Number OffsetY{"View", "OffsetY", 0, 255, 0};
// Far beyond any screen, and far from overflowing a sum of two.
inline constexpr Number FormTop{"Form", "Top", -100000, 100000, 53};
inline constexpr Number FormLeft{"Form", "Left", -100000, 100000, 230};
inline constexpr Number FormWidth{"Form", "Width", 1, 100000, 783};
inline constexpr Number FormHeight{"Form", "Height", 1, 100000, 703};
// Flags were always any integer, non-zero being true.
inline constexpr Number TermsAccepted{"Form", "confirm", INT32_MIN, INT32_MAX, 0};
inline constexpr Number InitMax{"Form", "InitMax", INT32_MIN, INT32_MAX, 0};
inline constexpr Number LayerMaxZoom{"LayerN", "MaxZoom", LowestLevel, HighestLevel, HighestLevel};
inline constexpr Number LayerBulk{"LayerN", "Bulk", 0, 1, 0};

// One key as people read it: what it takes and its default in words.
struct Key {
  QString section;  // "Servers"; "LayerN" stands for Layer1, Layer2, ...
  QString key;
  QString bounds;
  QString def;
  QString text;  // what it does, in a few words
  const Number* number = nullptr;  // null: a text
};

// Every key, section by section in the order the file is usually read.
const std::vector<Key>& Keys();
// The sections, in the order of Keys().
QStringList Sections();

// README's table of the keys, in Markdown, one line a row.
QString MarkdownTable();

}  // namespace setting
