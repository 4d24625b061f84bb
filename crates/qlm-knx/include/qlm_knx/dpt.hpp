#pragma once
// KNX datapoint types: their text forms and the codec between numbers and group values.
// Pure code; every function returns none instead of failing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qlm_knx/knxip.hpp"

namespace qlm_knx::dpt {

struct Dpt {
  std::uint16_t main = 0;
  std::uint16_t sub = 0;  // 0: the text named no subtype

  // "DPST-9-1", "DPT-9", "9.001", "9" or the label "9.xxx"; only the first comma-separated
  // item counts.
  static std::optional<Dpt> parse(std::string_view text);
  // "9.001"; "9.xxx" without a subtype.
  std::string label() const;
  // The text a setting stores: the label ("9.001"), or the main type alone ("9") without a
  // subtype, since the label "9.xxx" is for showing.
  std::string stored() const;
  bool operator==(const Dpt&) const = default;
};

// None for a non-finite number or an unsupported main type; out-of-range numbers are clamped.
std::optional<knxip::GroupValue> encode(Dpt dpt, double value);
// A received telegram's short value and data; none for an unsupported type, missing octets or
// an invalid value. Octets beyond the needed ones are ignored.
std::optional<double> decode(Dpt dpt, std::optional<std::uint8_t> short_value, knxip::View data);

}  // namespace qlm_knx::dpt
