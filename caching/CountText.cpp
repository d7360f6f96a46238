#include "caching/CountText.h"

#include <QLocale>
#include <cmath>

namespace {

// The user's locale, grouping digits even where it would leave them plain
// (the C locale omits its group separator by default).
QLocale Grouping() {
  QLocale locale;
  locale.setNumberOptions(QLocale::DefaultNumberOptions);
  return locale;
}

// value with up to decimals decimals, trailing zeros dropped.
QString Decimal(double value, int decimals) {
  const QLocale locale = Grouping();
  QString text = locale.toString(value, 'f', decimals);
  const QString point = locale.decimalPoint();
  if (decimals > 0 && text.contains(point)) {
    while (text.endsWith(u'0')) text.chop(1);
    if (text.endsWith(point)) text.chop(point.size());
  }
  return text;
}

}  // namespace

QString GroupedNumber(std::int64_t value) { return Grouping().toString(static_cast<qlonglong>(value)); }

QString MegabytesText(double megabytes) {
  if (!(megabytes > 0) || !std::isfinite(megabytes)) return QStringLiteral("0 MB");
  // The unit is chosen after rounding, so 999.999 MB reads "1 GB", never "1,000 MB".
  if (std::round(megabytes * 100) < 100000) return Decimal(megabytes, 2) + QStringLiteral(" MB");
  return Decimal(megabytes / 1000, 2) + QStringLiteral(" GB");
}

QString BytesText(std::int64_t bytes) {
  if (bytes <= 0) return QStringLiteral("0 KB");
  const double kilobytes = static_cast<double>(bytes) / 1000;
  if (std::round(kilobytes * 10) < 10000) return Decimal(kilobytes, 1) + QStringLiteral(" KB");
  return MegabytesText(kilobytes / 1000);
}

QString DurationText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return QStringLiteral("%1 秒").arg(seconds);
  if (seconds < 3600) return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
  return QStringLiteral("%1 時間 %2 分").arg(GroupedNumber(seconds / 3600)).arg(seconds % 3600 / 60);
}

QString RateText(double tilesPerSecond) {
  if (!(tilesPerSecond > 0) || !std::isfinite(tilesPerSecond)) return QStringLiteral("0 枚/秒");
  return Decimal(tilesPerSecond, tilesPerSecond < 100 ? 1 : 0) + QStringLiteral(" 枚/秒");
}

void RateMeter::Add(std::int64_t ms, std::int64_t done) {
  m_samples.emplace_back(ms, done);
  // One sample at or before the window's start stays, so the pace spans it.
  while (m_samples.size() >= 2 && m_samples[1].first <= ms - WindowMs) m_samples.pop_front();
}

std::optional<double> RateMeter::PerSecond() const {
  if (m_samples.size() < 2) return std::nullopt;
  const auto& [firstMs, firstDone] = m_samples.front();
  const auto& [lastMs, lastDone] = m_samples.back();
  if (lastMs - firstMs < 250 || lastDone < firstDone) return std::nullopt;
  return static_cast<double>(lastDone - firstDone) * 1000.0 / static_cast<double>(lastMs - firstMs);
}

std::optional<std::int64_t> RateMeter::SecondsFor(std::int64_t remaining) const {
  if (remaining <= 0) return 0;
  const std::optional<double> pace = PerSecond();
  if (!pace || *pace <= 0) return std::nullopt;
  // Beyond any run's length a figure means nothing (and would not fit).
  const double seconds = std::ceil(static_cast<double>(remaining) / *pace);
  if (seconds > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}
