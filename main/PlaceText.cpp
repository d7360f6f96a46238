#include "main/PlaceText.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

const QString kForms = QStringLiteral("「35.68, 139.76」または「z/x/y」の形で入力してください");

// A pasted page must not make the message as long as itself.
QString Quoted(const QString& text) {
  constexpr qsizetype kShown = 40;
  const QString shown = text.size() > kShown ? text.left(kShown) + QStringLiteral("…") : text;
  return u'「' + shown + u'」';
}

// Full-width digits, signs, commas and blanks become ASCII; the minus signs
// of other scripts become '-'.
QString Normalised(const QString& text) {
  QString plain = text.normalized(QString::NormalizationForm_KC);
  for (QChar& c : plain) {
    if (c == QChar(0x2212) || c == QChar(0x2012) || c == QChar(0x2013) || c == QChar(0xFE63)) c = u'-';
  }
  return plain.trimmed();
}

// A signed decimal integer; magnitudes past every range here saturate, so
// no digit string can overflow.
std::optional<std::int64_t> ReadInteger(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^([+-]?)([0-9]+)$"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  std::int64_t value = 0;
  for (QChar digit : match.capturedView(2)) {
    value = std::min(kCap, value * 10 + (digit.unicode() - u'0'));
  }
  return match.capturedView(1) == u"-" ? -value : value;
}

std::optional<Place> Fail(QString* error, const QString& message) {
  if (error) *error = message;
  return std::nullopt;
}

std::optional<Place> ParseTile(const QString& text, const QString& typed, QString* error) {
  const QStringList parts = text.split(u'/');
  std::int64_t numbers[3] = {};
  if (parts.size() != 3) {
    return Fail(error, Quoted(typed) + QStringLiteral("はタイルとして読めません。「z/x/y」の形で 3 つの整数を入力してください"));
  }
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::int64_t> number = ReadInteger(parts[i].trimmed());
    if (!number) {
      return Fail(error, Quoted(typed) +
                             QStringLiteral("はタイルとして読めません。「z/x/y」の z、x、y はどれも整数で入力してください"));
    }
    numbers[i] = *number;
  }
  const std::int64_t zoom = numbers[0];
  if (zoom < 0 || zoom > MaxPlaceZoom) {
    return Fail(error, QStringLiteral("ズーム z は 0 から %1 の範囲で入力してください").arg(MaxPlaceZoom));
  }
  // zoom <= 30, so the shift stays well inside 64 bits.
  const std::int64_t last = (std::int64_t{1} << zoom) - 1;
  const QString names[2] = {QStringLiteral("列 x"), QStringLiteral("行 y")};
  for (int i = 1; i < 3; ++i) {
    if (numbers[i] < 0 || numbers[i] > last) {
      return Fail(error, QStringLiteral("%1 はズーム %2 では 0 から %3 の範囲で入力してください")
                             .arg(names[i - 1])
                             .arg(zoom)
                             .arg(last));
    }
  }
  return TileKey(static_cast<int>(zoom), static_cast<int>(numbers[1]), static_cast<int>(numbers[2]));
}

std::optional<Place> ParseLatLon(const QString& text, const QString& typed, QString* error) {
  // Plain decimals only: no exponent, no "nan" or "inf", no thousands separators.
  static const QRegularExpression pattern(
      QStringLiteral(R"(^([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))\s*(?:,\s*|\s+)([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))$)"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return Fail(error, Quoted(typed) + QStringLiteral("は場所として読めません。") + kForms);
  // QString::toDouble reads the C locale's form whatever the user's locale;
  // a digit string past the double range gives no finite value.
  bool latitudeRead = false;
  bool longitudeRead = false;
  const double latitude = match.captured(1).toDouble(&latitudeRead);
  const double longitude = match.captured(2).toDouble(&longitudeRead);
  if (!latitudeRead || !std::isfinite(latitude) || std::fabs(latitude) > geometry::MaxLatitude) {
    return Fail(error, QStringLiteral("緯度は -85.05112878 から 85.05112878 の範囲で入力してください（「緯度, 経度」の順です）"));
  }
  if (!longitudeRead || !std::isfinite(longitude) || std::fabs(longitude) > 180.0) {
    return Fail(error, QStringLiteral("経度は -180 から 180 の範囲で入力してください"));
  }
  // "-0" is the same place as "0".
  return LatLon{latitude + 0.0, longitude + 0.0};
}

// -0.0000001 would print as "-0.000000".
QString Degrees(double value) {
  QString text = QString::number(value, 'f', 6);
  if (text == QLatin1String("-0.000000")) text.remove(0, 1);
  return text;
}

}  // namespace

QString PlaceText(double latitude, double longitude) { return Degrees(latitude) + QStringLiteral(", ") + Degrees(longitude); }

std::optional<Place> ParsePlace(const QString& text, QString* error) {
  const QString plain = Normalised(text);
  if (plain.isEmpty()) return Fail(error, QStringLiteral("場所が入力されていません。") + kForms);
  const QString typed = text.trimmed();
  if (plain.contains(u'/')) return ParseTile(plain, typed, error);
  return ParseLatLon(plain, typed, error);
}
