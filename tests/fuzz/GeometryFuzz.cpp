// The view conversions, the elevation decoding and the integer steps over any
// integers and doubles. Undefined behaviour traps through UBSan; the checks
// below abort on a wrong result.
//
// Input layout, little-endian, missing bytes read as zero:
//   int32 zoom, column, row, tileWidth, tileHeight, x, y; uint32 colour;
//   int32 value; int64 shift; double real; and, when present, double maxLatitude.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tiles/TileGeometry.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "GeometryFuzz: %s\n", what);
  std::abort();
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  template <typename T>
  T Take() {
    unsigned char bytes[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T) && m_pos < m_size; ++i) bytes[i] = m_data[m_pos++];
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  bool AtEnd() const { return m_pos >= m_size; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

constexpr double IntMax = std::numeric_limits<std::int32_t>::max();
constexpr double IntMin = std::numeric_limits<std::int32_t>::min();

// Elevation is the colour's R, G, B as a 24-bit two's complement count of
// centimetres; the lowest pattern, 0x800000, means no data and reads as 0.
constexpr double HighestElevation = 83886.07;
constexpr double LowestElevation = -83886.07;

void CheckTruncToInt(double real) {
  const std::int32_t truncated = geometry::TruncToInt(real);
  if (std::isnan(real))
    Check(truncated == 0, "TruncToInt(NaN) is not 0");
  else if (real >= IntMax)
    Check(truncated == std::numeric_limits<std::int32_t>::max(), "TruncToInt does not saturate upwards");
  else if (real <= IntMin)
    Check(truncated == std::numeric_limits<std::int32_t>::min(), "TruncToInt does not saturate downwards");
  else
    Check(double(truncated) == std::trunc(real), "TruncToInt does not truncate toward zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  geometry::ViewState view;
  view.zoom = in.Take<std::int32_t>();
  view.column = in.Take<std::int32_t>();
  view.row = in.Take<std::int32_t>();
  view.tileWidth = in.Take<std::int32_t>();
  view.tileHeight = in.Take<std::int32_t>();
  const auto x = in.Take<std::int32_t>();
  const auto y = in.Take<std::int32_t>();
  const auto colour = in.Take<std::uint32_t>();
  const auto value = in.Take<std::int32_t>();
  const auto shift = in.Take<std::int64_t>();
  const auto real = in.Take<double>();
  const bool ownMaxLatitude = !in.AtEnd();
  const double maxLatitude = ownMaxLatitude ? in.Take<double>() : geometry::MaxLatitude;

  // Wrapping at 32 bits is arithmetic modulo 2^32, which unsigned numbers do
  // without any overflow.
  int worldX = 0;
  int worldY = 0;
  geometry::ViewToWorldPixel(view, x, y, worldX, worldY);
  Check(std::uint32_t(worldX) == std::uint32_t(x) + (std::uint32_t(view.column) - 1u) * std::uint32_t(view.tileWidth),
        "world x is not the view x plus the tiles to its left, modulo 2^32");
  Check(std::uint32_t(worldY) == std::uint32_t(y) + (std::uint32_t(view.row) - 1u) * std::uint32_t(view.tileHeight),
        "world y is not the view y plus the tiles above it, modulo 2^32");

  double longitude = 0;
  double latitude = 0;
  geometry::ViewToLonLat(view, x, y, longitude, latitude, maxLatitude);
  Check(std::isnan(latitude) || (latitude >= -90 && latitude <= 90), "latitude beyond a pole");

  int pixelsPerKm = 0;
  const double kmPerPixel = geometry::GroundScaleAt(view, x, y, pixelsPerKm, maxLatitude);
  Check(pixelsPerKm == geometry::TruncToInt(1 / kmPerPixel), "pixels per km is not the truncated inverse scale");

  const double elevation = geometry::DecodeElevation(colour);
  Check(elevation >= LowestElevation && elevation <= HighestElevation, "elevation outside the 24-bit range");
  const std::uint32_t rgb = (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
  Check(rgb != 0x800000 || elevation == 0, "the no-data colour does not read as 0");

  CheckTruncToInt(real);
  CheckTruncToInt(longitude);
  CheckTruncToInt(kmPerPixel);

  const std::int32_t quotient = geometry::DivideByPowerOfTwo(value, shift);
  const int exponent = int(std::clamp<std::int64_t>(shift, 0, 64));
  const double exact = std::trunc(std::ldexp(double(value), -exponent));
  Check(double(quotient) == exact, "DivideByPowerOfTwo is not the truncated quotient");
  return 0;
}
