/*
 * Converts RFC 3339 texts to milliseconds since 1970 and expects an empty result for text that
 * deviates from the form or names an impossible date or time.
 */
#include "qlm_core/rfc3339.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Rfc3339, ReadsInstantsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // An offset is subtracted: 11:00 at +01:00 and 08:30 at -01:30 are both 10:00 UTC. Digits beyond
  // milliseconds are cut off. Before 1970 the fraction still counts forward, so 23:59:59.250 is
  // -1000 + 250 = -750.
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", 1740823200000},
      {"2025-03-01t10:00:00z", 1740823200000},
      {"2025-03-01 10:00:00Z", 1740823200000},
      {"2025-03-01T11:00:00+01:00", 1740823200000},
      {"2025-03-01T08:30:00-01:30", 1740823200000},
      {"2025-03-01T10:00:00.5Z", 1740823200500},
      {"2025-03-01T10:00:00.123987Z", 1740823200123},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.250Z", -750},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second reads as the next one
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00", std::nullopt},
      {"2025-03-01T10:00Z", std::nullopt},
      {"2025-03-01T10:00:00.Z", std::nullopt},
      {"2025-03-01T10:00:00+0100", std::nullopt},
      {" 2025-03-01T10:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00Z ", std::nullopt},
      {"2025-3-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qlm_core::parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
