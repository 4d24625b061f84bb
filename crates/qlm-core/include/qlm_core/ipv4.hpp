#pragma once
// IPv4 addresses as plain numbers: ordering, text and the strict dotted form.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlm_core {

struct Ipv4 {
  std::uint32_t value = 0;  // first octet in the top byte

  auto operator<=>(const Ipv4&) const = default;

  // "a.b.c.d".
  std::string text() const;
  // The first three octets, "a.b.c".
  std::string prefix_text() const;
  // Exactly four decimal octets 0..255 separated by dots, without signs, blanks or leading zeros.
  static std::optional<Ipv4> parse(std::string_view text);
  static constexpr Ipv4 of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
  }
};

}  // namespace qlm_core
