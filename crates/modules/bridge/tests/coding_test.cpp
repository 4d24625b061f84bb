/*
 * Pins down how register words become numbers, how numbers become words again, and which check
 * refuses a write first. Tables feed `decode`, `encode` and `check_write`, and `shown` turns each
 * result, value or error, into one string, so a success and a refusal can share the same expected
 * column. `check_write` builds on `encode`: once its own checks pass, the value is divided by the
 * factor and encoded, and an error from `encode` comes through unchanged.
 */
#include "qlm_mod_bridge/coding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace {

using namespace qlm_mod_bridge;
using qlm_modbus::Kind;
using Words = std::vector<std::uint16_t>;

// The result is writable and has no bounds set here, so a write case starts from an acceptable
// register and spoils only what it is about.
Register reg(Kind kind, ValueType type, WordOrder order = WordOrder::high_first, double factor = 1) {
  Register r;
  r.id = "r";
  r.name = "Soll";
  r.kind = kind;
  r.type = type;
  r.word_order = order;
  r.factor = factor;
  r.writable = true;
  return r;
}

// A value or a message, as a text for the tables.
template <class T>
std::string shown(const std::expected<T, std::string>& r) {
  // The "! " mark keeps an error text from ever matching a number or hex words.
  if (!r) return "! " + r.error();
  // A stream shows six significant digits by default, so tiny rounding residues vanish in this
  // text; a case about exact equality has to compare the double itself.
  if constexpr (std::is_same_v<T, double>) {
    std::ostringstream s;
    s << *r;
    return s.str();
  } else {
    std::string out;
    // One word needs at most six bytes: a blank, four hex digits and the terminating zero.
    char buf[8];
    for (auto w : *r) {
      std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", w);
      out += buf;
    }
    return out;
  }
}

// Word order decides which word is the upper half: 0001 0002 is 1 * 65536 + 2 = 65538 high first,
// but 2 * 65536 + 1 = 131073 low first. Too few words fail, while a surplus word is ignored, as in
// {3, 99}. A float that is itself NaN or infinite is refused. The scaled result is rounded to four
// decimals, so 1/3 gives 0.3333 and 0.00001 gives 0.
TEST(BridgeCoding, DecodesByTypeOrderAndFactor) {
  const auto hi = WordOrder::high_first;
  const auto lo = WordOrder::low_first;
  struct Case {
    Words words;
    Register reg;
    std::string want;
  };
  const Case cases[] = {
      {{0x0001, 0x0002}, reg(Kind::holding, ValueType::u32, hi), "65538"},
      {{0x0001, 0x0002}, reg(Kind::holding, ValueType::u32, lo), "131073"},
      {{0xFFFF}, reg(Kind::holding, ValueType::u16), "65535"},
      {{0xFFFF}, reg(Kind::holding, ValueType::i16), "-1"},
      {{0xFFFF, 0xFFFE}, reg(Kind::input, ValueType::i32, hi), "-2"},
      {{2}, reg(Kind::coil, ValueType::bool_), "1"},
      {{0x4148, 0x0000}, reg(Kind::holding, ValueType::f32, hi), "12.5"},
      {{0x0000, 0x4148}, reg(Kind::holding, ValueType::f32, lo), "12.5"},
      {{0x7FC0, 0x0000}, reg(Kind::holding, ValueType::f32, hi), "! Wert nicht lesbar"},
      {{0x7F80, 0x0000}, reg(Kind::holding, ValueType::f32, hi), "! Wert nicht lesbar"},
      {{0x0001}, reg(Kind::holding, ValueType::u32), "! Wert nicht lesbar"},
      {{}, reg(Kind::holding, ValueType::u16), "! Wert nicht lesbar"},
      {{3, 99}, reg(Kind::holding, ValueType::u16, hi, 0.1), "0.3"},
      {{1}, reg(Kind::holding, ValueType::u16, hi, 0.00001), "0"},
      {{1}, reg(Kind::holding, ValueType::u16, hi, 1.0 / 3), "0.3333"},
      // Only the factor overflows: the value is infinite, not a failure.
      {{0x7F7F, 0xFFFF}, reg(Kind::input, ValueType::f32, hi, 1e300), "inf"},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.words, c.reg);
    EXPECT_EQ(shown(got), c.want) << "words " << c.words.size() << ", type " << qlm_core::json::word(c.reg.type);
    // Negative zero compares equal to 0, so only the sign bit can tell the two apart.
    if (got && *got == 0) {
      EXPECT_FALSE(std::signbit(*got)) << "no -0";
    }
  }
  EXPECT_EQ(shown(decode(Words{3}, reg(Kind::holding, ValueType::u16, hi, 0.1))), "0.3");
  // In doubles 3 * 0.1 is 0.30000000000000004, which the text form above also shows as 0.3. This
  // comparison fails if `decode` stops rounding after the multiplication.
  EXPECT_EQ(*decode(Words{3}, reg(Kind::holding, ValueType::u16, hi, 0.1)), 0.3) << "not 0.30000000000000004";
}

