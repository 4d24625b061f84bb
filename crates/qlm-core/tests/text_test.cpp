#include "qlm_core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, LowerCaseAndTrim) {
  struct Case {
    const char* in;
    const char* lower;
    const char* trimmed;
  };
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
    EXPECT_EQ(qlm_core::trim(c.in), c.trimmed) << c.in;
  }
}

}  // namespace
