#include "platform/HttpDate.h"

#include <QDateTime>
#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace platform {
namespace {

// Our own reader rather than curl_getdate, which takes almost any text for a
// date (a bare number, "0", a date in a local zone): an Expires that is not
// one of the three forms must read as no date at all.

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(std::int64_t year, int month) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil); year within a few million either way of ours.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  const int month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// A cursor over the text that takes exactly what the grammar names.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool AtEnd() const { return m_at == m_text.size(); }

  bool Literal(std::string_view literal) {
    if (m_text.substr(m_at, literal.size()) != literal) return false;
    m_at += literal.size();
    return true;
  }

  // Exactly count digits.
  bool Digits(size_t count, int& value) {
    if (m_text.size() - m_at < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = m_text[m_at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    m_at += count;
    return true;
  }

  // One of names, as an index.
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& index) {
    // The longest first: no name here is a prefix of another, but keep it safe.
    int best = -1;
    for (size_t i = 0; i < N; ++i)
      if (m_text.substr(m_at, names[i].size()) == names[i] &&
          (best < 0 || names[i].size() > names[static_cast<size_t>(best)].size()))
        best = static_cast<int>(i);
    if (best < 0) return false;
    m_at += names[static_cast<size_t>(best)].size();
    index = best;
    return true;
  }

  // time-of-day = hour ":" minute ":" second, each two digits.
  bool TimeOfDay(int& hour, int& minute, int& second) {
    return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") && Digits(2, second);
  }

 private:
  std::string_view m_text;
  size_t m_at = 0;
};

struct Fields {
  std::int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(std::string_view text, Fields& f) {
  Reader r(text);
  int weekday = 0, month = 0, year = 0;
  if (!(r.OneOf(kDays, weekday) && r.Literal(", ") && r.Digits(2, f.day) && r.Literal(" ") && r.OneOf(kMonths, month) &&
        r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") && r.TimeOfDay(f.hour, f.minute, f.second) &&
        r.Literal(" GMT") && r.AtEnd()))
    return false;
  f.month = month + 1;
  f.year = year;
  return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; now is the year the two digits are read against.
bool ReadRfc850(std::string_view text, std::int64_t nowYear, Fields& f) {
  Reader r(text);
  int weekday = 0, month = 0, shortYear = 0;
  if (!(r.OneOf(kLongDays, weekday) && r.Literal(", ") && r.Digits(2, f.day) && r.Literal("-") &&
        r.OneOf(kMonths, month) && r.Literal("-") && r.Digits(2, shortYear) && r.Literal(" ") &&
        r.TimeOfDay(f.hour, f.minute, f.second) && r.Literal(" GMT") && r.AtEnd()))
    return false;
  f.month = month + 1;
  // A two-digit year more than 50 years ahead is the latest past year with
  // those digits (RFC 9110, 5.6.7).
  const std::int64_t century = nowYear - nowYear % 100;
  std::int64_t year = century + shortYear;
  if (year > nowYear + 50) year -= 100;
  if (year < nowYear - 49) year += 100;
  f.year = year;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool ReadAsctime(std::string_view text, Fields& f) {
  Reader r(text);
  int weekday = 0, month = 0, year = 0;
  if (!(r.OneOf(kDays, weekday) && r.Literal(" ") && r.OneOf(kMonths, month) && r.Literal(" "))) return false;
  // The day is two digits, or a space and one digit.
  if (!(r.Literal(" ") ? r.Digits(1, f.day) : r.Digits(2, f.day))) return false;
  if (!(r.Literal(" ") && r.TimeOfDay(f.hour, f.minute, f.second) && r.Literal(" ") && r.Digits(4, year) && r.AtEnd()))
    return false;
  f.month = month + 1;
  f.year = year;
  return true;
}

bool InRange(const Fields& f) {
  // A leap second (":60") is let through and lands on the next minute.
  return f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) && f.hour <= 23 && f.minute <= 59 && f.second <= 60;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(const QString& text) {
  // Only blanks around the value, as a header line may carry them.
  const QString trimmed = text.trimmed();
  if (trimmed.size() > 40) return std::nullopt;
  const QByteArray bytes = trimmed.toLatin1();
  // The weekday the text names is not checked against the date: the date
  // is what is used.
  const std::string_view view(bytes.constData(), static_cast<size_t>(bytes.size()));
  Fields f;
  const std::int64_t nowYear = QDateTime::currentDateTimeUtc().date().year();
  if (!ReadImfFixdate(view, f) && !ReadRfc850(view, nowYear, f) && !ReadAsctime(view, f)) return std::nullopt;
  if (!InRange(f)) return std::nullopt;
  return DaysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<std::int64_t> RetryAfterSeconds(const QString& value, const QString& answerDate, std::int64_t now) {
  const QString trimmed = value.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // delta-seconds = 1*DIGIT, however many digits a server sends.
  if (std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    std::int64_t seconds = 0;
    for (const QChar c : trimmed) {
      const int digit = c.unicode() - u'0';
      if (seconds > (kLargest - digit) / 10) return kLargest;
      seconds = seconds * 10 + digit;
    }
    return seconds;
  }
  const std::optional<std::int64_t> until = ParseHttpDate(trimmed);
  if (!until) return std::nullopt;
  // The two dates are the server's own clock, so its skew from ours does not count.
  const std::int64_t from = ParseHttpDate(answerDate).value_or(now);
  if (*until <= from) return 0;
  // Wide enough for any clock the caller has.
  const __int128 wait = static_cast<__int128>(*until) - from;
  return wait > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                         : static_cast<std::int64_t>(wait);
}

QString FormatHttpDate(std::int64_t secondsSinceEpoch) {
  // The form has four digits for the year: times outside 0000 to 9999 are
  // written as the nearest that fits.
  static const std::int64_t first = DaysFromCivil(0, 1, 1) * kSecondsPerDay;
  static const std::int64_t last = DaysFromCivil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
  const std::int64_t seconds = std::clamp(secondsSinceEpoch, first, last);
  // Floor division: times before 1970 are negative.
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t ofDay = seconds % kSecondsPerDay;
  if (ofDay < 0) {
    ofDay += kSecondsPerDay;
    --days;
  }
  const Civil date = CivilFromDays(days);
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;
  const int hour = static_cast<int>(ofDay / 3600);
  const int minute = static_cast<int>(ofDay / 60 % 60);
  const int second = static_cast<int>(ofDay % 60);
  return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 GMT")
      .arg(QLatin1String(kDays[static_cast<size_t>(weekday)].data(), kDays[0].size()))
      .arg(date.day, 2, 10, QLatin1Char('0'))
      .arg(QLatin1String(kMonths[static_cast<size_t>(date.month - 1)].data(), kMonths[0].size()))
      .arg(date.year, 4, 10, QLatin1Char('0'))
      .arg(hour, 2, 10, QLatin1Char('0'))
      .arg(minute, 2, 10, QLatin1Char('0'))
      .arg(second, 2, 10, QLatin1Char('0'));
}

}  // namespace platform
