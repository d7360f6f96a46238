// The place texts of Ctrl+C and Ctrl+G: what is written, what is read back,
// and what each bad text is told.
#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>

#include "main/PlaceText.h"

namespace {

// Expects fixed text with six decimals. 0.0000005001 lies just above half of the last place, so
// rounding gives 0.000001 where cutting would give 0.000000. -0.0000001 rounds to zero and must
// then lose its sign as well.
TEST(PlaceText, WritesSixDecimalsWithPointAndMinusInAnyLocale) {
  struct Case {
    const char* guards;
    double latitude;
    double longitude;
    const char* text;
  } const cases[] = {
      {"Tokyo station", 35.681236, 139.767125, "35.681236, 139.767125"},
      {"south and west are negative", -33.856784, -151.215297, "-33.856784, -151.215297"},
      {"rounded, not cut", 0.0000005001, 179.9999996, "0.000001, 180.000000"},
      {"no minus sign on a value that prints as zero", -0.0000001, -0.0, "0.000000, 0.000000"},
      {"the edges of the map", -85.05112878, 180, "-85.051129, 180.000000"},
  };
  // Takes a copy of the current default locale, which is global to the process and has to be put
  // back for the tests that follow.
  const QLocale previous;
  // A locale with a decimal comma and its own minus sign must not change the text.
  QLocale::setDefault(QLocale(QLocale::Swedish, QLocale::Sweden));
  // EXPECT rather than ASSERT: an ASSERT would leave the test at the first mismatch and skip the
  // restoring of the locale.
  for (const Case& c : cases) EXPECT_EQ(PlaceText(c.latitude, c.longitude), QString::fromUtf8(c.text)) << c.guards;
  QLocale::setDefault(previous);
}

// The expected place is either a LatLon or a TileKey, so a case also fixes which of the two forms
// a text is taken for.
struct GoodCase {
  const char* guards;
  const char* text;
  Place place;
};

// Commas and blanks separate coordinates, slashes separate the parts of a tile. Zoom z has 2^z
// tiles along each side, so at zoom 30 the last column and row are 1073741824 - 1 = 1073741823.
TEST(ParsePlace, ReadsCoordinatesAndTiles) {
  const GoodCase cases[] = {
      {"what Ctrl+C writes", "35.681236, 139.767125", LatLon{35.681236, 139.767125}},
      {"comma without blanks", "35.5,139.25", LatLon{35.5, 139.25}},
      {"blanks only", "  35.5   139.25 ", LatLon{35.5, 139.25}},
      {"blank before the comma", "35.5 , 139.25", LatLon{35.5, 139.25}},
      {"signs and bare integers", "-12 +45", LatLon{-12, 45}},
      {"a leading or trailing point", ".5, 7.", LatLon{0.5, 7}},
      {"full-width digits, comma and blank from an input method", "３５．５，　１３９．２５", LatLon{35.5, 139.25}},
      {"the minus sign of typeset text", "\u221233.5, 151", LatLon{-33.5, 151}},
      {"the band's edges are inside", "-85.05112878, -180", LatLon{-85.05112878, -180}},
      {"-0 is 0", "-0, -0.0", LatLon{0, 0}},
      {"a tile", "12/3638/1612", TileKey(12, 3638, 1612)},
      {"zoom 0 has one tile", "0/0/0", TileKey(0, 0, 0)},
      {"blanks around the parts", " 5 / 28 / 12 ", TileKey(5, 28, 12)},
      {"the last tile of the deepest zoom", "30/1073741823/1073741823", TileKey(30, 1073741823, 1073741823)},
      {"leading zeros", "05/028/012", TileKey(5, 28, 12)},
  };
  for (const GoodCase& c : cases) {
    // If a text is refused without a message, the failure output shows this word instead of an
    // empty string.
    QString error = QStringLiteral("untouched");
    const std::optional<Place> place = ParsePlace(QString::fromUtf8(c.text), &error);
    // Has to stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(place.has_value()) << c.guards << ": " << error.toStdString();
    EXPECT_EQ(*place, c.place) << c.guards;
    if (const auto* point = std::get_if<LatLon>(&*place)) {
      // 0.0 and -0.0 compare equal as doubles, so a negative zero has to be looked for by its sign
      // bit.
      EXPECT_FALSE(std::signbit(point->latitude) && point->latitude == 0) << c.guards;
    }
  }
}

TEST(ParsePlace, WhatIsWrittenReadsBack) {
  // The texts are compared, not the numbers, because writing rounds: -0.0000004 is written as
  // 0.000000 and reads back as 0. The null pointer shows that a caller may do without the message.
  const double points[][2] = {{35.681236, 139.767125}, {-85.051128, 180}, {0, -0.0000004}, {-1.5, -179.999999}};
  for (const auto& point : points) {
    const QString text = PlaceText(point[0], point[1]);
    const std::optional<Place> place = ParsePlace(text, nullptr);
    ASSERT_TRUE(place) << text.toStdString();
    EXPECT_EQ(PlaceText(std::get<LatLon>(*place).latitude, std::get<LatLon>(*place).longitude), text);
  }
}

struct BadCase {
  const char* guards;
  const char* text;
  const char* says;  // a part of the message
};

// A text in neither form is told that it is unreadable; a readable number out of range is told the
// range. That holds for numbers too large for any integer or double as well. Column and row limits
// follow from the zoom: 2^5 = 32 tiles make 31 the last at zoom 5, and zoom 0 has tile 0 alone.
TEST(ParsePlace, RefusesBadTextsSayingWhatIsWrong) {
  const BadCase cases[] = {
      {"empty", "", "入力されていません"},
      {"blanks only", "   ", "入力されていません"},
      {"a word", "abc", "「abc」は場所として読めません。「35.68, 139.76」または「z/x/y」の形で入力してください"},
      {"one number", "35.68", "は場所として読めません"},
      {"three numbers", "1, 2, 3", "は場所として読めません"},
      {"two commas", "1,, 2", "は場所として読めません"},
      {"a decimal comma", "35,5 139,25", "は場所として読めません"},
      {"nan", "nan, 10", "は場所として読めません"},
      {"inf", "10, inf", "は場所として読めません"},
      {"an exponent", "1e2, 3", "は場所として読めません"},
      {"two signs", "--1, 3", "は場所として読めません"},
      {"a bare point", "., 3", "は場所として読めません"},
      {"a hexadecimal number", "0x10, 3", "は場所として読めません"},
      {"latitude past the map's band", "85.06, 0", "緯度は -85.05112878 から 85.05112878 の範囲で入力してください"},
      {"longitude and latitude swapped", "139.76, 35.68", "緯度は"},
      {"longitude past 180", "0, 180.000001", "経度は -180 から 180 の範囲で入力してください"},
      {"longitude past -180", "0, -181", "経度は"},
      {"a number past the double range",
       "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       ", 0",
       "緯度は"},
      {"a tile of two parts", "5/28", "はタイルとして読めません"},
      {"a tile of four parts", "5/28/12/1", "はタイルとして読めません"},
      {"an empty part", "5//12", "整数で入力してください"},
      {"a decimal part", "5/28.5/12", "整数で入力してください"},
      {"a zoom past 30", "31/0/0", "ズーム z は 0 から 30 の範囲で入力してください"},
      {"a negative zoom", "-1/0/0", "ズーム z は"},
      {"a zoom past every integer width", "99999999999999999999999/0/0", "ズーム z は"},
      {"a column past the world", "5/32/0", "列 x はズーム 5 では 0 から 31 の範囲で入力してください"},
      {"a negative row", "5/0/-1", "行 y はズーム 5 では 0 から 31"},
      {"a row past every integer width", "30/0/99999999999999999999999999", "行 y はズーム 30 では 0 から 1073741823"},
      {"zoom 0 has no second tile", "0/1/0", "列 x はズーム 0 では 0 から 0"},
  };
  for (const BadCase& c : cases) {
    // A fresh string for each case, so a message left by an earlier one cannot satisfy the check.
    QString error;
    EXPECT_FALSE(ParsePlace(QString::fromUtf8(c.text), &error).has_value()) << c.guards;
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << c.guards << ": " << error.toStdString();
  }
}

TEST(ParsePlace, QuotesOnlyTheStartOfALongText) {
  QString error;
  EXPECT_FALSE(ParsePlace(QString(5000, u'x'), &error));
  // The quote takes 43 characters: two brackets, forty of the text and the ellipsis. The bound
  // leaves room for the advice after it, but not for the 5000 typed characters.
  EXPECT_LT(error.size(), 120);
  EXPECT_TRUE(error.startsWith(u'「' + QString(40, u'x') + QStringLiteral("…」")));
}

}  // namespace
