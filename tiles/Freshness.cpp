#include "tiles/Freshness.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/HttpDate.h"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The largest delta-seconds a cache need keep (RFC 9111, 1.2.2): larger
// values, however long, read as this.
constexpr std::int64_t kLongestMaxAge = std::int64_t{1} << 31;

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool IsTokenChar(QChar c) {
  const char16_t u = c.unicode();
  if (u <= 0x20 || u >= 0x7f) return false;
  return QStringView(u"()<>@,;:\\\"/[]?={}").indexOf(c) < 0;
}

bool IsBlank(QChar c) { return c == u' ' || c == u'\t'; }

struct Directive {
  QString name;   // lower case
  QString value;  // unquoted
  bool hasValue = false;
  bool wellFormed = true;
};

// The directives of a Cache-Control value, comma separated; a comma inside a
// quoted value belongs to the value.
std::vector<Directive> DirectivesOf(const QString& text) {
  std::vector<Directive> directives;
  qsizetype at = 0;
  const qsizetype size = text.size();
  while (at < size) {
    while (at < size && (IsBlank(text[at]) || text[at] == u',')) ++at;
    if (at >= size) break;
    Directive d;
    const qsizetype nameStart = at;
    while (at < size && IsTokenChar(text[at])) ++at;
    d.name = text.mid(nameStart, at - nameStart).toLower();
    if (d.name.isEmpty()) d.wellFormed = false;
    if (at < size && text[at] == u'=') {
      ++at;
      d.hasValue = true;
      if (at < size && text[at] == u'"') {
        ++at;
        bool closed = false;
        while (at < size) {
          const QChar c = text[at++];
          if (c == u'"') {
            closed = true;
            break;
          }
          if (c == u'\\' && at < size) {
            d.value += text[at++];
          } else {
            d.value += c;
          }
        }
        if (!closed) d.wellFormed = false;
      } else {
        const qsizetype valueStart = at;
        while (at < size && IsTokenChar(text[at])) ++at;
        d.value = text.mid(valueStart, at - valueStart);
      }
    }
    while (at < size && IsBlank(text[at])) ++at;
    // Anything else before the next comma spoils this directive only.
    if (at < size && text[at] != u',') {
      d.wellFormed = false;
      while (at < size && text[at] != u',') ++at;
    }
    directives.push_back(std::move(d));
  }
  return directives;
}

// delta-seconds: one or more digits, nothing else.
std::optional<std::int64_t> DeltaSeconds(const Directive& d) {
  if (!d.wellFormed || !d.hasValue || d.value.isEmpty()) return std::nullopt;
  std::int64_t seconds = 0;
  for (QChar c : d.value) {
    if (c < u'0' || c > u'9') return std::nullopt;
    seconds = std::min(kLongestMaxAge, seconds * 10 + (c.unicode() - u'0'));
  }
  return seconds;
}

// What Cache-Control says: nothing, the freshness lifetime in seconds, or
// stale at once (0).
std::optional<std::int64_t> CacheControlLifetime(const QString& cacheControl) {
  std::optional<std::int64_t> lifetime;
  bool stale = false;
  for (const Directive& d : DirectivesOf(cacheControl)) {
    if (d.name == u"no-store" || d.name == u"no-cache") {
      // A no-cache naming header fields is treated as plain no-cache: tiles
      // keep no header but their validators, so the lighter form gains nothing.
      stale = true;
    } else if (d.name == u"max-age") {
      const std::optional<std::int64_t> seconds = DeltaSeconds(d);
      // Two max-ages that disagree make the answer stale (RFC 9111, 4.2.1).
      if (!seconds || (lifetime && *lifetime != *seconds)) {
        stale = true;
      } else {
        lifetime = seconds;
      }
    }
    // s-maxage is for shared caches; must-revalidate, public, private and
    // immutable change nothing for this one.
  }
  if (stale) return 0;
  return lifetime;
}

}  // namespace

std::int64_t ExpiryOf(const platform::CacheHeaders& headers, std::int64_t fetchedAt, const FreshnessBounds& bounds) {
  if (const std::optional<std::int64_t> lifetime = CacheControlLifetime(headers.cacheControl))
    return SaturatingAdd(fetchedAt, *lifetime);

  if (!headers.expires.trimmed().isEmpty()) {
    const std::optional<std::int64_t> expires = platform::ParseHttpDate(headers.expires);
    if (!expires) return fetchedAt;
    // Against the server's own clock when it sent one, so that a clock of
    // ours that is off does not shorten or stretch the lifetime.
    const std::optional<std::int64_t> date = platform::ParseHttpDate(headers.date);
    const std::int64_t lifetime = SaturatingSub(*expires, date ? *date : fetchedAt);
    return SaturatingAdd(fetchedAt, std::max<std::int64_t>(0, lifetime));
  }

  std::int64_t lifetime = 0;
  if (const std::optional<std::int64_t> modified = platform::ParseHttpDate(headers.lastModified))
    lifetime = std::max<std::int64_t>(0, SaturatingSub(fetchedAt, *modified)) / 10;
  // Bounds straight from the settings: a negative least is none, a most below
  // the least is the least. Days of an int fit in 64 bits as seconds.
  const std::int64_t least = std::int64_t{std::max(0, bounds.minAgeDays)} * kSecondsPerDay;
  const std::int64_t most = std::max(least, std::int64_t{bounds.maxAgeDays} * kSecondsPerDay);
  return SaturatingAdd(fetchedAt, std::clamp(lifetime, least, most));
}
