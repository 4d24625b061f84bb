// The plan build on the box's fake clock in Vienna time, with a real history file and a local
// HTTPS stand-in for the price and forecast services: slots, problems, capacity, reserve, the
// load without the wallbox, notes, the forecast fallback; and the plan state before any build.
#include "planner/build.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/app_fixture.hpp"
#include "planner/forecast.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/runtime.hpp"

namespace {

using nlohmann::json;
using qlm_core::block_on;
using qlm_mod_energy::forecast::ForecastSource;
using qlm_mod_energy::plan::Plan;
using qlm_mod_energy::prices::Buy;
using qlm_mod_energy::prices::Feedin;

// The peer matches routes and hit counts by the whole path with its query, so this text must equal
// the request byte for byte. The tilt comes in as text because its spelling counts too; the
// coordinates have three decimals, so 48.2 is written 48.200.
std::string open_meteo_path(const std::string& tilt) {
  return "/v1/forecast?latitude=48.200&longitude=16.370&minutely_15=global_tilted_irradiance&tilt=" + tilt +
         "&azimuth=0&forecast_days=3&timezone=UTC&timeformat=unixtime";
}

// The peer starts in the constructor, so its address and CA file exist when SetUp puts them into
// the environment. It begins without routes: a test that needs an answer sets one, and the
// recorded requests show who was asked.
class PlanBuildTest : public ClockedAppTest {
 public:
  PlanBuildTest() : peer_(qlm_test::HttpPeer::Tls{}, json::object(), "127.0.112.4") {}
  void SetUp() override {
    ClockedAppTest::SetUp();
    // TZ belongs to the whole process and outlasts a test, so the former value is kept for
    // TearDown.
    const char* tz = std::getenv("TZ");
    // A copy, since the setenv below may invalidate the pointer from getenv. nullopt records that
    // TZ was unset, which is different from an empty value.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Vienna", 1);
    ::tzset();
    ::setenv("QLM_CA_FILE", peer_.ca_file().c_str(), 1);
    // One peer plays all three services; their paths tell the requests apart.
    for (const char* v : {"QLM_AWATTAR_AT_URL", "QLM_OPEN_METEO_URL", "QLM_GEOSPHERE_URL"})
      ::setenv(v, peer_.url("").c_str(), 1);
    // Comes after tzset, so that local time means Vienna. 10:07 lies inside a quarter, which makes
    // the rounding down to the 10:00 slot visible.
    now_ = qlm_core::from_local(2023, 11, 15, 10, 7);
    qlm_core::set_fake_now_ms(now_);
  }
  void TearDown() override {
    ::unsetenv("QLM_CA_FILE");
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    // The base goes last, in reverse order of SetUp.
    ClockedAppTest::TearDown();
  }

  // An inverter "wr" and a wallbox "wb"; fixed prices, the clear-sky forecast.
  std::shared_ptr<qlm_box::App> house() {
    qlm_box::Config cfg;
    cfg.devices.push_back(device("wr", "fronius-gen24", "127.0.112.40"));
    cfg.devices.push_back(device("wb", "mennekes-amtron-4you", "127.0.112.41"));
    cfg.energy.inverter = "wr";
    cfg.energy.wallbox = "wb";
    auto& p = cfg.energy.plan;
    p.buy = Buy::fixed;
    p.feedin = Feedin::fixed;
    p.forecast = ForecastSource::clear_sky;
    // 0 means no setting, so the capacity has to come from the device reading of 10000 Wh below.
    p.capacity_wh = 0;
    auto app = make_app(std::move(cfg));
    reading(*app, "wr.battery_soc", 50);
    reading(*app, "wr.battery_capacity", 10000);
    return app;
  }
  static void reading(qlm_box::App& app, const std::string& id, double v) { app.registry.set(id, "", "", "test", v); }
  std::expected<Plan, std::string> build(qlm_box::App& app) {
    // The settings are copied and the lock is released with this statement, so the build runs
    // without holding it. A change to the config therefore counts from the next call on.
    const auto params = app.config.lock()->energy.plan;
    return block_on(qlm_box::planner::build(app, "wr", now_, params));
  }

