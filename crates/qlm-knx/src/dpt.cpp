/*
 * Converts between numbers and the octets of KNX group values, and between datapoint types and
 * their texts. encode clamps a number to the range of its main type and writes it big-endian;
 * decode checks the octet count, reads the octets into one 32-bit word and interprets that word by
 * main type. The subtype matters to the codec only for main type 5, where 1 and 3 select a scale.
 * Nothing is shared between calls.
 */
#include "qlm_knx/dpt.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "text.hpp"

namespace qlm_knx::dpt {

namespace {

using knxip::Bytes;
using knxip::GroupValue;

// Whole number with halves away from zero, then clamped; x is finite.
std::int64_t whole(double x, double lo, double hi) { return static_cast<std::int64_t>(std::clamp(std::round(x), lo, hi)); }

// `step` is the number of steps per unit: 10 keeps one decimal, 100 keeps two.
double nearest(double x, double step) { return std::round(x * step) / step; }

// Only the low `octets` octets of v are kept, so a negative number converted to unsigned comes out
// in two's complement: -1 in two octets is FF FF.
GroupValue big_endian(std::uint64_t v, int octets) {
  Bytes b;
  for (int i = octets - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return GroupValue::of_bytes(std::move(b));
}

// The caller checks that `octets` octets are there; more than four would push the first ones out
// of v.
std::uint32_t read_be(knxip::View d, std::size_t octets) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < octets; ++i) v = v << 8 | d[i];
  return v;
}

// The largest value the 2-octet float carries below 7F FF, which receivers read as invalid:
// exponent 15, mantissa 2046.
constexpr double kFloat16Max = 670433.28;
// Exponent 15 with mantissa -2048: 0.01 * -2048 * 32768.
constexpr double kFloat16Min = -671088.64;

GroupValue encode_float16(double x) {
  x = std::clamp(x, kFloat16Min, kFloat16Max);
  const double m = 100 * x;
  int e = 0;
  double mant = 0;
  // Takes the smallest exponent whose rounded mantissa fits 11 bits plus sign, which gives the
  // finest resolution. 21.5 is 2150 hundredths: too big at exponent 0, 1075 at exponent 1, so the
  // octets are 0C 33.
  for (;; ++e) {  // at exponent 15 every clamped value fits
    mant = std::round(m / std::ldexp(1.0, e));
    if ((mant >= -2048 && mant <= 2047) || e == 15) break;
  }
  const auto mi = static_cast<std::int32_t>(mant);
  // The sign goes with the mantissa: a tiny negative number that rounds to 0 is 00 00, not 80 00
  // (which reads as -20.48).
  const std::uint16_t v = static_cast<std::uint16_t>((mi < 0 ? 0x8000 : 0) | e << 11 | (mi & 0x7FF));
  return big_endian(v, 2);
}

std::optional<double> decode_float16(std::uint16_t v) {
  if (v == 0x7FFF) return std::nullopt;
  const int e = (v >> 11) & 0x0F;
  int m = v & 0x7FF;
  // The mantissa is two's complement with its sign in the top bit: 80 00 is 0 - 2048, or -20.48.
  if (v & 0x8000) m -= 2048;
  // Rounding to hundredths removes the binary noise of the factor 0.01. For 0C 1A: exponent 1,
  // mantissa 1050, result 21.
  return nearest(0.01 * m * std::ldexp(1.0, e), 100);
}

// Octets decode needs per main type; 0 for an unsupported type.
std::size_t octets_of(std::uint16_t main) {
  // Keep in step with the switch in decode: a type added only here would be read there as a
  // 4-octet float.
  switch (main) {
    case 1: case 5: case 6: return 1;
    case 7: case 8: case 9: return 2;
    case 12: case 13: case 14: return 4;
    default: return 0;
  }
}

}  // namespace

