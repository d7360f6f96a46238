#include "platform/Format.h"

#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform {
namespace {

// Writes the general-format text of value at out (room for 32 bytes) and
// returns its end. std::to_chars is correctly rounded, takes no locale and
// is far cheaper than QString::number, which matters at every pointer move.
char* WriteGeneral(double value, char* out) {
  if (std::isnan(value)) return std::strcpy(out, "NAN") + 3;
  if (std::isinf(value)) return value > 0 ? std::strcpy(out, "INF") + 3 : std::strcpy(out, "-INF") + 4;
  if (value == 0) return std::strcpy(out, "0") + 1;  // also for -0
  char digits[40];
  char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 15).ptr;
  char* e = std::find(digits, end, 'e');
  out = std::copy(digits, e, out);
  if (e == end) return out;
  // 1e+15 -> 1E15, 1e-06 -> 1E-6
  *out++ = 'E';
  char* exponent = e + 1;
  if (*exponent == '-') *out++ = '-';
  if (*exponent == '+' || *exponent == '-') ++exponent;
  while (end - exponent > 1 && *exponent == '0') ++exponent;
  return std::copy(exponent, end, out);
}

QString WithSeparator(QString text) {
  // Asked once: the pointer readout formats three numbers at every move.
  static const QString separator = QLocale::system().decimalPoint();
  if (separator != QStringLiteral(".")) text.replace(u'.', separator);
  return text;
}

}  // namespace

QString FloatToStr(double value) { return FloatToStr(value, "", ""); }

QString FloatToStr(double value, const char* prefix, const char* suffix) {
  char buffer[96];
  const size_t prefixLength = std::min<size_t>(std::strlen(prefix), 24);
  char* out = std::copy(prefix, prefix + prefixLength, buffer);
  out = WriteGeneral(value, out);
  const size_t suffixLength = std::min<size_t>(std::strlen(suffix), 24);
  out = std::copy(suffix, suffix + suffixLength, out);
  return WithSeparator(QString::fromLatin1(buffer, out - buffer));
}

QString DecimalsToStr(double value, int decimals, const char* prefix, const char* suffix) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e15) return FloatToStr(value, prefix, suffix);
  char buffer[96];
  const size_t prefixLength = std::min<size_t>(std::strlen(prefix), 24);
  char* out = std::copy(prefix, prefix + prefixLength, buffer);
  char* number = out;
  // Below 1e15 and at most 15 places: 32 characters hold it.
  out = std::to_chars(out, out + 40, value, std::chars_format::fixed, std::clamp(decimals, 0, 15)).ptr;
  if (std::find(number, out, '.') != out) {
    while (out[-1] == '0') --out;
    if (out[-1] == '.') --out;
  }
  // Rounded to nothing: no sign on the zero.
  if (out - number == 2 && number[0] == '-' && number[1] == '0') number[0] = '0', out = number + 1;
  const size_t suffixLength = std::min<size_t>(std::strlen(suffix), 24);
  out = std::copy(suffix, suffix + suffixLength, out);
  return WithSeparator(QString::fromLatin1(buffer, out - buffer));
}

QString PairText(std::string_view first, int a, std::string_view second, int b) {
  char buffer[64];
  // Two ints take at most 22 bytes; longer labels are joined the slow way.
  if (first.size() + second.size() > sizeof buffer - 22) {
    return QString::fromLatin1(first.data(), qsizetype(first.size())) + QString::number(a) +
           QString::fromLatin1(second.data(), qsizetype(second.size())) + QString::number(b);
  }
  char* out = std::copy(first.begin(), first.end(), buffer);
  out = std::to_chars(out, buffer + sizeof buffer, a).ptr;
  out = std::copy(second.begin(), second.end(), out);
  out = std::to_chars(out, buffer + sizeof buffer, b).ptr;
  return QString::fromLatin1(buffer, out - buffer);
}

}  // namespace platform
