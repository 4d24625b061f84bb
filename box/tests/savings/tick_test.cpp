// The savings back-fill on a real history file with the box's fake clock in Vienna time: when
// it runs, how many days per run, days waiting for prices, the plan's interventions from the
// decision log, clock-change days; the sums of the savings reply.
#include "savings/tick.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/app_fixture.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/runtime.hpp"

namespace {

using qlm_box::savings::Date;
using qlm_core::block_on;
using qlm_mod_energy::prices::Buy;
using qlm_mod_energy::prices::Feedin;

constexpr std::int64_t kQ = 900'000;

// The process's time zone for one test.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class SavingsTest : public ClockedAppTest {
 public:
  void SetUp() override {
    ClockedAppTest::SetUp();
    qlm_core::set_fake_now_ms(qlm_core::from_local(2024, 3, 10, 12, 0));
  }
  std::shared_ptr<qlm_box::App> house(Buy buy = Buy::fixed) {
    qlm_box::Config cfg;
    cfg.energy.inverter = "wr";
    cfg.energy.plan.buy = buy;
    cfg.energy.plan.feedin = Feedin::fixed;
    cfg.energy.plan.price_source = qlm_mod_energy::prices::PriceSource::entsoe;
    return make_app(std::move(cfg));
  }
  // Grid import of 1 kW in every quarter of the day (or only at noon).
  static void grid_day(qlm_box::App& app, Date d, bool whole = true) {
    const std::int64_t from = qlm_box::savings::day_start(d);
    const std::int64_t to = qlm_box::savings::day_start(qlm_box::savings::add_days(d, 1));
    if (!whole) {
      app.store.sample("wr.grid_power", from + 12 * 3'600'000, 1000);
    } else {
      for (std::int64_t t = from; t < to; t += kQ) app.store.sample("wr.grid_power", t, 1000);
    }
    ASSERT_TRUE(app.store.flush(INT64_MAX / 2));
  }
  static std::size_t stored(qlm_box::App& app) { return app.store.kv_with_prefix("sav1:wr:").size(); }
  static void run(qlm_box::App& app) {
    block_on(qlm_box::savings::tick(app));
    settle(app);
  }

  Zone zone_{"Europe/Vienna"};
};

