#pragma once
// Text helpers of the KNX readers, kept free of the rest of the box so that the readers build
// on their own (the random-input tests build them with other compilers and sanitizers).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlm_knx::text {

// The text without Unicode white space at both ends; bytes that are not UTF-8 stop the trim.
std::string_view trim(std::string_view s);

// A decimal u16: one optional leading "+", then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view s);

// Appends a character from ISO 8859-1 as UTF-8.
void append_latin1(std::string& out, std::uint8_t c);

}  // namespace qlm_knx::text
