// When a cached tile goes stale, and the HTTP dates that decide it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <limits>

#include "platform/HttpDate.h"
#include "platform/IniFile.h"
#include "tiles/Freshness.h"
#include "tiles/TileLayer.h"

namespace {

using platform::CacheHeaders;
using platform::FormatHttpDate;
using platform::ParseHttpDate;

// Checks the chain that decides a tile's freshness: dates are read from HTTP text, caching headers
// and a fetch time become an expiry moment, and the age bounds for that come from the settings
// file. Most checks are rows of a table, each pairing an input with its exact expected result, so
// a new case is usually one more row. Times are whole seconds since 1970 in 64 bits, while the
// bounds are in days. Malformed input has a defined result too: a tile stale at once, no date, or
// a default setting with a message.
constexpr std::int64_t kDay = 86400;
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t k1994 = 784111777;
// About 29 years after k1994. A tenth of that gap is 91588822 seconds, some 1060 days, which is
// why a Last-Modified of 1994 runs into the 365-day bound.
constexpr std::int64_t kFetched = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The last moment that fits. Rows near it expect the sum to stop here, as signed overflow would be
// undefined.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The caching headers of an answer; the validators play no part here.
CacheHeaders Sent(const char* cacheControl = "", const char* expires = "", const char* date = "") {
  CacheHeaders headers;
  headers.cacheControl = QString::fromLatin1(cacheControl);
  headers.expires = QString::fromLatin1(expires);
  headers.date = QString::fromLatin1(date);
  return headers;
}
// Leaves Cache-Control and Expires empty, so that ExpiryOf has only the age since Last-Modified
// and the bounds to go by.
CacheHeaders LastModified(const char* lastModified) {
  CacheHeaders headers;
  headers.lastModified = QString::fromLatin1(lastModified);
  return headers;
}

struct ExpiryCase {
  const char* what;
  CacheHeaders headers;
  std::int64_t fetchedAt;
  FreshnessBounds bounds;
  // An absolute moment, not a lifetime; a value equal to fetchedAt means the tile is stale at
  // once.
  std::int64_t expiry;
};

// GoogleTest finds this by the argument's namespace and shows the row's description on failure
// instead of the raw bytes of the struct.
void PrintTo(const ExpiryCase& c, std::ostream* out) { *out << c.what; }

// The least and the most age in days, in that order. They limit only the guessed lifetime:
// max-age=60 still expires after a minute.
const FreshnessBounds kUsual{7, 365};

// The rows follow the order of precedence: no-store or no-cache, then max-age, then Expires less
// Date, then a tenth of the age since Last-Modified, held within the bounds. From 17 July to 14
// November 2023 is 120 days, which gives 12; a one-day-old tile is raised to 7 days. A max-age or
// Expires that is present but unreadable means stale at once, not a fall to the next rule, whereas
// an unreadable Date or Last-Modified counts as absent. Where the bounds cross, as in {10, 2}, the
// least wins.
const ExpiryCase kExpiries[] = {
    {"max-age counts from the fetch", Sent("max-age=3600"), kFetched, kUsual, kFetched + 3600},
    {"max-age=0 is stale at once", Sent("max-age=0"), kFetched, kUsual, kFetched},
    {"s-maxage alone is for shared caches: the heuristic decides", Sent("s-maxage=600"), kFetched, kUsual,
     kFetched + 7 * kDay},
    {"s-maxage beside max-age does not win", Sent("s-maxage=600, max-age=60"), kFetched, kUsual, kFetched + 60},
    {"max-age wins over Expires", Sent("max-age=60", "Tue, 14 Nov 2023 23:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 GMT"),
     kFetched, kUsual, kFetched + 60},
    {"directives in any case, blanks around", Sent("  PUBLIC ,Max-Age=120 , Must-Revalidate"), kFetched, kUsual,
     kFetched + 120},
    {"a quoted max-age is read", Sent("max-age=\"90\""), kFetched, kUsual, kFetched + 90},
    {"a comma inside another's quoted value splits nothing", Sent("x-note=\"a, max-age=5\", max-age=70"), kFetched,
     kUsual, kFetched + 70},
    {"lines joined by the client", Sent("public, immutable, max-age=31536000"), kFetched, kUsual, kFetched + 31536000},
    {"a huge max-age saturates at 2^31", Sent("max-age=99999999999999999999999999"), kFetched, kUsual,
     kFetched + (std::int64_t{1} << 31)},
    {"no overflow at the far end of time", Sent("max-age=3600"), kMax - 10, kUsual, kMax},
    {"no-cache is stale at once", Sent("no-cache, max-age=3600"), kFetched, kUsual, kFetched},
    {"no-store is stale at once", Sent("max-age=3600, NO-STORE"), kFetched, kUsual, kFetched},
    {"no-cache with field names is still no-cache", Sent("no-cache=\"Set-Cookie\", max-age=3600"), kFetched, kUsual,
     kFetched},
    {"max-age with letters", Sent("max-age=abc"), kFetched, kUsual, kFetched},
    {"a negative max-age", Sent("max-age=-5"), kFetched, kUsual, kFetched},
    {"an empty max-age", Sent("max-age="), kFetched, kUsual, kFetched},
    {"a max-age without a value", Sent("max-age"), kFetched, kUsual, kFetched},
    {"a max-age with a fraction", Sent("max-age=5.5"), kFetched, kUsual, kFetched},
    {"two max-ages that disagree", Sent("max-age=60, max-age=120"), kFetched, kUsual, kFetched},
    {"an unclosed quote", Sent("max-age=\"60"), kFetched, kUsual, kFetched},
    {"Expires less Date, added to the fetch",
     Sent("", "Sun, 06 Nov 1994 09:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"), kFetched, kUsual, kFetched + 3600},
    {"Expires and Date in the other two forms", Sent("", "Sun Nov  6 10:49:37 1994", "Sunday, 06-Nov-94 08:49:37 GMT"),
     kFetched, kUsual, kFetched + 7200},
    {"Expires before Date is stale now", Sent("", "Sun, 06 Nov 1994 07:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"),
     kFetched, kUsual, kFetched},
    {"Expires without Date is measured against the fetch", Sent("", "Tue, 14 Nov 2023 23:13:20 GMT"), kFetched, kUsual,
     kFetched + 3600},
    {"Expires with an unreadable Date likewise", Sent("", "Tue, 14 Nov 2023 23:13:20 GMT", "yesterday"), kFetched,
     kUsual, kFetched + 3600},
    {"Expires in the past without Date", Sent("", "Sun, 06 Nov 1994 08:49:37 GMT"), kFetched, kUsual, kFetched},
    {"Expires: 0", Sent("", "0", "Tue, 14 Nov 2023 22:13:20 GMT"), kFetched, kUsual, kFetched},
    {"Expires: -1", Sent("", "-1"), kFetched, kUsual, kFetched},
    {"Expires: a date in another zone", Sent("", "Tue, 14 Nov 2023 23:13:20 PST"), kFetched, kUsual, kFetched},
    {"Cache-Control without a lifetime leaves Expires to decide",
     Sent("public", "Tue, 14 Nov 2023 23:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 GMT"), kFetched, kUsual,
     kFetched + 3600},
    {"neither, no Last-Modified: the least age", Sent(), kFetched, kUsual, kFetched + 7 * kDay},
    {"neither: a tenth of the age since Last-Modified", LastModified("Mon, 17 Jul 2023 22:13:20 GMT"), kFetched, kUsual,
     kFetched + 12 * kDay},
    {"a young tile gets the least age", LastModified("Mon, 13 Nov 2023 22:13:20 GMT"), kFetched, kUsual,
     kFetched + 7 * kDay},
    {"an old tile gets the most age", LastModified("Sun, 06 Nov 1994 08:49:37 GMT"), kFetched, kUsual,
     kFetched + 365 * kDay},
    {"a Last-Modified after the fetch is no age", LastModified("Fri, 01 Jan 2100 00:00:00 GMT"), kFetched, kUsual,
     kFetched + 7 * kDay},
    {"an unreadable Last-Modified is no age", LastModified("1699000000"), kFetched, kUsual, kFetched + 7 * kDay},
    {"zero bounds: stale at once", LastModified("Sun, 06 Nov 1994 08:49:37 GMT"), kFetched, {0, 0}, kFetched},
    {"a negative least is none", Sent(), kFetched, {-30, 365}, kFetched},
    {"a most below the least is the least",
     LastModified("Sun, 06 Nov 1994 08:49:37 GMT"),
     kFetched,
     {10, 2},
     kFetched + 10 * kDay},
    {"int-wide bounds neither overflow nor wrap",
     LastModified("Sun, 06 Nov 1994 08:49:37 GMT"),
     kFetched,
     {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
     kFetched + (kFetched - k1994) / 10},
    {"the largest least, a most below it",
     Sent(),
     kFetched,
     {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()},
     kFetched + std::int64_t{std::numeric_limits<int>::max()} * kDay},
    {"a fetch time at the far past with an old Last-Modified", LastModified("Sun, 06 Nov 1994 08:49:37 GMT"),
     std::numeric_limits<std::int64_t>::min(), kUsual, std::numeric_limits<std::int64_t>::min() + 7 * kDay},
    {"a fetch time at the far future with an old Last-Modified", LastModified("Sat, 01 Jan 0000 00:00:00 GMT"),
     kMax - kDay, kUsual, kMax},
};

class Expiry : public ::testing::TestWithParam<ExpiryCase> {};

// Private is what makes s-maxage count for nothing: alone it leaves the 7-day guess, and beside
// max-age=60 the expiry is 60 seconds after the fetch.
TEST_P(Expiry, AsAPrivateCacheJudgesIt) {
  const ExpiryCase& c = GetParam();
  EXPECT_EQ(ExpiryOf(c.headers, c.fetchedAt, c.bounds), c.expiry);
}

// Without this line the suite would have no cases to run. Cases are numbered by their place in the
// table, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Headers, Expiry, ::testing::ValuesIn(kExpiries));

struct DateCase {
  const char* text;
  // Empty for a text that must be rejected. A number could not serve as the mark, because 0 and -1
  // are both valid moments here.
  std::optional<std::int64_t> seconds;
};

// Reading is strict inside the value and lenient only at its edges, where blanks and line ends are
// dropped. Numbers must fit the calendar, so 31 November is refused, but second 60 is allowed: 30
// June 2015 23:59:60 gives 1435708800, which is 1 July 00:00:00. A two-digit year of 94 gives 1994
// and one of 30 gives 2030.
const DateCase kDates[] = {
    // The three forms of one moment.
    {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
    {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
    {"Sun Nov  6 08:49:37 1994", k1994},
    {"Sun Nov 06 08:49:37 1994", k1994},           // asctime's day may also be two digits
    {"  Sun, 06 Nov 1994 08:49:37 GMT\t", k1994},  // blanks around the value, as a header has them
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},  // a leap day
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
    {"Tue, 30 Jun 2015 23:59:60 GMT", 1435708800},  // a leap second lands on the next minute
    {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},       // a wrong weekday: the date is what counts
    // Two digits: not more than 50 years ahead, else the century before.
    {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},
    // Rejected: not one of the three forms.
    {"", std::nullopt},
    {"0", std::nullopt},
    {"-1", std::nullopt},
    {"784111777", std::nullopt},
    {"yesterday", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
    {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // only GMT
    {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
    {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},   // the day has two digits
    {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},    // the year four
    {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},  // names as the grammar spells them
    {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
    {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
    {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},  // November has 30 days
    {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},  // 2023 no leap year
    {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
    {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
    {"Sun, 06-Nov-1994 08:49:37 GMT", std::nullopt},     // RFC 850 with a short day name and a long year
    {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},  // RFC 850 years have two digits
    {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun Nov 6 08:49:37 1994", std::nullopt},  // asctime pads a one-digit day with a space
    {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 GMT\n", k1994},  // a line end is a blank at the edge
    {"Sun, 06 Nov 1994 08:49:37\nGMT", std::nullopt},
};

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  for (const DateCase& c : kDates) {
    // The quotes in the message make blanks at the ends of a failing text visible.
    EXPECT_EQ(ParseHttpDate(QString::fromLatin1(c.text)), c.seconds) << '"' << c.text << '"';
  }
}

TEST(HttpDate, NonLatinAndLongTextsReadAsNoDate) {
  // A valid date but for its last character, which must neither be trimmed as a blank nor lost in
  // a conversion to Latin-1.
  EXPECT_EQ(ParseHttpDate(QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT日")), std::nullopt);
  // Digits alone, far more than any integer holds: the length must lead to a plain rejection.
  EXPECT_EQ(ParseHttpDate(QString(100000, u'9')), std::nullopt);
}

TEST(HttpDate, FormatsAsAnImfFixdateThatReadsBack) {
  EXPECT_EQ(FormatHttpDate(k1994), QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(FormatHttpDate(0), QStringLiteral("Thu, 01 Jan 1970 00:00:00 GMT"));
  // Before 1970 the day has to be rounded down: -1 is second 86399 of day -1, while a division
  // that truncates towards zero would put it on day 0.
  EXPECT_EQ(FormatHttpDate(-1), QStringLiteral("Wed, 31 Dec 1969 23:59:59 GMT"));
  EXPECT_EQ(FormatHttpDate(1709208000), QStringLiteral("Thu, 29 Feb 2024 12:00:00 GMT"));
  // Far outside the four digits of the year: the nearest date that has them.
  EXPECT_EQ(FormatHttpDate(std::numeric_limits<std::int64_t>::max()), QStringLiteral("Fri, 31 Dec 9999 23:59:59 GMT"));
  EXPECT_EQ(FormatHttpDate(std::numeric_limits<std::int64_t>::min()), QStringLiteral("Sat, 01 Jan 0000 00:00:00 GMT"));

  // Every kind of day of a few centuries, before and after 1970, and the ends.
  const std::int64_t first = -62167219200;
  const std::int64_t last = 253402300799;
  // The dates probe the century rule: 2000 has a 29 February, but in 1900 and 2100 the day after
  // 28 February is 1 March.
  std::vector<std::int64_t> moments = {
      first,      first + 1, last - 1, last, 951782400 /* 2000-02-29 */, 4107542400 /* 2100-03-01 */,
      -2203891200 /* 1900-03-01 */};
  // The step is 90 days, 29 minutes and 37 seconds, so the time of day shifts along with the date.
  // The range runs from 1811 into 2223.
  for (std::int64_t t = -5000000000; t < 8000000000; t += 7777777) moments.push_back(t);
  for (std::int64_t t : moments) {
    const QString text = FormatHttpDate(t);
    // Reading back proves that both directions agree, not that either is right; the fixed texts
    // above pin the actual dates.
    EXPECT_EQ(ParseHttpDate(text), t) << text.toStdString();
  }
}

// --- the settings of the bounds and the size limit ---

struct CacheSettingsCase {
  const char* what;
  // The lines written below the [Cache] heading, each ending in a line break.
  const char* cacheSection;
  int minAgeDays;
  int maxAgeDays;
  int maxSizeMB;
  // The keys that the messages must name, in the order in which the messages arrive.
  std::vector<const char*> reportedKeys;
};

void PrintTo(const CacheSettingsCase& c, std::ostream* out) { *out << c.what; }

// A value that is junk or out of range is reported and replaced by its own default, while the
// other keys keep what they say. The ages are also checked as a pair: with MinAgeDays=400 and the
// default most of 365, both return to 7 and 365, and the message names MaxAgeDays although the
// file never set it.
const CacheSettingsCase kCacheSettings[] = {
    {"nothing set: the defaults", "", 7, 365, 0, {}},
    {"all set", "MinAgeDays=1\nMaxAgeDays=30\nMaxSizeMB=2048\n", 1, 30, 2048, {}},
    {"the ends of the ranges", "MinAgeDays=0\nMaxAgeDays=36500\nMaxSizeMB=16777216\n", 0, 36500, 16777216, {}},
    {"equal ages", "MinAgeDays=30\nMaxAgeDays=30\n", 30, 30, 0, {}},
    {"a negative age", "MinAgeDays=-1\n", 7, 365, 0, {"MinAgeDays"}},
    {"an age past a hundred years", "MaxAgeDays=36501\n", 7, 365, 0, {"MaxAgeDays"}},
    {"junk", "MinAgeDays=abc\nMaxSizeMB=12MB\n", 7, 365, 0, {"MinAgeDays", "MaxSizeMB"}},
    {"an empty value is no value: the default, unsaid", "MaxSizeMB=\n", 7, 365, 0, {}},
    {"a size past its range", "MaxSizeMB=16777217\n", 7, 365, 0, {"MaxSizeMB"}},
    {"a size past 64 bits", "MaxSizeMB=99999999999999999999999\n", 7, 365, 0, {"MaxSizeMB"}},
    {"a negative size", "MaxSizeMB=-1\n", 7, 365, 0, {"MaxSizeMB"}},
    {"the most below the least: both defaults", "MinAgeDays=40\nMaxAgeDays=20\n", 7, 365, 0, {"MaxAgeDays"}},
    {"a least above the default most", "MinAgeDays=400\n", 7, 365, 0, {"MaxAgeDays"}},
};

class CacheSettingsRead : public ::testing::TestWithParam<CacheSettingsCase> {};

TEST_P(CacheSettingsRead, ReportsEachUnacceptableValueByItsKey) {
  const CacheSettingsCase& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath("tileviewer.INI");
  {
    // The inner block closes the file, so its text is on disk before IniFile reads it.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("[Cache]\n") + c.cacheSection);
  }
  // Collects the messages through the callback, so that their number and order can be checked as
  // well as the values.
  QStringList reported;
  const CacheSettings cache =
      ReadCacheSettings(platform::IniFile(path), [&](const QString& message) { reported << message; });
  EXPECT_EQ(cache.minAgeDays, c.minAgeDays);
  EXPECT_EQ(cache.maxAgeDays, c.maxAgeDays);
  EXPECT_EQ(cache.maxSizeMB, c.maxSizeMB);
  // The bounds that ExpiryOf takes must carry the same two ages, not swapped; the size limit has
  // no part in them.
  const FreshnessBounds bounds = BoundsOf(cache);
  EXPECT_EQ(bounds.minAgeDays, c.minAgeDays);
  EXPECT_EQ(bounds.maxAgeDays, c.maxAgeDays);
  // Stops the test when the counts differ, since the loop below indexes both lists with the same
  // i. It also catches a message too many, as for an empty value, which must go unreported.
  ASSERT_EQ(reported.size(), static_cast<qsizetype>(c.reportedKeys.size())) << reported.join("; ").toStdString();
  for (size_t i = 0; i < c.reportedKeys.size(); ++i)
    EXPECT_TRUE(reported[static_cast<qsizetype>(i)].contains(QLatin1String(c.reportedKeys[i])))
        << reported[static_cast<qsizetype>(i)].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Settings, CacheSettingsRead, ::testing::ValuesIn(kCacheSettings));

}  // namespace
