#include "platform/Format.h"

#include <QLocale>
#include <cmath>

namespace platform {

QString FloatToStr(double value) {
  if (std::isnan(value)) return QStringLiteral("NAN");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
  if (value == 0) return QStringLiteral("0");  // also for -0
  QString text = QString::number(value, 'g', 15);
  const qsizetype e = text.indexOf(u'e');
  if (e >= 0) {
    // 1e+15 -> 1E15, 1e-06 -> 1E-6
    const QString mantissa = text.left(e);
    QString exponent = text.mid(e + 1);
    const bool negative = exponent.startsWith(u'-');
    if (exponent.startsWith(u'+') || negative) exponent.remove(0, 1);
    while (exponent.size() > 1 && exponent.startsWith(u'0')) exponent.remove(0, 1);
    text = mantissa + u'E' + (negative ? QStringLiteral("-") : QString()) + exponent;
  }
  // Asked once: the pointer readout formats three numbers at every move.
  static const QString separator = QLocale::system().decimalPoint();
  if (separator != QStringLiteral(".")) text.replace(u'.', separator);
  return text;
}

}  // namespace platform
