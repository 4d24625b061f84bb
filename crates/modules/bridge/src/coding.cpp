/*
 * Converts between Modbus words and engineering values in both directions. A read goes through
 * decode, which joins the words, interprets them by type and applies the factor. A write goes
 * through check_write, which tests permissions and limits first, then divides by the factor and
 * leaves range check and packing to encode. No state is kept between calls, and a refusal comes
 * back as text in place of the result.
 */
#include "qlm_mod_bridge/coding.hpp"

#include <bit>
#include <cmath>

#include "qlm_core/numbers.hpp"

namespace qlm_mod_bridge {

namespace {

constexpr const char* kUnreadable = "Wert nicht lesbar";

// The 32-bit pattern of two words read in this order.
std::uint32_t join(std::uint16_t w0, std::uint16_t w1, WordOrder order) {
  // Words 0x0001 and 0x0002 give 0x00010002 (65538) with high_first and 0x00020001 (131073) with
  // low_first. Widening before the shift keeps it out of signed int arithmetic.
  return order == WordOrder::high_first ? (std::uint32_t{w0} << 16) | w1 : (std::uint32_t{w1} << 16) | w0;
}

// The inverse of join: splitting a pattern and joining it with the same order gives the pattern
// back.
std::vector<std::uint16_t> split(std::uint32_t pattern, WordOrder order) {
  const auto high = static_cast<std::uint16_t>(pattern >> 16);
  const auto low = static_cast<std::uint16_t>(pattern & 0xFFFF);
  if (order == WordOrder::high_first) return {high, low};
  return {low, high};
}

// Shows the raw value, after the division by the factor: 7000 at factor 0.1 is reported as 70000
// for a u16.
std::string too_big(double value) { return "Wert " + qlm_core::plain_number(value) + " passt nicht in den Registertyp"; }

}  // namespace

// decode relies on this count before it indexes the words, so a new two-word type must be listed
// here as well.
std::uint16_t word_count(ValueType type) {
  switch (type) {
    case ValueType::u32:
    case ValueType::i32:
    case ValueType::f32:
      return 2;
    default:
      return 1;
  }
}

std::expected<double, std::string> decode(std::span<const std::uint16_t> words, const Register& reg) {
  if (words.size() < word_count(reg.type)) return std::unexpected(kUnreadable);
  double raw = 0;
  switch (reg.type) {
    case ValueType::bool_:
      raw = words[0] != 0 ? 1 : 0;
      break;
    case ValueType::u16:
      raw = words[0];
      break;
    case ValueType::i16:
      // Reinterprets the bits as two's complement: 0xFF38 becomes -200, which a factor of 0.1
      // turns into -20.
      raw = static_cast<std::int16_t>(words[0]);
      break;
    case ValueType::u32:
      raw = join(words[0], words[1], reg.word_order);
      break;
    case ValueType::i32:
      raw = static_cast<std::int32_t>(join(words[0], words[1], reg.word_order));
      break;
    case ValueType::f32: {
      const float f = std::bit_cast<float>(join(words[0], words[1], reg.word_order));
      if (!std::isfinite(f)) return std::unexpected(kUnreadable);
      raw = f;
      break;
    }
  }
  return qlm_core::round_half_away(raw * reg.factor, 4);
}

std::expected<std::vector<std::uint16_t>, std::string> encode(double value, ValueType type, WordOrder order) {
  // The range is tested after rounding: for a u16, 65535.4 becomes 65535 and fits, while 65535.5
  // becomes 65536 and is refused. The casts below depend on that test, since converting an
  // out-of-range double to an integer is undefined.
  const double r = std::round(value);  // halves away from zero
  // Written so that NaN fails every range.
  const auto within = [r](double lo, double hi) { return r >= lo && r <= hi; };
  switch (type) {
    case ValueType::bool_:
      // Tests the unrounded value, so 0.3 counts as 1.
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(value != 0 ? 1 : 0)};
    case ValueType::u16:
      if (!within(0, 65535)) return std::unexpected(too_big(value));
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(r)};
    case ValueType::i16:
      if (!within(-32768, 32767)) return std::unexpected(too_big(value));
      // Goes through the signed type because a negative double cannot be converted directly to an
      // unsigned one; -5 ends up as 0xFFFB.
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(static_cast<std::int16_t>(r))};
    case ValueType::u32:
      if (!within(0, 4294967295.0)) return std::unexpected(too_big(value));
      return split(static_cast<std::uint32_t>(r), order);
    case ValueType::i32:
      if (!within(-2147483648.0, 2147483647.0)) return std::unexpected(too_big(value));
      return split(static_cast<std::uint32_t>(static_cast<std::int32_t>(r)), order);
    // Uses the unrounded value, so fractions are kept.
    case ValueType::f32: {
      // Beyond single precision the value would reach the device as infinity.
      const auto f = static_cast<float>(value);
      if (!std::isfinite(f)) return std::unexpected(too_big(value));
      return split(std::bit_cast<std::uint32_t>(f), order);
    }
  }
  return std::unexpected(too_big(value));
}

std::expected<std::vector<std::uint16_t>, std::string> check_write(const BridgeDevice& device, const Register& reg,
                                                                   double value) {
  using qlm_core::plain_number;
  if (!device.allow_write) return std::unexpected("Schreiben auf „" + device.name + "“ ist nicht freigegeben");
  if (!reg.writable) return std::unexpected("Register „" + reg.name + "“ ist nicht als beschreibbar markiert");
  // Has to come before the limits: comparisons with NaN are false, so NaN would pass both.
  if (!std::isfinite(value)) return std::unexpected("Ungültiger Wert");
  // Limits are compared before the factor is applied, and a value equal to a limit is allowed.
  if (reg.min && value < *reg.min)
    return std::unexpected(plain_number(value) + " liegt unter der Grenze " + plain_number(*reg.min));
  if (reg.max && value > *reg.max)
    return std::unexpected(plain_number(value) + " liegt über der Grenze " + plain_number(*reg.max));
  if (reg.factor == 0) return std::unexpected("Faktor 0 ist ungültig");
  switch (reg.kind) {
    case qlm_modbus::Kind::holding:
      // 21.5 at factor 0.1 becomes 215; encode's rounding also absorbs small errors of the
      // division for integer types.
      return encode(value / reg.factor, reg.type, reg.word_order);
    case qlm_modbus::Kind::coil:
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(value != 0 ? 1 : 0)};
    default:
      return std::unexpected("Eingangsregister und Eingänge lassen sich nicht beschreiben");
  }
}

}  // namespace qlm_mod_bridge