std::optional<Dpt> Dpt::parse(std::string_view input) {
  std::string_view t = text::trim(input);
  t = text::trim(t.substr(0, t.find(',')));
  std::string_view main_text;
  std::string_view sub_text;
  bool has_sub = false;
  if (t.starts_with("DPST-")) {
    const std::string_view rest = t.substr(5);
    const std::size_t dash = rest.find('-');
    // This form needs a subtype: "DPST-9" gives none, while "DPT-9" is accepted.
    if (dash == std::string_view::npos) return std::nullopt;
    main_text = rest.substr(0, dash);
    const std::string_view after = rest.substr(dash + 1);
    // Text after a further dash is ignored, so "DPST-9-1-2" reads as 9.1.
    sub_text = after.substr(0, after.find('-'));
    has_sub = true;
  } else if (t.starts_with("DPT-")) {
    main_text = t.substr(4);
  } else if (const std::size_t dot = t.find('.'); dot != std::string_view::npos) {
    main_text = t.substr(0, dot);
    sub_text = t.substr(dot + 1);
    // "9.xxx", the label of a main type, names no subtype.
    has_sub = sub_text != "xxx";
  } else {
    main_text = t;
  }
  const auto main = text::parse_u16(main_text);
  const auto sub = has_sub ? text::parse_u16(sub_text) : std::optional<std::uint16_t>(0);
  // An unreadable subtype rejects the whole text instead of falling back to the main type.
  if (!main || !sub) return std::nullopt;
  return Dpt{*main, *sub};
}

std::string Dpt::stored() const { return sub == 0 ? std::to_string(main) : label(); }

std::string Dpt::label() const {
  if (sub == 0) return std::to_string(main) + ".xxx";
  std::string s = std::to_string(sub);
  // Pads to three digits, 1 to "001"; longer subtypes stay as they are.
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return std::to_string(main) + "." + s;
}

std::optional<GroupValue> encode(Dpt dpt, double x) {
  // Must come first: clamping leaves NaN as it is, and converting NaN to an integer is undefined.
  if (!std::isfinite(x)) return std::nullopt;
  switch (dpt.main) {
    case 1: return GroupValue::of_short(x != 0 ? 1 : 0);
    case 5: {
      // Scaled before clamping: 50 % is 127.5 and becomes 128, 90 degrees is 63.75 and becomes 64,
      // and 120 % ends at 255.
      const double scaled = dpt.sub == 1 ? x * 255 / 100 : dpt.sub == 3 ? x * 255 / 360 : x;
      return big_endian(static_cast<std::uint64_t>(whole(scaled, 0, 255)), 1);
    }
    case 6: return big_endian(static_cast<std::uint64_t>(whole(x, -128, 127)), 1);
    case 7: return big_endian(static_cast<std::uint64_t>(whole(x, 0, 65535)), 2);
    case 8: return big_endian(static_cast<std::uint64_t>(whole(x, -32768, 32767)), 2);
    case 9: return encode_float16(x);
    case 12: return big_endian(static_cast<std::uint64_t>(whole(x, 0, 4294967295.0)), 4);
    case 13: return big_endian(static_cast<std::uint64_t>(whole(x, -2147483648.0, 2147483647.0)), 4);
    case 14: {
      // Finite numbers beyond single precision take its largest value, never infinity.
      const float f = static_cast<float>(std::clamp(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return big_endian(bits, 4);
    }
    default: return std::nullopt;
  }
}

std::optional<double> decode(Dpt dpt, std::optional<std::uint8_t> short_value, knxip::View data) {
  const std::size_t need = octets_of(dpt.main);
  if (need == 0) return std::nullopt;
  // A one-bit value normally travels inside the APCI octet; without it the lowest bit of the first
  // data octet counts. The other types ignore short_value.
  if (dpt.main == 1 && short_value) return *short_value & 1;
  if (data.size() < need) return std::nullopt;
  const std::uint32_t v = read_be(data, need);
  switch (dpt.main) {
    case 1: return v & 1;
    case 5:
      // One decimal is enough to encode back to the same octet: 128 reads as 50.2, which scales to
      // 128.01 and rounds to 128.
      if (dpt.sub == 1) return nearest(v * 100.0 / 255, 10);
      if (dpt.sub == 3) return nearest(v * 360.0 / 255, 10);
      return v;
    // The narrowing cast restores the sign: FF becomes -1. Types 8 and 13 do the same at their
    // widths.
    case 6: return static_cast<std::int8_t>(v);
    case 7: case 12: return v;
    case 8: return static_cast<std::int16_t>(v);
    case 9: return decode_float16(static_cast<std::uint16_t>(v));
    case 13: return static_cast<std::int32_t>(v);
    // Only main type 14 gets here, since octets_of has turned away the types without a case.
    default: {
      float f;
      std::memcpy(&f, &v, sizeof f);
      if (!std::isfinite(f)) return std::nullopt;
      return f;
    }
  }
}

}  // namespace qlm_knx::dpt
