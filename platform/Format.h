#pragma once

#include <QString>

namespace platform {

// A real number in the general format with up to 15 significant digits: no
// trailing zeros, an exponent only for very large or very small magnitudes
// ("1E15", "1E-6"), the user's decimal separator.
QString FloatToStr(double value);
// The same between an ASCII prefix and suffix (up to 24 characters each), made in one piece.
QString FloatToStr(double value, const char* prefix, const char* suffix);

}  // namespace platform
