#pragma once

#include <QString>
#include <string_view>

namespace platform {

// A real number in the general format with up to 15 significant digits: no
// trailing zeros, an exponent only for very large or very small magnitudes
// ("1E15", "1E-6"), the user's decimal separator.
QString FloatToStr(double value);
// The same between an ASCII prefix and suffix (up to 24 characters each), made in one piece.
QString FloatToStr(double value, const char* prefix, const char* suffix);

// A real number rounded to at most decimals places (0 to 15), without
// trailing zeros, between an ASCII prefix and suffix (up to 24 characters
// each); NAN and INF as FloatToStr says them.
QString DecimalsToStr(double value, int decimals, const char* prefix, const char* suffix);

// Two integers after their ASCII labels ("X100 Y200"), made in one piece, as
// the pointer readouts are at every move.
QString PairText(std::string_view first, int a, std::string_view second, int b);

}  // namespace platform
