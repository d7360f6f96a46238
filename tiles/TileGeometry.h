#pragma once

#include <QString>
#include <array>
#include <cstdint>

// Web-Mercator conversions of the 3 x 3 view, the elevation PNG decoding and
// the integer steps of zoom and layer changes. Plain functions over the view
// state, so that tests need no window. Every input is accepted: integer
// arithmetic wraps at 32 bits instead of overflowing, and real results that
// do not fit an integer saturate.

namespace geometry {

// The constants as the program has always used them: pi rounded to 11
// decimals, and the double nearest to 85.05112878.
constexpr double Pi = 3.14159265359;
constexpr double DegreesToRadians = 0.017453292519944444;
constexpr double RadiansToDegrees = 57.29577951307855;
constexpr double FullTurn = 6.28318530718;
constexpr double EarthRadiusKm = 6378.137;
constexpr double MaxLatitude = 85.05112878;

struct ViewState {
  int zoom = 5;
  int column = 28;  // of the centre tile
  int row = 12;
  int tileWidth = 256;
  int tileHeight = 256;
};

// 32-bit two's complement wrap of a wider result.
constexpr std::int32_t Wrap32(std::int64_t value) { return static_cast<std::int32_t>(value); }

}  // namespace geometry

// One tile of the slippy-map numbering: at zoom z the world has 2^z x 2^z
// tiles, columns counted eastward from 180 deg W, rows southward from the
// northern limit. Any numbers are accepted; only InWorld() tiles exist.
struct TileKey {
  int zoom = 0;
  int column = 0;
  int row = 0;

  constexpr TileKey() = default;
  // All three or none: a brace list that leaves one out does not compile.
  constexpr TileKey(int zoom_, int column_, int row_) : zoom(zoom_), column(column_), row(row_) {}

  friend bool operator==(const TileKey&, const TileKey&) = default;

  // Whether the world at its zoom holds the tile; only such a tile has
  // children whose numbers fit an int.
  bool InWorld() const;
  // The four tiles of the next level that cover this one, in Z order:
  // north-west, north-east, south-west, south-east. Numbers wrap at 32 bits
  // outside the world.
  std::array<TileKey, 4> Children() const;
  // "zoom/column/row", in plain decimal.
  QString Text() const;
};

namespace geometry {

// Truncation toward zero that saturates at the int range; NaN gives 0.
std::int32_t TruncToInt(double value);

void ViewToWorldPixel(const ViewState& view, int x, int y, int& worldX, int& worldY);
void ViewToLonLat(const ViewState& view, int x, int y, double& longitude, double& latitude,
                  double maxLatitude = MaxLatitude);
// Kilometres per pixel at the view point; pixelsPerKm gets the whole pixels per kilometre.
double GroundScaleAt(const ViewState& view, int x, int y, int& pixelsPerKm,
                     double maxLatitude = MaxLatitude);

// Metres from a pixel colour 0x00BBGGRR of a GSI elevation PNG tile.
double DecodeElevation(std::uint32_t colour);

// The truncating quotient value / 2^d for any d >= 0.
std::int32_t DivideByPowerOfTwo(std::int32_t value, std::int64_t d);

}  // namespace geometry
