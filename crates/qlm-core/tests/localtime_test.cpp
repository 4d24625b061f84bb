#include "qlm_core/localtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class Vienna : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Vienna", 1);
    tzset();
  }
};

TEST_F(Vienna, DayLengthsAcrossClockChanges) {
  struct Case {
    int y, m, d;
    std::int64_t hours;
  };
  // The last day of a month, also when the clock changes on it (31 March 2024).
  const Case cases[] = {{2026, 3, 29, 23}, {2026, 10, 25, 25}, {2026, 6, 1, 24},
                        {2026, 12, 31, 24}, {2024, 3, 31, 23}, {2024, 6, 30, 24}};
  for (const auto& c : cases) {
    const auto start = qlm_core::from_local(c.y, c.m, c.d);
    EXPECT_EQ(qlm_core::next_local_day_start_ms(start) - start, c.hours * 3600000) << c.m << "/" << c.d;
    EXPECT_EQ(qlm_core::local_day_start_ms(start + 3600000), start);
  }
}

TEST_F(Vienna, CivilTimesAroundTheChanges) {
  // 2026-03-29 02:30 does not exist: moved forward behind the gap (03:30 CEST = 01:30 UTC).
  EXPECT_EQ(qlm_core::from_local(2026, 3, 29, 2, 30), qlm_core::from_local(2026, 3, 29, 3, 30));
  // 2026-10-25 02:30 happens twice: the first one is CEST (00:30 UTC).
  const auto first = qlm_core::from_local(2026, 10, 25, 2, 30);
  EXPECT_EQ(first, 1792888200000);
  const auto lt = qlm_core::to_local(first);
  EXPECT_EQ(lt.utc_offset_s, 7200);
  EXPECT_EQ(qlm_core::to_local(1767225600000).year, 2026);  // 2026-01-01 00:00 UTC is 01:00 local
}

}  // namespace
