/*
 * Converts between octets and hex text so that the tests can state and compare frames in readable
 * form.
 */
#pragma once
// Octets written as hex text in the tests: "06 10 02 05".
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qlm_knx::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    // A value of -1 means that no first digit is pending. Other characters are skipped, and a lone
    // last digit is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string hex_text(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (const auto x : b) {
    // Room for a space, two digits and the terminating null.
    char buf[4];
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", x);
    out += buf;
  }
  return out;
}

}  // namespace qlm_knx::test
