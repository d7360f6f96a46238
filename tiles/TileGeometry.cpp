/*
 * Converts view points to world pixels, degrees and ground scale, decodes elevation colours and
 * does the integer arithmetic of tile numbers. The view starts one tile left of and above its
 * centre tile, so points are shifted by that tile's column and row less one. GroundScaleAt builds
 * on the latitude from ViewToLonLat. Integer sums are made in 64 bits, then wrapped to 32.
 */
#include "tiles/TileGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace geometry {
namespace {

// 2^exponent for any integer exponent; far outside the double range it is 0 or infinity.
double PowerOfTwo(std::int64_t exponent) {
  return std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(exponent, -4000, 4000)));
}

}  // namespace

std::int32_t TruncToInt(double value) {
  if (std::isnan(value)) return 0;
  // Both limits are tested before the cast, which is undefined for a double outside the int range.
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

void ViewToWorldPixel(const ViewState& view, int x, int y, int& worldX, int& worldY) {
  worldX = Wrap32(x + (std::int64_t{view.column} - 1) * view.tileWidth);
  worldY = Wrap32(y + (std::int64_t{view.row} - 1) * view.tileHeight);
}

// The Mercator ordinate of the northern limit.
static double LimitOrdinate(double maxLatitude) {
  // Worked out once for the usual limit: the pointer readout asks at every move.
  static const double usual = std::atanh(std::sin(MaxLatitude * DegreesToRadians));
  return maxLatitude == MaxLatitude ? usual : std::atanh(std::sin(maxLatitude * DegreesToRadians));
}

void ViewToLonLat(const ViewState& view, int x, int y, double& longitude, double& latitude,
                  double maxLatitude) {
  const double c = LimitOrdinate(maxLatitude);
  const double wx = Wrap32(x + 256 * std::int64_t{view.column} - 256);
  const double wy = Wrap32(y + 256 * std::int64_t{view.row} - 256);
  // Half the world's width in pixels, 256 * 2^zoom / 2: at zoom 5 it is 4096, so wx 6912 gives
  // 123.75 degrees.
  const double h = PowerOfTwo(std::int64_t{view.zoom} + 7);
  longitude = (wx / h - 1) * 180;
  latitude = std::asin(std::tanh((-Pi / h) * wy + c)) * RadiansToDegrees;
}

double GroundScaleAt(const ViewState& view, int x, int y, int& pixelsPerKm, double maxLatitude) {
  double longitude = 0;
  double latitude = 0;
  ViewToLonLat(view, x, y, longitude, latitude, maxLatitude);
  const double a = std::cos(latitude / 180 * Pi) * EarthRadiusKm;
  const double b = FullTurn / (PowerOfTwo(view.zoom) * 256);
  const double kmPerPixel = a * b;
  // Becomes 0 once a pixel spans more than a kilometre, as at zoom 5 on the equator with about
  // 4.89 km.
  pixelsPerKm = TruncToInt(1 / kmPerPixel);
  return kmPerPixel;
}

double DecodeElevation(std::uint32_t colour) {
  const std::uint32_t r = colour & 255;
  const std::uint32_t g = (colour >> 8) & 255;
  const std::uint32_t b = (colour >> 16) & 255;
  const double x = 65536.0 * r + 256.0 * g + b;
  constexpr double twoTo23 = 8388608.0;
  constexpr double twoTo24 = 16777216.0;
  // The 24 bits are a two's complement count of hundredths: 0xFFFFFF gives -0.01, while exactly
  // 2^23 gives 0.
  if (x < twoTo23) return x * 0.01;
  if (x == twoTo23) return 0;
  return (x - twoTo24) * 0.01;
}

std::int32_t DivideByPowerOfTwo(std::int32_t value, std::int64_t d) {
  if (d <= 0) return value;
  if (d >= 32) return 0;  // |value| <= 2^31 < 2^d
  // Division truncates toward zero where a right shift would round down: -5 with d = 1 gives -2,
  // not -3.
  return static_cast<std::int32_t>(std::int64_t{value} / (std::int64_t{1} << d));
}

}  // namespace geometry

bool TileKey::InWorld() const {
  // At zoom 30 the side still fits an int, and so do the children's numbers, up to 2^31 - 1.
  if (zoom < 0 || zoom > 30) return false;
  const int side = 1 << zoom;
  return column >= 0 && column < side && row >= 0 && row < side;
}

std::array<TileKey, 4> TileKey::Children() const {
  using geometry::Wrap32;
  const int z = Wrap32(std::int64_t{zoom} + 1);
  const int x = Wrap32(std::int64_t{column} * 2);
  const int y = Wrap32(std::int64_t{row} * 2);
  const int x1 = Wrap32(std::int64_t{x} + 1);
  const int y1 = Wrap32(std::int64_t{y} + 1);
  // For 5/28/12 these run from 6/56/24 to 6/57/25.
  return {{{z, x, y}, {z, x1, y}, {z, x, y1}, {z, x1, y1}}};
}

QString TileKey::Text() const {
  return QString::number(zoom) + u'/' + QString::number(column) + u'/' + QString::number(row);
}