TEST(BridgeCoding, EncodesRoundedWithinTheTypeAndRefusesWhatDoesNotFit) {
  const auto hi = WordOrder::high_first;
  const auto lo = WordOrder::low_first;
  struct Case {
    double value;
    ValueType type;
    WordOrder order;
    std::string want;
  };
  const Case cases[] = {
      {65535.4, ValueType::u16, hi, "FFFF"},
      {65535.5, ValueType::u16, hi, "! Wert 65535.5 passt nicht in den Registertyp"},
      {-0.4, ValueType::u16, hi, "0000"},
      {-0.5, ValueType::u16, hi, "! Wert -0.5 passt nicht in den Registertyp"},
      {-1, ValueType::u32, hi, "! Wert -1 passt nicht in den Registertyp"},
      {4294967295.0, ValueType::u32, lo, "FFFF FFFF"},
      {70000, ValueType::u32, hi, "0001 1170"},
      {-32768.4, ValueType::i16, hi, "8000"},
      {32767.5, ValueType::i16, hi, "! Wert 32767.5 passt nicht in den Registertyp"},
      {-2, ValueType::i32, hi, "FFFF FFFE"},
      {-2, ValueType::i32, lo, "FFFE FFFF"},
      {2147483648.0, ValueType::i32, hi, "! Wert 2147483648 passt nicht in den Registertyp"},
      {12.5, ValueType::f32, hi, "4148 0000"},
      {12.5, ValueType::f32, lo, "0000 4148"},
      // Beyond single precision: refused, never sent as infinity.
      {1e40, ValueType::f32, hi, "! Wert 10000000000000000303786028427003666890752 passt nicht in den Registertyp"},
      {0.3, ValueType::bool_, hi, "0001"},
      {0, ValueType::bool_, hi, "0000"},
      {std::numeric_limits<double>::quiet_NaN(), ValueType::u16, hi, "! Wert NaN passt nicht in den Registertyp"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(encode(c.value, c.type, c.order)), c.want) << c.value;
}

// Several cases break two rules at once, and the message shows which check ran first. Bounds apply
// to the value as the caller gives it, before division by the factor.
TEST(BridgeCoding, WriteChecksComeInTheirOrder) {
  BridgeDevice dev;
  dev.name = "Wärmepumpe";
  dev.allow_write = true;
  BridgeDevice locked = dev;
  locked.allow_write = false;
  // `r` is taken by value, so a change stays in the returned copy and the base registers serve the
  // next case unaltered.
  const auto with = [](Register r, auto&& change) {
    change(r);
    return r;
  };
  const Register holding = reg(Kind::holding, ValueType::u16);
  const Register input = reg(Kind::input, ValueType::u16);
  const Register coil = reg(Kind::coil, ValueType::bool_);
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // Held by reference, so the devices have to be declared before the table and outlive it.
    const BridgeDevice& device;
    Register reg;
    double value;
    std::string want;
  };
  const Case cases[] = {
      {"not allowed beats an input register", locked, input, 1, "! Schreiben auf „Wärmepumpe“ ist nicht freigegeben"},
      {"not writable", dev, with(holding, [](Register& r) { r.writable = false; }), 1,
       "! Register „Soll“ ist nicht als beschreibbar markiert"},
      {"not finite", dev, holding, nan, "! Ungültiger Wert"},
      {"below min", dev, with(holding, [](Register& r) { r.min = -0.25; }), -0.5,
       "! -0.5 liegt unter der Grenze -0.25"},
      {"equal to min", dev, with(holding, [](Register& r) { r.min = 3; }), 3, "0003"},
      {"equal to max", dev, with(holding, [](Register& r) { r.max = 10; }), 10, "000A"},
      {"above max", dev, with(holding, [](Register& r) { r.max = 10; }), 20, "! 20 liegt über der Grenze 10"},
      {"bounds before the factor", dev,
       with(holding, [](Register& r) {
         // 20 breaks the maximum and the factor is 0 as well; the bound has to be reported.
         r.max = 10;
         r.factor = 0;
       }),
       20, "! 20 liegt über der Grenze 10"},
      {"factor 0 after the bounds", dev,
       with(holding, [](Register& r) {
         // Here 5 is within the bound, so the same zero factor is now what stops the write, before
         // any division. With factor 0.1, 23.46 becomes 234.6, rounds to 235 and is sent as 00EB.
         r.max = 10;
         r.factor = 0;
       }),
       5, "! Faktor 0 ist ungültig"},
      {"divided by the factor", dev, with(holding, [](Register& r) { r.factor = 0.1; }), 23.46, "00EB"},
      {"encode's message for the divided value", dev, with(holding, [](Register& r) { r.factor = 0.5; }), 40000,
       "! Wert 80000 passt nicht in den Registertyp"},
      {"coil 0.2", dev, coil, 0.2, "0001"},
      {"coil -3", dev, coil, -3, "0001"},
      {"coil 0", dev, coil, 0, "0000"},
      {"released, writable input register", dev, input, 1,
       "! Eingangsregister und Eingänge lassen sich nicht beschreiben"},
      {"discrete input", dev, reg(Kind::discrete, ValueType::bool_), 1,
       "! Eingangsregister und Eingänge lassen sich nicht beschreiben"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(check_write(c.device, c.reg, c.value)), c.want) << c.what;
}

}  // namespace
