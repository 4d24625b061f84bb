#include "qlm_core/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qlm_core {

double round_half_away(double x, int digits) {
  if (!std::isfinite(x)) return x;
  if (x == 0) return 0.0;
  // Shortest round-trip form in scientific notation: "-d.ddddde-xx".
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  const bool neg = buf[0] == '-';
  const char* e = std::find(static_cast<const char*>(buf), end, 'e');
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp10);
  // The significant digits d0 d1 d2 ..., one before the point: value = d0.d1d2... * 10^exp10.
  // One leading zero is kept free for a carry.
  char mant[40] = {'0'};
  int n = 1;
  for (const char* p = buf + (neg ? 1 : 0); p < e; ++p)
    if (*p != '.') mant[n++] = *p;
  // Digits kept (after the carry place): those with place value >= 10^-digits.
  const long keep = static_cast<long>(exp10) + 1 + digits;
  if (keep >= n - 1) return x;  // already that short
  if (keep < 0) return 0.0;      // less than half a unit of the last place kept
  const int last = static_cast<int>(keep);  // index of the last kept digit, the carry place counted
  if (mant[last + 1] >= '5') {               // a tie is 5 and nothing after: away from zero too
    int i = last;
    while (mant[i] == '9') mant[i--] = '0';
    ++mant[i];
  }
  // mant[0..last] is an integer count of units of 10^-digits.
  char out[64];
  char* o = out;
  if (neg) *o++ = '-';
  for (int i = 0; i <= last; ++i) *o++ = mant[i];
  *o++ = 'e';
  o = std::to_chars(o, out + sizeof out, -digits).ptr;
  double r = 0;
  std::from_chars(out, o, r, std::chars_format::scientific);
  return r == 0 ? 0.0 : r;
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
  if (s.find(',') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == ',') s.pop_back();
  return s;
}

}  // namespace qlm_core
