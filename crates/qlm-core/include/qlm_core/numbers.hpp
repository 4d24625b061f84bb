#pragma once
// Rounding and the numbers shown to users.
#include <string>

namespace qlm_core {

// Rounds to `digits` decimals, a tie going away from zero. Ties are judged on the decimal
// a person reads for the number (its shortest round-trip form), not on the binary value
// behind it: 1.005 rounds to 1.01 and 0.285 to 0.29, where x*100 rounded would give 1.0
// and 0.28. Digits may be negative (-2 rounds to hundreds). Non-finite values come back
// unchanged; -0.0 rounds to 0.0.
double round_half_away(double x, int digits);

// The number with exactly `decimals` decimals (rounded as above) and a decimal comma:
// decimal_comma(1500.0 / 1000, 1) == "1,5", decimal_comma(-2.25, 1) == "-2,3".
// A value that rounds to zero is written without a sign. Non-finite values read "NaN",
// "inf" and "-inf".
std::string decimal_comma(double x, int decimals);

// As decimal_comma, then trailing zeros and a trailing comma dropped:
// decimal_comma_trimmed(7.4, 2) == "7,4", (20.0, 2) == "20", (1.38, 2) == "1,38".
std::string decimal_comma_trimmed(double x, int decimals);

}  // namespace qlm_core
