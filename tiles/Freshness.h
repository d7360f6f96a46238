#pragma once

#include <cstdint>

#include "platform/HttpClient.h"

// How long a tile without explicit expiry is kept fresh: a tenth of its age
// at fetching (since its Last-Modified), within these bounds ("[Cache]
// MinAgeDays" and "MaxAgeDays").
struct FreshnessBounds {
  int minAgeDays = 7;
  int maxAgeDays = 365;
};

// When a tile fetched at fetchedAt (seconds since the epoch) with these
// headers goes stale, in seconds since the epoch, as a private cache judges
// it: Cache-Control max-age (s-maxage is for shared caches), else Expires
// less Date; no-cache, no-store or a value that does not read is stale at
// once (fetchedAt). With neither, the bounded tenth of its age.
std::int64_t ExpiryOf(const platform::CacheHeaders& headers, std::int64_t fetchedAt, const FreshnessBounds& bounds);
