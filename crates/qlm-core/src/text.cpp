/*
 * Checks, decodes and encodes UTF-8 and builds small text helpers on that. Lowercasing and the
 * Unicode trim decode to code points, work on those and encode them again, so bytes that are not
 * valid UTF-8 come back as the replacement character. The ASCII trims work on bytes and return
 * views into the caller's text, which has to stay alive as long as the view is used. The number
 * parser takes the text whole or not at all.
 */
#include "qlm_core/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdint>

namespace qlm_core {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

// Collects the code point and judges it afterwards, where utf8_decode narrows the range of the
// second byte up front; both accept the same sequences.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length. C0 80 gives 0 at length 2, below 0x80, and is refused as
    // overlong.
    constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<char32_t> utf8_decode(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Lands here for a stray continuation byte, for C0 and C1, and for F5 and above.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= s.size()) break;
      const auto b = static_cast<unsigned char>(s[i + j]);
      const unsigned char bl = j == 1 ? lo : 0x80, bh = j == 1 ? hi : 0xBF;
      if (b < bl || b > bh) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The loop broke off early. E2 82 41 stops at j = 2 and gives one replacement character, and
    // 41 is then decoded as A.
    if (j <= need) {
      out.push_back(kReplacement);
      i += j;  // the byte that broke the sequence starts afresh
      continue;
    }
    out.push_back(cp);
    i += need + 1;
  }
  return out;
}

// U+20AC falls in the three-byte branch and becomes E2 82 AC. Surrogates are not checked for, so
// callers have to keep them out.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string to_lower(std::string_view s) {
  // The case tables of the C library's UTF-8 locale hold the one-to-one mappings; the one
  // character that lower-cases to two is handled here.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (char32_t c : utf8_decode(s)) {
    if (c == 0x130) {  // capital I with dot above: i and a combining dot above
      out += "i\xCC\x87";
      continue;
    }
    // Without the locale, only A to Z are lowered.
    if (loc != static_cast<locale_t>(nullptr))
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    else if (c >= 'A' && c <= 'Z')
      c += 32;
    utf8_append(out, c);
  }
  return out;
}

std::string trim_unicode_space(std::string_view s) {
  const auto cps = utf8_decode(s);
  std::size_t from = 0, to = cps.size();
  while (from < to && is_white_space(cps[from])) ++from;
  while (to > from && is_white_space(cps[to - 1])) --to;
  std::string out;
  for (std::size_t i = from; i < to; ++i) utf8_append(out, cps[i]);
  return out;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // Blank or empty input has to leave here, as substr would throw for a start at npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Line breaks stay, unlike in trim_ascii_space.
std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Every leading prefix character is dropped, not just the first.
std::optional<std::uint32_t> id_number(std::string_view id, char prefix) {
  while (id.starts_with(prefix)) id.remove_prefix(1);
  // from_chars takes no plus sign, so one is allowed for here.
  if (id.starts_with('+')) id.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // Refuses trailing characters and numbers above 4294967295; an id made only of prefix characters
  // is empty by now.
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

}  // namespace qlm_core
