/*
 * Checks the datapoint types: reading and writing their names, encoding numbers into group values
 * and decoding them again. Most tests are tables of inputs and exact results, where an empty
 * optional or "none" stands for a refusal. A last test sends values across the range of each
 * numeric type through encode and decode, and measures the error against the step of that type.
 */
#include "qlm_knx/dpt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hex.hpp"

namespace {

using qlm_knx::dpt::decode;
using qlm_knx::dpt::Dpt;
using qlm_knx::dpt::encode;
using qlm_knx::knxip::GroupValue;
using qlm_knx::test::hex;
using qlm_knx::test::hex_text;

TEST(Dpt, Parse) {
  struct Case {
    std::string text;
    std::optional<Dpt> dpt;
  };
  // The DPST form needs a subtype and ignores a third number, while the DPT form takes the main
  // number alone. Prefixes and the xxx placeholder are case-sensitive, and a list yields its first
  // entry. White space is accepted around the text but not inside it, and 70000 fails because it
  // exceeds 16 bits.
  const Case cases[] = {
      {"DPST-9-1", Dpt{9, 1}},   {"DPST-5-001", Dpt{5, 1}}, {"DPST-9-1-2", Dpt{9, 1}}, {"DPST-9", {}},
      {"DPT-9", Dpt{9, 0}},      {"DPT-9.001", {}},         {"9.001", Dpt{9, 1}},      {"9", Dpt{9, 0}},
      {"9.", {}},                {".1", {}},                {"9.001.1", {}},           {"dpst-9-1", {}},
      {"+9.+1", Dpt{9, 1}},      {"70000", {}},             {"DPST-1-1, DPST-1-2", Dpt{1, 1}},
      {" \t ", {}},              {" 14.056 ", Dpt{14, 56}}, {"DPT-", {}},              {"9 .1", {}},
      {"7.xxx", Dpt{7, 0}},      {".xxx", {}},              {"7.XXX", {}},             {"DPT-7.xxx", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Dpt::parse(c.text), c.dpt) << c.text;
}

// The subtype is padded to three digits and grows beyond that when needed. Subtype 0 prints as
// xxx, which parse turns back into 0.
TEST(Dpt, Label) {
  EXPECT_EQ((Dpt{9, 1}).label(), "9.001");
  EXPECT_EQ((Dpt{9, 0}).label(), "9.xxx");
  EXPECT_EQ((Dpt{5, 10}).label(), "5.010");
  EXPECT_EQ((Dpt{14, 56}).label(), "14.056");
  EXPECT_EQ((Dpt{1, 1000}).label(), "1.1000");
  // Every label reads back as its type.
  for (const Dpt d : {Dpt{9, 1}, Dpt{9, 0}, Dpt{1, 1000}}) EXPECT_EQ(Dpt::parse(d.label()), d) << d.label();
}

// Octets of an encoded value as hex text; a short value as "short N"; none as "none".
std::string encoded(Dpt d, double x) {
  const auto v = encode(d, x);
  if (!v) return "none";
  // The prefix keeps a short value apart from a one-octet value, so "short 1" cannot be mistaken
  // for "01".
  if (v->kind == GroupValue::Kind::Short) return "short " + std::to_string(v->short_value);
  return hex_text(v->bytes);
}

// Values outside a range are clamped, and halves round away from zero: -2.5 gives FD, which is -3.
// For 5.001, 50 * 255 / 100 = 127.5 becomes 128, or 80. For 9.001, 21.5 is 2150 hundredths, too
// large for the 11-bit mantissa, so exponent 1 and mantissa 1075 give 0C 33. Types without a
// numeric encoding here, as well as NaN and infinity, give none.
TEST(Dpt, Encode) {
  struct Case {
    Dpt dpt;
    double x;
    const char* octets;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The top of type 9 is mantissa 2046 with exponent 15: 0.01 * 2046 * 32768 = 670433.28. The
  // input 670617.6 would round to mantissa 2047, the reserved pattern, and so checks that the
  // clamp also holds after rounding.
  const Case cases[] = {
      {{1, 1}, 0, "short 0"},          {{1, 1}, 0.5, "short 1"},         {{1, 1}, -3, "short 1"},
      {{5, 1}, 50, "80"},              {{5, 1}, 100, "FF"},              {{5, 1}, 101, "FF"},
      {{5, 1}, -1, "00"},              {{5, 3}, 180, "80"},              {{5, 10}, 300, "FF"},
      {{5, 10}, 12.5, "0D"},           {{6, 0}, -129, "80"},             {{6, 0}, 127.5, "7F"},
      {{6, 0}, -2.5, "FD"},            {{7, 0}, 70000, "FF FF"},         {{7, 0}, -5, "00 00"},
      {{8, 0}, -40000, "80 00"},       {{9, 1}, 21.5, "0C 33"},          {{9, 1}, -1, "87 9C"},
      {{9, 1}, 0, "00 00"},            {{9, 1}, -1000000, "F8 00"},      {{9, 1}, -0.004, "00 00"},
      // Never 7F FF, which receivers read as invalid: the top clamps at 670433.28.
      {{9, 1}, 1000000, "7F FE"},      {{9, 1}, 670760.96, "7F FE"},     {{9, 1}, 670617.6, "7F FE"},
      {{9, 1}, 670433.28, "7F FE"},    {{12, 0}, -1, "00 00 00 00"},     {{12, 0}, 5000000000, "FF FF FF FF"},
      {{13, 0}, 3000000000, "7F FF FF FF"},                              {{13, 0}, -1, "FF FF FF FF"},
      {{14, 56}, 1.5, "3F C0 00 00"},
      // Finite numbers beyond single precision take its largest value, never infinity.
      {{14, 56}, 1e40, "7F 7F FF FF"}, {{14, 56}, -1e40, "FF 7F FF FF"},
      {{9, 1}, nan, "none"},           {{14, 0}, inf, "none"},           {{1, 1}, -inf, "none"},
      {{5, 1}, nan, "none"},           {{2, 1}, 1, "none"},              {{3, 7}, 1, "none"},
      {{4, 1}, 1, "none"},             {{10, 1}, 1, "none"},             {{11, 1}, 1, "none"},
      {{16, 0}, 1, "none"},            {{0, 0}, 1, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.dpt, c.x), c.octets) << c.dpt.label() << " " << c.x;
}

// Type 1 uses the lowest bit, so 02 reads as 0, and a short value takes precedence over the
// octets. Scaled values are rounded to one decimal: 128 * 100 / 255 = 50.196 gives 50.2. Missing
// octets give none, whereas a surplus octet after a 2-octet float is ignored. A NaN or infinity in
// type 14 is refused, as is 7F FF in type 9.
TEST(Dpt, Decode) {
  struct Case {
    Dpt dpt;
    std::optional<std::uint8_t> short_value;
    const char* data;
    std::optional<double> value;
  };
  const Case cases[] = {
      {{1, 1}, 1, "", 1},          {{1, 1}, {}, "02", 0},        {{1, 1}, {}, "", {}},
      {{1, 1}, 0x3F, "00", 1},     {{5, 1}, {}, "80", 50.2},     {{5, 1}, {}, "FF", 100},
      {{5, 1}, {}, "01", 0.4},     {{5, 1}, 1, "", {}},          {{5, 3}, {}, "80", 180.7},
      {{5, 10}, {}, "0D", 13},     {{6, 0}, {}, "FF", -1},       {{7, 0}, {}, "FF FE", 65534},
      {{8, 0}, {}, "FF FE", -2},   {{9, 1}, {}, "0C 33", 21.5},  {{9, 1}, {}, "87 9C", -1},
      {{9, 1}, {}, "F8 00", -671088.64},                         {{9, 1}, {}, "7F FF", {}},
      {{9, 1}, {}, "0C", {}},      {{9, 1}, {}, "0C 33 99", 21.5},
      {{12, 0}, {}, "FF FF FF FF", 4294967295.0},                {{13, 0}, {}, "80 00 00 00", -2147483648.0},
      {{14, 0}, {}, "3F C0 00 00", 1.5},                         {{14, 0}, {}, "7F C0 00 00", {}},
      {{14, 0}, {}, "7F 80 00 00", {}},                          {{14, 0}, {}, "3F C0 00", {}},
      {{2, 1}, {}, "01", {}},      {{3, 7}, {}, "01", {}},       {{4, 1}, {}, "41", {}},
      {{10, 1}, {}, "01 02 03", {}},                             {{11, 1}, {}, "01 02 03", {}},
      {{16, 0}, {}, "41 42", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.dpt, c.short_value, hex(c.data)), c.value) << c.dpt.label() << " " << c.data;
  }
}

// decode(encode(x)) lies within one step of the type across its range.
TEST(Dpt, RoundTripWithinOneStep) {
  struct Case {
    Dpt dpt;
    double lo, hi;
    double step;  // 0: the 2-octet float's own step at the value; -1: single precision
  };
  const Case cases[] = {
      {{1, 1}, 0, 1, 1},           {{5, 1}, 0, 100, 100.0 / 255},       {{5, 3}, 0, 360, 360.0 / 255},
      {{5, 4}, 0, 255, 1},         {{6, 0}, -128, 127, 1},              {{7, 0}, 0, 65535, 1},
      {{8, 0}, -32768, 32767, 1},  {{9, 1}, -671088.64, 670433.28, 0},  {{12, 0}, 0, 4294967295.0, 1},
      {{13, 0}, -2147483648.0, 2147483647.0, 1},                        {{14, 0}, -3.4e38, 3.4e38, -1},
  };
  // The loop includes both ends of the range, so each type is tried with 20012 values.
  constexpr int kSteps = 20011;
  for (const auto& c : cases) {
    for (int i = 0; i <= kSteps; ++i) {
      const double x = c.lo + (c.hi - c.lo) * i / kSteps;
      const auto v = encode(c.dpt, x);
      ASSERT_TRUE(v);
      // encode fills either the short value or the octets, and decode takes the two as separate
      // arguments.
      const auto back = decode(c.dpt, v->kind == GroupValue::Kind::Short ? std::optional(v->short_value) : std::nullopt,
                               v->bytes);
      ASSERT_TRUE(back) << c.dpt.label() << " " << x;
      double step = c.step;
      // The exponent sits in bits 3 to 6 of the first octet. For 0C 33 it is 1, so neighbouring
      // values lie 0.02 apart.
      if (step == 0) step = 0.01 * std::ldexp(1.0, static_cast<int>((v->bytes[0] >> 3) & 0x0F));
      // Single precision has a relative spacing of at most 2^-23, about 1.19e-7, so the allowed
      // error grows with x.
      if (step < 0) step = std::abs(x) * 1.2e-7;
      // A switch value turns any non-zero number into 1, so it is compared exactly; x = 0.3 must
      // come back as 1, which a distance check would not prove.
      if (c.dpt.main == 1) EXPECT_EQ(*back, x != 0 ? 1 : 0);
      else EXPECT_LE(std::abs(*back - x), step) << c.dpt.label() << " " << x;
    }
  }
}

}  // namespace
