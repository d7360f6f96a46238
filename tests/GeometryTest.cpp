/*
 * Checks the map arithmetic, tile keys and number formatting against worked values. At builds the
 * views for the geometry tests. The longitude/latitude and scale rows run as parameterised tests,
 * so each row passes or fails by itself; the other tables are looped over inside a single test.
 * The tests keep no state between them and can run in any order. Many inputs sit where rounding,
 * wrapping, sign or a range's end decides the result.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "tiles/TileGeometry.h"
#include "platform/Format.h"

using geometry::ViewState;

namespace {

ViewState At(int zoom, int column, int row) { return ViewState{zoom, column, row, 256, 256}; }

}  // namespace

TEST(Geometry, WorldPixelOfTheDefaultView) {
  int wx = 0;
  int wy = 0;
  // (28 - 1) * 256 + 384 = 7296 and (12 - 1) * 256 + 384 = 3200: the view's origin is the corner
  // of the tile one before the named column and row.
  geometry::ViewToWorldPixel(At(5, 28, 12), 384, 384, wx, wy);
  EXPECT_EQ(wx, 7296);
  EXPECT_EQ(wy, 3200);
}

struct LonLatCase {
  const char* what;
  ViewState view;
  int x, y;
  // The tolerance is for the latitude alone. Longitude is linear in x and checked to 1e-9: at zoom
  // 5 the world is 8192 pixels wide, and 7296 / 8192 * 360 - 180 = 140.625.
  double longitude, latitude, tolerance;
};

class LonLat : public ::testing::TestWithParam<LonLatCase> {};

TEST_P(LonLat, MatchesTheWorkedValues) {
  const LonLatCase& c = GetParam();
  double lon = 0;
  double lat = 0;
  geometry::ViewToLonLat(c.view, c.x, c.y, lon, lat);
  EXPECT_NEAR(lon, c.longitude, 1e-9) << c.what;
  EXPECT_NEAR(lat, c.latitude, c.tolerance) << c.what;
}

// With zoom 0, column 1 and row 1 the view's origin is the world's own, and the world is 256
// pixels wide, so x = 0 gives -180 and x = 256 gives 180. A y of -128 is not clamped to
// MaxLatitude but runs on towards the pole.
INSTANTIATE_TEST_SUITE_P(
    Cases, LonLat,
    ::testing::Values(
        LonLatCase{"centre of the default view", At(5, 28, 12), 384, 384, 140.625, 36.60, 0.005},
        LonLatCase{"top-left of the default view", At(5, 28, 12), 0, 0, 123.75, 48.92, 0.005},
        // The world's bottom-left corner at zoom 0.
        LonLatCase{"bottom-left of the world", At(0, 1, 1), 0, 256, -180, -geometry::MaxLatitude, 1e-6},
        // The top edge maps back to the northern limit; above it lies beyond.
        LonLatCase{"top edge of the world", At(0, 1, 1), 128, 0, 0, geometry::MaxLatitude, 1e-6},
        LonLatCase{"right edge of the world", At(0, 1, 1), 256, 128, 180, 0, 1e-6},
        LonLatCase{"north of the world", At(0, 1, 1), 128, -128, 0, 89.79, 0.01}));

struct ScaleCase {
  const char* what;
  ViewState view;
  int x, y;
  double kmPerPixel;
  int pixelsPerKm;
};

class Scale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(Scale, TruncatesPixelsPerKilometre) {
  const ScaleCase& c = GetParam();
  int perKm = 0;
  const double km = geometry::GroundScaleAt(c.view, c.x, c.y, perKm);
  EXPECT_NEAR(km, c.kmPerPixel, 0.00001) << c.what;
  EXPECT_EQ(perKm, c.pixelsPerKm) << c.what;
}

// Going from zoom 12 to 15 doubles the tile numbers three times, hence the factor 8. Truncation
// shows at 257.7, which rounding would turn into 258.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scale,
    ::testing::Values(ScaleCase{"zoom 12 near Tokyo", At(12, 3638, 1613), 750, 20, 0.03102, 32},
                      ScaleCase{"zoom 15, 257.7 truncated", At(15, 3638 * 8, 1613 * 8), 750, 20, 0.00388, 257},
                      // Row 2049 at zoom 12 puts y = 0 on the equator: 26.165 truncated.
                      ScaleCase{"zoom 12 on the equator", At(12, 2048, 2049), 0, 0, 0.03822, 26}));

TEST(Geometry, ExtremeInputsStayDefined) {
  // Settings can bring any integer; nothing may overflow or trap.
  const int extremes[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
  // Seven values in three places make 343 combinations; besides perKm not being negative, the
  // check is that the calls return.
  for (int zoom : extremes) {
    for (int column : extremes) {
      for (int xy : extremes) {
        const ViewState view = At(zoom, column, column);
        int wx = 0;
        int wy = 0;
        geometry::ViewToWorldPixel(view, xy, xy, wx, wy);
        double lon = 0;
        double lat = 0;
        geometry::ViewToLonLat(view, xy, xy, lon, lat);
        int perKm = 0;
        geometry::GroundScaleAt(view, xy, xy, perKm);
        EXPECT_GE(perKm, 0);
      }
    }
  }
  // 32-bit wrap, as the original integer arithmetic gives.
  int wx = 0;
  int wy = 0;
  geometry::ViewToWorldPixel(At(5, INT_MAX, 1), 0, 0, wx, wy);
  // (2^31 - 2) * 256 = 2^39 - 512, which leaves 2^32 - 512 modulo 2^32 and so -512 as an int.
  EXPECT_EQ(wx, static_cast<int>(static_cast<long long>(INT_MAX - 1) * 256 % 4294967296LL));
  // A plain cast of NaN or an out-of-range double to int is undefined in C++, so TruncToInt must
  // give these inputs fixed results: zero or the nearer bound.
  EXPECT_EQ(geometry::TruncToInt(NAN), 0);
  EXPECT_EQ(geometry::TruncToInt(1e300), INT_MAX);
  EXPECT_EQ(geometry::TruncToInt(-1e300), INT_MIN);
  EXPECT_EQ(geometry::TruncToInt(-2.9), -2);
}

struct ElevationCase {
  const char* what;
  int r, g, b;
  double metres;
};

// The three bytes form a signed 24-bit count of centimetres, red highest: 4 * 256 + 210 = 1234
// gives 12.34, and 255, 255, 206 is 2^24 - 50, so -50 and -0.5 m. The bit pattern of -2^23 is set
// aside for no data.
TEST(Geometry, DecodeElevationRanges) {
  const ElevationCase cases[] = {
      {"worked value", 0, 4, 210, 12.34},
      {"small negative", 255, 255, 206, -0.5},
      {"no data reads as sea level", 128, 0, 0, 0},
      {"zero", 0, 0, 0, 0},
      {"highest positive", 127, 255, 255, 83886.07},
      {"lowest negative, just above no data", 128, 0, 1, -83886.07},
      {"minus one centimetre", 255, 255, 255, -0.01},
  };
  for (const ElevationCase& c : cases) {
    // Red goes into the lowest byte although it is the most significant part of the elevation.
    const std::uint32_t colour = static_cast<std::uint32_t>(c.r) | static_cast<std::uint32_t>(c.g) << 8 |
                                 static_cast<std::uint32_t>(c.b) << 16;
    EXPECT_NEAR(geometry::DecodeElevation(colour), c.metres, 1e-9) << c.what;
  }
  EXPECT_EQ(platform::FloatToStr(geometry::DecodeElevation(0x00D20400)), QStringLiteral("12.34"));
  // Bits above the three colour bytes are not part of the colour.
  EXPECT_EQ(geometry::DecodeElevation(0xFF000000u), 0);
}

// An arithmetic shift would round down: -5 / 2 must give -2, not -3. Exponents past the width of
// an int must still divide, so INT_MIN / 2^31 is -1 and anything over 2^32 is 0.
TEST(Geometry, DivideByPowerOfTwoTruncatesTowardZero) {
  struct Case {
    int value;
    long long d;
    int quotient;
  } const cases[] = {
      {909, 3, 113}, {403, 3, 50}, {-5, 1, -2}, {-1, 1, 0}, {7, 0, 7},
      {INT_MAX, 30, 1}, {INT_MAX, 31, 0}, {INT_MIN, 31, -1}, {INT_MIN, 32, 0}, {12345, 4000000000LL, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(geometry::DivideByPowerOfTwo(c.value, c.d), c.quotient) << c.value << "/2^" << c.d;
}

TEST(TileKey, ChildrenInZOrderTheWorldAndText) {
  const TileKey tile{12, 3636, 1611};
  // Column and row double, then the column steps before the row: 3636 * 2 = 7272 and 1611 * 2 =
  // 3222 come first.
  EXPECT_EQ(tile.Children(), (std::array<TileKey, 4>{
                                 {{13, 7272, 3222}, {13, 7273, 3222}, {13, 7272, 3223}, {13, 7273, 3223}}}));
  EXPECT_EQ(tile.Text(), "12/3636/1611");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ((TileKey{13, -1, -2147483647 - 1}.Text()), "13/-1/-2147483648");

  // Columns and rows run from 0 to 2^zoom - 1, so 31 is the last at zoom 5; zoom 30 is the deepest
  // level accepted.
  struct Case {
    TileKey tile;
    bool inWorld;
  } const cases[] = {
      {{0, 0, 0}, true},        {{0, 1, 0}, false},          {{5, 31, 31}, true},    {{5, 32, 0}, false},
      {{5, 0, -1}, false},      {{30, 1073741823, 0}, true}, {{31, 0, 0}, false},    {{-1, 0, 0}, false},
      {{18, 262143, 262143}, true}, {{18, 262144, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tile.InWorld(), c.inWorld) << c.tile.Text().toStdString();
  // Outside the world the numbers wrap instead of overflowing.
  EXPECT_EQ((TileKey{2147483647, 2147483647, -2147483647 - 1}.Children()[3]), (TileKey{-2147483647 - 1, -1, 1}));
}

TEST(Format, GeneralFormatWithFifteenDigits) {
  // Computed values such as 63 * 70 * 0.001 must show no binary residue past the fifteenth digit.
  // Exponents carry no plus sign or padding, and negative zero loses its sign.
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {140.625, "140.625"}, {-0.5, "-0.5"}, {0.0, "0"}, {-0.0, "0"},
      {63 * 70 * 0.001, "4.41"}, {1234 * 0.01, "12.34"}, {1e15, "1E15"}, {1e-6, "1E-6"},
      {36.5978891018738, "36.5978891018738"}, {123456789012345678.0, "1.23456789012346E17"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::FloatToStr(c.value), QString::fromLatin1(c.text));
}

// The pointer's latitude and longitude: seven places at most, about a centimetre.
TEST(Format, SevenPlacesForThePlace) {
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {36.5978891018738, "lat 36.5978891"},  // rounded down
      {139.76712549, "lat 139.7671255"},     // rounded up
      {140.625, "lat 140.625"},              // no trailing zeros
      {-85.0511287798066, "lat -85.0511288"},
      {-0.00000001, "lat 0"},                // rounds to a zero without a sign
      {180.0, "lat 180"},
      {1e300, "lat 1E300"},                  // past fixed notation: the general format
  };
  for (const Case& c : cases) EXPECT_EQ(platform::DecimalsToStr(c.value, 7, "lat ", ""), QString::fromLatin1(c.text));
}
