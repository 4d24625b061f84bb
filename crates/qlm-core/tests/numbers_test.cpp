/*
 * Checks rounding to a number of decimal places and the text forms with a decimal comma built on
 * the same rule: halves go away from zero. The tables are mostly edge cases, where the binary
 * value of a number differs slightly from the decimal one written in the source.
 */
#include "qlm_core/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(RoundHalfAway, Table) {
  struct Case {
    double x;
    int digits;
    double want;
  };
  // Two neighbours show the rule: 2.675 times 100 comes out as exactly 267.5 and gives 2.68, while
  // 1.005 times 100 stays at 100.49999999999999 and gives 1.0. Negative digits round before the
  // point: 1250 with -2 is 12.5 hundreds, hence 1300.
  const Case cases[] = {
      {0.0125, 2, 0.01},
      {-0.0125, 2, -0.01},
      {0.0125, 3, 0.013},
      {-0.0125, 3, -0.013},
      {2.5, 0, 3.0},
      {-2.5, 0, -3.0},
      {0.5, 0, 1.0},
      {0.49999999999999994, 0, 0.0},  // floor(x + 0.5) gives 1 here
      // The binary value decides: x * 10^d just below the half goes down ...
      {1.005, 2, 1.0},
      {-1.005, 2, -1.0},
      {4.0005, 3, 4.0},
      {-4.0005, 3, -4.0},
      {0.285, 2, 0.28},
      {1.255, 2, 1.25},
      {9.995, 2, 9.99},
      // ... and a product that lands on the half goes away from zero.
      {2.675, 2, 2.68},
      {8.345, 2, 8.35},
      {1234.45, 1, 1234.5},
      {0.15, 1, 0.2},
      {0.35, 1, 0.4},
      {0.125, 2, 0.13},
      {-0.005, 2, -0.01},
      {99.95, 1, 100.0},
      {1250.0, -2, 1300.0},
      {0.04, 1, 0.0},
      {-0.04, 1, 0.0},
      {1e300, 2, 1e300},
      {1e308, 2, 1e308},  // the product would be infinite
      {4503599627370497.0, 0, 4503599627370497.0},
      {123.456, 10, 123.456},
  };
  for (const auto& c : cases) {
    const double got = qlm_core::round_half_away(c.x, c.digits);
    EXPECT_EQ(got, c.want) << c.x << " to " << c.digits;
    // The comparison above cannot see this, since -0.0 equals 0.0.
    EXPECT_FALSE(std::signbit(got) && got == 0) << c.x << " gave -0";
  }
  // NaN equals nothing, itself included, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(qlm_core::round_half_away(std::nan(""), 1)));
  EXPECT_EQ(qlm_core::round_half_away(-std::numeric_limits<double>::infinity(), 1),
            -std::numeric_limits<double>::infinity());
}

TEST(DecimalComma, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int decimals;
    bool trimmed;
    const char* want;
  };
  // Trimming drops zeros after the comma, and the comma itself when nothing follows it: 7,40
  // becomes 7,4 and 20,00 becomes 20. Zeros before the comma stay, as in 100. A value rounded to
  // zero loses its minus sign.
  const Case cases[] = {
      {1.5, 1, false, "1,5"},     {11.0, 1, false, "11,0"},      {0.0, 1, false, "0,0"},
      {-1.5, 1, false, "-1,5"},   {1.234, 1, false, "1,2"},      {-2.25, 1, false, "-2,3"},
      {-0.04, 1, false, "0,0"},   {12.34, 1, false, "12,3"},     {1.005, 2, false, "1,00"},
      {7.4, 2, true, "7,4"},      {20.0, 2, true, "20"},         {1.38, 2, true, "1,38"},
      {100.0, 2, true, "100"},    {0.5, 2, true, "0,5"},         {-50.0, 2, true, "-50"},
      {std::nan(""), 1, false, "NaN"}, {inf, 1, false, "inf"}, {-inf, 2, true, "-inf"},
      {3.0, 0, false, "3"},       {2.5, 0, false, "3"},
  };
  for (const auto& c : cases) {
    const auto got = c.trimmed ? qlm_core::decimal_comma_trimmed(c.x, c.decimals)
                               : qlm_core::decimal_comma(c.x, c.decimals);
    EXPECT_EQ(got, c.want) << c.x << " with " << c.decimals;
  }
}

}  // namespace
