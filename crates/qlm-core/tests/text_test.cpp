/*
 * Checks lower-casing, trimming and UTF-8 validation on text beyond ASCII, with malformed bytes
 * among the input.
 */
#include "qlm_core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, LowerCaseAndTrim) {
  struct Case {
    const char* in;
    const char* lower;
    const char* trimmed;
  };
  // Lower-casing goes character by character: the last Σ becomes σ, not the final form ς, and İ
  // grows into two code points. Both functions replace a malformed byte with U+FFFD.
  const Case cases[] = {
      {"Symo GEN24 10.0", "symo gen24 10.0", "Symo GEN24 10.0"},
      {" ÄRGER\u00A0", " ärger\u00A0", "ÄRGER"},
      {"\u0130STANBUL", "i\u0307stanbul", "\u0130STANBUL"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},
      {"\t\u3000", "\t\u3000", ""},
      {"A\xFF", "a\uFFFD", "A\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qlm_core::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(qlm_core::trim_unicode_space(c.in), c.trimmed) << c.in;
  }
}

TEST(Text, ValidUtf8) {
  struct Case {
    // A view carries its length, so the last row can hold a zero byte.
    std::string_view in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Wärmepumpe – 5 € · 🌞", true},
      {"\xC3", false},              // sequence cut short
      {"\x80", false},              // stray continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(qlm_core::valid_utf8(c.in), c.valid) << c.in;
}

TEST(Text, TrimsStripOnlyTheirWhiteSpace) {
  EXPECT_EQ(qlm_core::trim_ascii_space(" \t\r\n\v\f8790\n"), "8790");
  // The no-break space is white space only to the Unicode trim.
  EXPECT_EQ(qlm_core::trim_ascii_space("\u00A0x\u00A0"), "\u00A0x\u00A0");
  EXPECT_EQ(qlm_core::trim_ascii_space(" \n "), "");
  EXPECT_EQ(qlm_core::trim_space_tab(" \tinfo\t "), "info");
  // Line breaks stay, unlike with trim_ascii_space.
  EXPECT_EQ(qlm_core::trim_space_tab("\ninfo\r"), "\ninfo\r");
}

}  // namespace
