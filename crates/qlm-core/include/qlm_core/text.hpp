#pragma once
// UTF-8 text character by character: checking, decoding, encoding, white space, trims and
// lower case.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm_core {

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form, no surrogate,
// nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// Decodes UTF-8; each maximal invalid subpart becomes one U+FFFD.
std::vector<char32_t> utf8_decode(std::string_view s);

// Appends one character as UTF-8.
void utf8_append(std::string& out, char32_t cp);

// A character with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Full Unicode lower-casing ("ÄRGER" -> "ärger", "İ" -> "i̇"); invalid UTF-8 comes back
// with U+FFFD in place of the bad bytes.
std::string to_lower(std::string_view s);

// The text without Unicode white space (is_white_space) at both ends; invalid UTF-8 as in
// to_lower.
std::string trim_unicode_space(std::string_view s);

// The text without ASCII white space at both ends: space, tab, line feed, carriage return,
// vertical tab and form feed.
std::string_view trim_ascii_space(std::string_view s);

// The text without spaces and tabs at both ends.
std::string_view trim_space_tab(std::string_view s);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
int hex_digit(char c);

// The parts with the separator between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The number of a list id such as "m7": the text after its leading `prefix` characters and an
// optional "+", as an unsigned 32-bit decimal; none when that is not all of it.
std::optional<std::uint32_t> id_number(std::string_view id, char prefix);

// The next id of a list whose entries have an `id` such as "m7": the prefix and one more than
// the largest number; the prefix and 1 for a list without numbered ids.
template <class List>
std::string next_id(char prefix, const List& list) {
  std::optional<std::uint64_t> largest;
  for (const auto& entry : list)
    if (const auto n = id_number(entry.id, prefix)) largest = std::max<std::uint64_t>(largest.value_or(0), *n);
  return std::string(1, prefix) + std::to_string(largest ? *largest + 1 : 1);
}

}  // namespace qlm_core
