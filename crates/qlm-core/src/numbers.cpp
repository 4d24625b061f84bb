/*
 * Rounds doubles and turns them into text, with a decimal comma or a plain point. The trimmed form
 * builds on the comma form, which rounds through round_half_away; NaN and infinities become words.
 */
#include "qlm_core/numbers.hpp"

#include <charconv>
#include <cmath>

namespace qlm_core {

double round_half_away(double x, int digits) {
  if (!std::isfinite(x)) return x;
  double r;
  if (digits >= 0) {
    const double scale = std::pow(10.0, digits);
    const double scaled = x * scale;
    if (!std::isfinite(scaled)) return x;  // far beyond any decimal that could be rounded
    // std::round moves halves away from zero: 0.125 with 2 digits scales to 12.5, rounds to 13 and
    // gives 0.13.
    r = std::round(scaled) / scale;
  } else {
    const double scale = std::pow(10.0, -digits);
    r = std::round(x / scale) * scale;
  }
  return r == 0 ? 0.0 : r;  // never -0
}

std::string decimal_comma(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  const double r = round_half_away(x, decimals);
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, r == 0 ? 0.0 : r, std::chars_format::fixed, decimals);
  std::string s(buf, res.ptr);
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

std::string decimal_comma_trimmed(double x, int decimals) {
  std::string s = decimal_comma(x, decimals);
  // Without a comma there is no fraction, and the loop below would cut 100 down to 1.
  if (s.find(',') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == ',') s.pop_back();
  return s;
}

std::string plain_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qlm_core
