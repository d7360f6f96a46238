#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace platform {

// An HTTP date in any of the three forms servers send (IMF-fixdate, the
// obsolete RFC 850 and asctime forms), as seconds since the epoch; nullopt
// for anything else.
std::optional<std::int64_t> ParseHttpDate(const QString& text);
// How many seconds a Retry-After value asks to wait: delta-seconds, or an
// HTTP date counted from the answer's Date (from now when the answer has
// none that reads). A date already past is 0; a number too large for the
// type is read as its largest value. nullopt for anything else (a sign, a
// fraction, a word), which asks for no particular wait.
std::optional<std::int64_t> RetryAfterSeconds(const QString& value, const QString& answerDate, std::int64_t now);
// Seconds since the epoch as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
QString FormatHttpDate(std::int64_t secondsSinceEpoch);

}  // namespace platform
