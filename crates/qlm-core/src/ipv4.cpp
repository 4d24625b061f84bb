/*
 * Converts IPv4 addresses between dotted text and one 32-bit value whose top byte is the first
 * octet.
 */
#include "qlm_core/ipv4.hpp"

namespace qlm_core {

std::string Ipv4::text() const {
  return prefix_text() + "." + std::to_string(value & 0xFF);
}

std::string Ipv4::prefix_text() const {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF);
}

std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  std::uint32_t out = 0;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned v = 0;
    // Up to four digits are taken so that "1234" is seen as too long, while v cannot overflow.
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // "0" passes but "01" does not, so an address has just one accepted spelling.
    if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out = (out << 8) | v;
  }
  if (pos != text.size()) return std::nullopt;
  return Ipv4{out};
}

}  // namespace qlm_core