  qlm_test::HttpPeer peer_;
  std::optional<std::string> old_tz_;
  std::int64_t now_ = 0;
};

TEST_F(PlanBuildTest, SlotsFromTheCurrentQuarterWithFixedPrices) {
  auto app = house();
  app->config.lock()->energy.plan.feedin_ct = 7.255;
  const auto plan = build(*app);
  ASSERT_TRUE(plan) << plan.error();
  // 144 quarters are 36 hours: from 10:00 today to the slot that starts at 21:45 tomorrow.
  ASSERT_EQ(plan->slots.size(), 144u);
  EXPECT_EQ(plan->slots.front().ts, qlm_core::from_local(2023, 11, 15, 10, 0));
  EXPECT_EQ(plan->slots.back().ts, qlm_core::from_local(2023, 11, 16, 21, 45));
  EXPECT_EQ(plan->slots.front().buy_ct, 30);
  // Prices are rounded to two decimals: 7.255 becomes 7.26.
  EXPECT_EQ(plan->slots.front().sell_ct, 7.26);
  EXPECT_EQ(plan->capacity_wh, 10000);
  ASSERT_GE(plan->notes.size(), 3u);
  EXPECT_EQ(plan->notes.front(),
            "Fester Strompreis 30,00 ct/kWh: Netzladen lohnt sich nicht, der Speicher arbeitet mit PV-Überschuss.");
  // Only the first and the last note have a fixed place, so this one is searched for anywhere in
  // the list.
  EXPECT_NE(std::ranges::find(plan->notes, "PV-Prognose für wolkenlosen Himmel (Obergrenze), abzüglich Sicherheitsabschlag."),
            plan->notes.end());
  EXPECT_EQ(plan->notes.back(), "Noch kein Verbrauchsverlauf, gerechnet mit 0,5 kW Grundlast.");
  EXPECT_TRUE(peer_.requests().empty());  // fixed tariffs and clear sky ask nobody
  EXPECT_EQ(app->plan.lock()->forecast_note, std::nullopt);
}

TEST_F(PlanBuildTest, StateOfChargeAndCapacity) {
  struct Case {
    std::string what;
    std::optional<double> soc;
    bool soc_stale;
    std::optional<double> device_wh;
    double setting_wh;
    std::string problem;  // empty: a plan with capacity `plans_with`
    // Read only when `problem` is empty.
    double plans_with;
  };
  const Case cases[] = {
      {"no state of charge", std::nullopt, false, 10000, 0, "Ladestand des Speichers fehlt oder ist veraltet.", 0},
      {"a stale one", 50, true, 10000, 0, "Ladestand des Speichers fehlt oder ist veraltet.", 0},
      {"no capacity at all", 50, false, 0, 0, "Speicherkapazität unbekannt. Bitte im Planer eintragen.", 0},
      {"device 0, setting 10000", 50, false, 0, 10000, "", 10000},
      {"device 8000 wins", 50, false, 8000, 10000, "", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = house();
    // Drops the readings house() has set, so each case starts without a state of charge and a
    // capacity.
    app->registry.remove_prefix("wr.");
    if (c.soc) reading(*app, "wr.battery_soc", *c.soc);
    // Must stay between the two readings: the state of charge is already there and goes stale,
    // while the capacity is set afterwards and stays fresh.
    if (c.soc_stale) app->registry.mark_stale(-1);
    if (c.device_wh) reading(*app, "wr.battery_capacity", *c.device_wh);
    app->config.lock()->energy.plan.capacity_wh = c.setting_wh;
    const auto plan = build(*app);
    if (c.problem.empty()) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan->capacity_wh, c.plans_with);
    } else {
      // A problem arrives as the error of the result, not as a plan with a note.
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.problem);
    }
  }
}

TEST_F(PlanBuildTest, DeviceReserveBeatsTheSetting) {
  now_ = qlm_core::from_local(2023, 11, 15, 22, 7);  // night: the house draws from the battery
  // Each call makes a new app, so the device reserve of one call cannot reach the next. The result
  // is the battery power of the first slot, positive when discharging.
  auto discharge = [&](std::optional<double> device_reserve) {
    auto app = house();
    reading(*app, "wr.battery_soc", 12);
    app->config.lock()->energy.plan.reserve_pct = 10;
    if (device_reserve) reading(*app, "wr.battery_min_reserve", *device_reserve);
    return build(*app).value().slots.front().batt_w;
  };
  // At 12 % with a reserve of 10 %, 2 % of 10000 Wh, or 200 Wh, are free to use. A device reserve
  // of 15 % lies above the charge, so nothing may flow.
  EXPECT_GT(discharge(std::nullopt), 0);
  EXPECT_EQ(discharge(15), 0);
}

TEST_F(PlanBuildTest, TheWallboxIsTakenOutOfTheHouseLoad) {
  auto app = house();
  // Two days of quarters: house 3000 W while the car draws 3400 W.
  for (std::int64_t t = now_ - 2 * 86'400'000; t < now_ - 86'400'000; t += 900'000) {
    // The loop covers one full day, 96 quarters, ending 24 hours before now. 3000 W less 3400 W
    // would be -400 W; the load is held at 0 instead.
    app->store.sample("wr.house_power", t, 3000);
    app->store.sample("wb.charge_power", t, 3400);
  }
  // The build reads the history file, so the samples have to be written first.
  ASSERT_TRUE(app->store.flush(now_));
  ASSERT_TRUE(build(*app));
  const auto state = qlm_box::planner::state(*app);
  EXPECT_EQ(state["load_measured"]["avg_w"], 0.0);
  EXPECT_EQ(state["load_measured"]["days"], 1.0);
}

