// The day account: totals, rounding, the clamps of the battery parameters and the two
// simulated batteries behind the attributed saving.
#include "qlm_mod_energy/savings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using qlm_mod_energy::savings::Battery;
using qlm_mod_energy::savings::Day;
using qlm_mod_energy::savings::Quarter;
using qlm_mod_energy::savings::day;

Quarter q(double pv, double grid, double battery, bool intervention = false, double buy = 30, double sell = 10) {
  return Quarter{0, buy, sell, pv, grid, battery, intervention};
}

void expect_no_negative_zero(const Day& d) {
  for (double v : {d.actual_ct, d.quillmere_ct, d.nopv_ct, d.import_kwh, d.export_kwh, d.load_kwh, d.pv_kwh})
    EXPECT_FALSE(v == 0 && std::signbit(v)) << v;
}

TEST(SavingsDay, EmptyDayIsAllZero) {
  const Day d = day({}, Battery{10000, 10, 90, 5000}, true, 50);
  EXPECT_EQ(d, Day{});
  expect_no_negative_zero(d);
}

TEST(SavingsDay, Totals) {
  const std::vector<Quarter> day_q = {
      q(5000, -6000, 0),              // load would be -1000: counts 0; export 1.5 kWh
      q(1000, 2000, 1000, true),      // load 4000
      q(0, -400, 0, false, 30, -5),   // export at a negative price costs
  };
  const Day d = day(day_q, std::nullopt, true, 50);
  EXPECT_EQ(d.quarters, 3u);
  EXPECT_EQ(d.interventions, 1u);
  EXPECT_EQ(d.export_kwh, 1.6);
  EXPECT_EQ(d.import_kwh, 0.5);
  EXPECT_EQ(d.load_kwh, 1);
  EXPECT_EQ(d.pv_kwh, 1.5);
  EXPECT_EQ(d.actual_ct, -15 + 15 + 0.5);  // export 1.5 kWh at 10, import 0.5 at 30, 0.1 kWh at -5
  EXPECT_EQ(d.nopv_ct, 30);
  EXPECT_EQ(d.quillmere_ct, 0);  // interventions, but no battery parameters
  EXPECT_EQ(day(day_q, Battery{10000, 10, 90, 5000}, false, 50).quillmere_ct, 0);  // start unknown
}

TEST(SavingsDay, RoundingHalfAwayNeverNegativeZero) {
  struct Case {
    double grid_w;
    double actual_ct;
  };
  // 20 W for a quarter is 0.005 kWh, at 1 ct/kWh 0.005 ct.
  for (const Case c : {Case{20, 0.01}, Case{-20, -0.01}, Case{-16, 0}}) {
    const Day d = day(std::vector<Quarter>{Quarter{0, 1, 1, 0, c.grid_w, 0, false}}, std::nullopt, false, 0);
    EXPECT_EQ(d.actual_ct, c.actual_ct) << c.grid_w;
    expect_no_negative_zero(d);
  }
}

TEST(SavingsDay, StoreBAbsorbsSurplusUntilFull) {
  // η = 1, reserve 0, no power limit: the baseline takes 1000 Wh of the 1500 Wh surplus while
  // the held battery takes nothing.
  const std::vector<Quarter> held = {q(6000, -6000, 0, true)};
  const Day d = day(held, Battery{1000, 0, 100, 1e9}, true, 0);
  // Baseline exports 0.5 kWh (-5 ct), the held day 1.5 kWh (-15 ct); the baseline keeps 1 kWh
  // more, worth 30 ct: 10 - 30.
  EXPECT_EQ(d.quillmere_ct, -20);
  // A grid charge that the baseline would not make, then the evening deficit.
  const std::vector<Quarter> charged = {q(0, 4500, -4000, true, 10), q(0, 0, 2000, false, 40)};
  EXPECT_GT(day(charged, Battery{10000, 0, 100, 1e9}, true, 0).quillmere_ct, 0);
}

TEST(SavingsDay, ParameterClamps) {
  const std::vector<Quarter> quarters = {q(0, 4500, -4000, true, 10), q(0, 1000, 3000, false, 40),
                                         q(3000, -1000, -2000, false, 40, 5)};
  const auto with = [&](Battery b, double soc = 50) { return day(quarters, b, true, soc).quillmere_ct; };
  const Battery base{10000, 10, 90, 5000};
  struct Case {
    const char* what;
    Battery given;
    double soc;
    Battery same_as;
    double same_soc;
  };
  const Case cases[] = {
      {"efficiency 30 as 50", {10000, 10, 30, 5000}, 50, {10000, 10, 50, 5000}, 50},
      {"efficiency 120 as 100", {10000, 10, 120, 5000}, 50, {10000, 10, 100, 5000}, 50},
      {"reserve -5 as 0", {10000, -5, 90, 5000}, 50, {10000, 0, 90, 5000}, 50},
      {"reserve 150 as 100", {10000, 150, 90, 5000}, 50, {10000, 100, 90, 5000}, 50},
      {"capacity 0 as 1", {0, 10, 90, 5000}, 50, {1, 10, 90, 5000}, 50},
      {"start 120 % as full", base, 120, base, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.given, c.soc), with(c.same_as, c.same_soc)) << c.what;
  EXPECT_NE(with({10000, 10, 70, 5000}), with({10000, 10, 50, 5000}));  // the clamp is no constant
}

TEST(SavingsDay, JsonNeedsEveryKey) {
  const Day d{1.5, 0.25, 3, 1, 2, 3, 4, 96, 2};
  const auto back = qlm_core::json::read<Day>(qlm_core::json::dump(qlm_core::json::to_value(d)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_FALSE(qlm_core::json::read<Day>("null"));
  EXPECT_FALSE(qlm_core::json::read<Day>(R"({"actual_ct": 1})"));
  EXPECT_FALSE(qlm_core::json::read<Day>(
      R"({"actual_ct":0,"quillmere_ct":0,"nopv_ct":0,"import_kwh":0,"export_kwh":0,"load_kwh":0,"pv_kwh":0,"quarters":1.5,"interventions":0})"));
}

}  // namespace
