#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

// How the cache dialogs write their figures: digits grouped and the decimal
// point as the user's locale writes them, sizes in the unit that suits them.

// 1064958 -> "1,064,958".
QString GroupedNumber(std::int64_t value);
// An estimate in megabytes of 1000 kB: "4.41 MB" below 1000 MB, then "74.55 GB";
// at most two decimals, no trailing zeros.
QString MegabytesText(double megabytes);
// Bytes on disk: "0 KB" to "999.9 KB", then MB and GB as for an estimate.
QString BytesText(std::int64_t bytes);
// Seconds as "45 秒", "3 分 20 秒", "2 時間 5 分".
QString DurationText(std::int64_t seconds);
// A pace of tiles: "8.5 枚/秒" below 100, then "1,234 枚/秒".
QString RateText(double tilesPerSecond);

// Tiles a second over the last few seconds of a run, and the time left at
// that pace. Fed the tiles done so far at a time of the caller's clock.
class RateMeter {
 public:
  static constexpr std::int64_t WindowMs = 5000;

  void Reset() { m_samples.clear(); }
  void Add(std::int64_t ms, std::int64_t done);
  // None until the samples span a quarter of a second.
  std::optional<double> PerSecond() const;
  // Seconds to do remaining tiles; none without a pace.
  std::optional<std::int64_t> SecondsFor(std::int64_t remaining) const;

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> m_samples;  // (ms, done), oldest first
};