TEST_F(PlanBuildTest, OpenMeteoFailingForOnePlaneGivesClearSkyForAll) {
  auto app = house();
  // p refers into the app's own config, so every change to it below is seen by the next build.
  auto& p = app->config.lock()->energy.plan;
  const auto clear = build(*app).value();
  // Unix seconds, rounded down to the quarter: 10:07 becomes 10:00.
  const std::int64_t t = now_ / 1000 / 900 * 900;
  // A value is stamped with the end of its quarter: the 500 at t + 900 (10:15) belongs to the slot
  // that starts at 10:00, as the check of slot 0 at the end shows.
  const auto answer = json{{"minutely_15", {{"time", {t + 900, t + 1800}}, {"global_tilted_irradiance", {500, 600}}}}};
  peer_.set_routes({{open_meteo_path("30"), {{"body", answer.dump()}}},
                    {open_meteo_path("35"), {{"status", 500}}},
                    {open_meteo_path("40"), {{"body", answer.dump()}}}});
  p.forecast = ForecastSource::open_meteo;
  p.pv_fields = {{4, 30, 0}, {4, 35, 0}, {4, 40, 0}};
  const auto fallback = build(*app).value();
  EXPECT_EQ(app->plan.lock()->forecast_note,
            "Open-Meteo nicht erreichbar (HTTP 500), Prognose für wolkenlosen Himmel verwendet.");
  // The planes are asked in order, and the failure of the second ends the round before the third.
  EXPECT_EQ(peer_.hits(open_meteo_path("40")), 0);
  // The comparison needs the same three planes, since `clear` was built before they were set.
  p.forecast = ForecastSource::clear_sky;
  const auto clear_three = build(*app).value();
  for (std::size_t i = 0; i < 144; ++i) ASSERT_EQ(fallback.slots[i].pv_w, clear_three.slots[i].pv_w) << i;
  EXPECT_NE(clear.slots[0].pv_w, clear_three.slots[0].pv_w);  // three planes of 4 kWp, not the main 12 kWp
  ASSERT_TRUE(app->store.flush(now_ + 120'000));
  // Clear-sky values are not recorded as a forecast; otherwise the correction would be learned
  // from them.
  EXPECT_TRUE(app->store.series(qlm_box::planner::kPvForecast, 0, now_ + 120'000).value().empty());

  // All planes answer: the forecast is used and sampled once.
  peer_.set_routes({{open_meteo_path("30"), {{"body", answer.dump()}}}, {open_meteo_path("35"), {{"body", answer.dump()}}},
                    {open_meteo_path("40"), {{"body", answer.dump()}}}});
  p.forecast = ForecastSource::open_meteo;
  const auto forecast = build(*app).value();
  EXPECT_EQ(app->plan.lock()->forecast_note, "PV-Prognose von Open-Meteo. Korrektur mit Messwerten ab 3 Tagen Verlauf.");
  // The three planes are added and reduced first and rounded once at the end; rounding each plane
  // could differ by a watt.
  EXPECT_EQ(forecast.slots[0].pv_w, std::round(3 * qlm_mod_energy::forecast::pv_power(500, 4) * 0.8));
  ASSERT_TRUE(app->store.flush(now_ + 120'000));
  EXPECT_EQ(app->store.series(qlm_box::planner::kPvForecast, 0, now_ + 120'000).value().size(), 1u);
}

TEST_F(PlanBuildTest, SpotPricesWithTheirNoteBeforeTheFixedOne) {
  auto app = house();
  auto& p = app->config.lock()->energy.plan;
  p.feedin = Feedin::spot;
  // aWATTar answers nothing usable: the typical day with the error's note.
  const auto plan = build(*app).value();
  ASSERT_GE(plan.notes.size(), 2u);
  EXPECT_EQ(plan.notes[0], "aWATTar nicht erreichbar. Gerechnet mit einem typischen Tagesverlauf.");
  EXPECT_TRUE(plan.notes[1].starts_with("Fester Strompreis"));
  // One request in all: the spot price is tried once, and the fixed price and clear sky need none.
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(PlanBuildTest, StateBeforeTheFirstBuild) {
  auto app = house();
  // Const, so that looking up a missing key cannot insert it as null.
  const auto s = qlm_box::planner::state(*app);
  for (const char* key : {"plan", "problem", "forecast_note", "load_measured", "current", "controlling", "error", "oemag"})
    EXPECT_TRUE(s[key].is_null()) << key;
  EXPECT_EQ(s["prices"], json::array());
  EXPECT_EQ(s["preview"], false);
  // The eight null keys, prices and preview: a new key in the state has to be added to this test.
  EXPECT_EQ(s.size(), 10u);
}

}  // namespace
