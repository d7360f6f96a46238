#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace platform {

// An HTTP date in any of the three forms servers send (IMF-fixdate, the
// obsolete RFC 850 and asctime forms), as seconds since the epoch; nullopt
// for anything else.
std::optional<std::int64_t> ParseHttpDate(const QString& text);
// Seconds since the epoch as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
QString FormatHttpDate(std::int64_t secondsSinceEpoch);

}  // namespace platform
