/*
 * Trims Unicode white space, reads decimal 16-bit numbers and turns Latin-1 characters into UTF-8.
 * The trim walks inwards from both ends, decoding one whole character at a time and giving it to
 * the white space test. The result is a view into the caller's text, so that text must outlive it.
 */
#include "text.hpp"

namespace qlm_knx::text {

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character of the well-formed UTF-8 sequence s[at, at + n), or none.
std::optional<char32_t> decode(std::string_view s, std::size_t at, std::size_t n) {
  // Plain char may be signed, so bytes from 0x80 on must be converted before they are compared or
  // shifted.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (n == 1) return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
  const unsigned lead_bits = n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07;
  const unsigned lead_mark = n == 2 ? 0xC0 : n == 3 ? 0xE0 : 0xF0;
  if ((b(0) & ~lead_bits & 0xFF) != lead_mark) return std::nullopt;
  // The lead byte gives the top bits and each following byte six more: C2 A0 yields 2 << 6 | 0x20
  // = 0xA0.
  char32_t c = b(0) & lead_bits;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  // Overlong forms, surrogates and values past the Unicode range are refused. C0 A0 would decode
  // to a space, but 0x20 is below the least value 0x80.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(s[begin]));
    if (n == 0 || begin + n > s.size()) break;
    const auto c = decode(s, begin, n);
    if (!c || !is_white(*c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto c = decode(s, start, end - start);
    if (sequence_length(static_cast<unsigned char>(s[start])) != end - start || !c || !is_white(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checking after each digit keeps v at 655359 or less, so no digit string can overflow it.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

void append_latin1(std::string& out, std::uint8_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // The octet E4 becomes C3 A4: its top two bits go into the lead byte, the low six into the
    // second.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace qlm_knx::text
