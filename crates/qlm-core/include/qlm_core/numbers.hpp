#pragma once
// Rounding and the numbers shown to users.
#include <string>

namespace qlm_core {

// Rounds to `digits` decimals, a tie going away from zero, on the binary value: x * 10^digits
// rounded half away from zero, then divided by 10^digits, all in double precision. So 1.005 at
// 2 decimals gives 1.0 and 4.0005 at 3 gives 4.0 (their products lie just below the half).
// Negative digits round to tens, hundreds ... (x / 10^-digits rounded, times 10^-digits).
// Non-finite values come back unchanged, and so does a value too large to scale; -0.0 never
// comes back.
double round_half_away(double x, int digits);

// The number with exactly `decimals` decimals (rounded as above) and a decimal comma:
// decimal_comma(1500.0 / 1000, 1) == "1,5", decimal_comma(-2.25, 1) == "-2,3".
// A value that rounds to zero is written without a sign. Non-finite values read "NaN",
// "inf" and "-inf".
std::string decimal_comma(double x, int decimals);

// As decimal_comma, then trailing zeros and a trailing comma dropped:
// decimal_comma_trimmed(7.4, 2) == "7,4", (20.0, 2) == "20", (1.38, 2) == "1,38".
std::string decimal_comma_trimmed(double x, int decimals);

// The shortest decimal form with a point that reads back to the same value, never with an
// exponent: 70000, -40000, 0.5; "NaN", "inf", "-inf".
std::string plain_number(double x);

}  // namespace qlm_core