TEST_F(SavingsTest, RunsAtTheFirstTickThenEvery600s) {
  auto app = house();
  grid_day(*app, {2024, 3, 9});
  const std::int64_t start = qlm_core::now_ms();
  run(*app);
  ASSERT_EQ(app->store.get_kv("sav1:wr:2024-03-09").value_or("").substr(0, 1), "{");
  grid_day(*app, {2024, 3, 8});  // an older day appears in the history
  qlm_core::set_fake_now_ms(start + 599'999);
  run(*app);
  EXPECT_FALSE(app->store.get_kv("sav1:wr:2024-03-08"));
  qlm_core::set_fake_now_ms(start + 600'000);
  run(*app);
  EXPECT_TRUE(app->store.get_kv("sav1:wr:2024-03-08"));
}

TEST_F(SavingsTest, FortyDaysPerRunNewestFirst) {
  auto app = house();
  for (int i = 1; i <= 45; ++i) grid_day(*app, qlm_box::savings::add_days({2024, 3, 10}, -i), false);
  run(*app);
  EXPECT_EQ(stored(*app), 40u);
  EXPECT_TRUE(app->store.get_kv("sav1:wr:2024-01-30"));  // the 40th day back
  EXPECT_FALSE(app->store.get_kv("sav1:wr:2024-01-29"));
  qlm_core::advance_fake_now_ms(600'000);
  run(*app);
  EXPECT_EQ(stored(*app), 45u);
}

TEST_F(SavingsTest, ADayWithoutPricesWaitsUntilTheyCanBeHad) {
  auto app = house(Buy::spot);  // spot buying from ENTSO-E, and no token yet
  const Date day{2024, 3, 9};
  grid_day(*app, day, false);
  run(*app);
  EXPECT_FALSE(app->store.get_kv("sav1:wr:2024-03-09"));  // not "null": it is tried again
  // The prices the box recorded for that quarter are found by the next run.
  const std::int64_t noon = qlm_box::savings::day_start(day) + 12 * 3'600'000;
  app->store.sample("quillmere.price_buy", noon, 30);
  app->store.sample("quillmere.price_sell", noon, 7);
  ASSERT_TRUE(app->store.flush(INT64_MAX / 2));
  qlm_core::advance_fake_now_ms(600'000);
  run(*app);
  const auto saved = app->store.get_kv("sav1:wr:2024-03-09");
  ASSERT_TRUE(saved);
  const auto d = qlm_core::json::read<qlm_mod_energy::savings::Day>(*saved);
  ASSERT_TRUE(d) << *saved;
  EXPECT_EQ(d->actual_ct, 7.5);  // 0.25 kWh at 30 ct
  // A day without any grid row is stored as "null" and not tried again.
  grid_day(*app, {2024, 3, 7}, false);
  qlm_core::advance_fake_now_ms(600'000);
  run(*app);
  EXPECT_EQ(app->store.get_kv("sav1:wr:2024-03-08"), "null");
}

// Waiting days use up none of a run's forty: behind 45 recent days without prices (no ENTSO-E
// token), an older day with the prices the box recorded is computed in the first run.
TEST_F(SavingsTest, WaitingDaysLeaveTheRunToOlderDays) {
  auto app = house(Buy::spot);
  for (int i = 1; i <= 45; ++i) grid_day(*app, qlm_box::savings::add_days({2024, 3, 10}, -i), false);
  const Date older = qlm_box::savings::add_days({2024, 3, 10}, -46);
  grid_day(*app, older, false);
  const std::int64_t noon = qlm_box::savings::day_start(older) + 12 * 3'600'000;
  app->store.sample("quillmere.price_buy", noon, 30);
  app->store.sample("quillmere.price_sell", noon, 7);
  ASSERT_TRUE(app->store.flush(INT64_MAX / 2));
  run(*app);
  EXPECT_EQ(stored(*app), 1u);
  EXPECT_EQ(app->store.get_kv("sav1:wr:" + qlm_box::savings::text(older)).value_or("").substr(0, 1), "{");
}

TEST_F(SavingsTest, InterventionsFromThePlansDecisions) {
  const Date day{2024, 3, 9};
  const std::int64_t ten = qlm_core::from_local(2024, 3, 9, 10, 0);
  struct Case {
    std::string what;
    std::vector<qlm_store::Decision> rows;
    std::uint32_t flagged;  // of the quarters 10:00 and 10:15
  };
  const Case cases[] = {
      {"hold at 10:05", {{ten + 300'000, "plan", "Speicher: halten", "x"}}, 2},
      {"hold at 10:08", {{ten + 480'000, "plan", "Speicher: halten", "x"}}, 1},
      {"closed by a preview row", {{ten + 300'000, "plan", "Speicher: Netzladen 3,0 kW", "x"},
                                   {ten + 600'000, "plan (Vorschau)", "Speicher: halten", "x"}}, 1},
      {"closed by normal operation", {{ten + 300'000, "plan", "Speicher: halten", "x"},
                                      {ten + 450'000, "plan", "Speicher: Normalbetrieb", "x"}}, 0},
      {"charging two days before", {{ten - 2 * 86'400'000, "plan", "Speicher: Netzladen 3,0 kW", "x"}}, 2},
      {"four days before", {{ten - 4 * 86'400'000, "plan", "Speicher: Netzladen 3,0 kW", "x"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qlm_test::TempDir other;
    auto store = qlm_store::Store::open(other / "verlauf.db");
    auto app = std::make_shared<qlm_box::App>(qlm_devices::builtin_templates(), qlm_box::Config{}, std::move(*store), "BOX-1");
    app->config.lock()->energy.inverter = "wr";
    app->config.lock()->energy.plan.buy = Buy::fixed;
    app->store.sample("wr.grid_power", ten, 1000);
    app->store.sample("wr.grid_power", ten + kQ, 1000);
    ASSERT_TRUE(app->store.flush(INT64_MAX / 2));
    for (const auto& r : c.rows) ASSERT_TRUE(app->store.log_decision(r));
    const auto computed = block_on(qlm_box::savings::compute_day(*app, "wr", day));
    ASSERT_TRUE(computed.day);
    EXPECT_EQ(computed.day->interventions, c.flagged);
  }
}

TEST_F(SavingsTest, ClockChangeDaysAndASkippedMidnight) {
  auto app = house();
  for (const auto& [d, quarters] : {std::pair{Date{2024, 3, 31}, 92u}, std::pair{Date{2024, 10, 27}, 100u}}) {
    grid_day(*app, d);
    const auto computed = block_on(qlm_box::savings::compute_day(*app, "wr", d));
    ASSERT_TRUE(computed.day);
    EXPECT_EQ(computed.day->quarters, quarters);
  }
  // Where the clock jumps from 00:00 to 01:00 (April 1 in this zone), the day starts at the
  // first instant it has, not at 0.
  const Zone skipping("XST0XDT,J91/0,J305/0");
  EXPECT_EQ(qlm_box::savings::day_start({2024, 4, 1}), 1'711'929'600'000);
}

TEST(SavingsSum, RoundedToCentsAndTenths) {
  qlm_box::savings::Sum s;
  s.actual_ct = -0.4;
  s.nopv_ct = 1234.5;
  s.pv_kwh = 12.25;
  const auto j = s.json();
  EXPECT_EQ(j["nopv_eur"], 12.35);
  EXPECT_EQ(j["actual_eur"], 0.0);
  EXPECT_FALSE(std::signbit(j["actual_eur"].get<double>()));
  EXPECT_EQ(j["pv_kwh"], 12.3);
  EXPECT_EQ(j["total_eur"], 12.35);
}

}  // namespace
