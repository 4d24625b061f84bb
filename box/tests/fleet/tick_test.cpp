// The company-car charging tick: sessions from the wallbox's datapoints, on the fake clock with
// the registry set directly.
#include "fleet/tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/app_fixture.hpp"
#include "fleet/store.hpp"
#include "vehicle/store.hpp"

namespace {

namespace fleet = qlm_box::fleet;
namespace vehicle = qlm_box::vehicle;
namespace fs = std::filesystem;

// 10 s into a wall-clock minute: no periodic save unless a test moves there.
constexpr std::int64_t kT = 1'700'000'040'000 + 10'000;

// One tick: the time and the three values (none: the datapoint is missing).
struct Tick {
  std::int64_t at;
  std::optional<double> state;
  std::optional<double> power = std::nullopt;
  std::optional<double> meter = std::nullopt;
};

// Sessions, tick memory and vehicles live in process-wide state, so the fixture clears all three
// before and after each test. Each test starts with recording off until it calls settings().
class FleetTick : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    fleet::reset_for_tests();
    fleet::reset_tick_for_tests();
    vehicle::reset_for_tests();
    qlm_box::Config cfg;
    // Must match the "wb." prefix in value(), or the tick finds none of the values the tests set.
    cfg.energy.wallbox = "wb";
    app = make_app(cfg);
  }
  void TearDown() override {
    fleet::reset_for_tests();
    fleet::reset_tick_for_tests();
    vehicle::reset_for_tests();
    AppTest::TearDown();
  }
  // Saves a new Store, so calling this also replaces any recorded sessions with an empty list.
  void settings(bool company_enabled = false, std::vector<std::string> company = {},
                std::optional<std::string> default_vehicle = std::nullopt) {
    fleet::Store s;
    s.config.enabled = true;
    s.config.company_enabled = company_enabled;
    s.config.company_vehicles = std::move(company);
    s.config.default_vehicle = std::move(default_vehicle);
    ASSERT_TRUE(fleet::save(s));
  }
  // Without a value the datapoint is removed rather than set to zero, since the tick treats a
  // missing meter differently from a meter at 0.
  void value(const char* dp, std::optional<double> v) {
    const std::string key = std::string("wb.") + dp;
    if (v)
      app->registry.set(key, dp, "", "test", *v);
    else
      app->registry.remove_prefix(key);
  }
  // The clock moves first, so the values are written at the time the tick sees. A Tick sets or
  // removes all three datapoints; nothing carries over from the one before.
  void run(const std::vector<Tick>& ticks) {
    for (const auto& t : ticks) {
      qlm_core::set_fake_now_ms(t.at);
      value("vehicle_state", t.state);
      value("charge_power", t.power);
      value("energy_total", t.meter);
      fleet::tick(*app);
    }
  }
  // Returns a copy made under the lock, so no lock is held when the test runs its next tick.
  std::vector<fleet::Session> sessions() {
    auto slot = fleet::STORE.lock();
    return fleet::loaded(*slot).sessions;
  }
  std::vector<std::string> fleet_decisions() {
    std::vector<std::string> out;
    for (const auto& row : decision_rows(*app))
      if (row.starts_with("fleet")) out.push_back(row);
    return out;
  }
  // Appends three cars, of which the first n charge: with n = 1 car0 is charging, car1 and car2
  // are not. Clear the vehicle store before a second call, or the ids repeat.
  void charging_cars(int n) {
    vehicle::with([n](vehicle::FileData& d) {
      for (int i = 0; i < 3; ++i) {
        vehicle::VehicleConfig c;
        c.id = "car" + std::to_string(i);
        c.name = c.id;
        d.vehicles.push_back(c);
        auto& r = d.state[c.id].last.emplace();
        r.fetched_at = 1;
        r.charging = i < n ? "Charging" : "NotReadyForCharging";
      }
    });
  }

  std::shared_ptr<qlm_box::App> app;
};

TEST_F(FleetTick, NothingWithoutWallboxOrRecording) {
  // Unreadable text serves as a marker: finding it unchanged afterwards shows that the tick
  // neither loaded nor rewrote the file.
  qlm_test::write_text(dir / "fleet.json", "kaputt");
  app->config.lock()->energy.wallbox.reset();
  run({{kT, 2, 11000}});
  EXPECT_FALSE(fleet::STORE.lock()->has_value());  // not even read
  EXPECT_EQ(qlm_test::read_text(dir / "fleet.json"), "kaputt");

  app->config.lock()->energy.wallbox = "wb";
  // With the file gone the default settings apply, and those do not record: plugging in and out
  // leaves no session and no file.
  fs::remove(dir / "fleet.json");
  run({{kT, 2, 11000}, {kT + 5000, 1}});
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(fs::exists(dir / "fleet.json"));
}

// With a meter, energy is the reading minus meter_start: 1987.6 - 1000 = 987.6 Wh. States 2 to 5
// keep the session open, and state 1 closes it.
TEST_F(FleetTick, MeterCountingAndClosing) {
  settings();
  run({{kT, 2, 0, 1000}});
  auto s = sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, "s" + std::to_string(kT));
  EXPECT_EQ(s[0].start, kT);
  EXPECT_EQ(s[0].meter_start, 1000);
  EXPECT_FALSE(s[0].company);
  // Opening a session writes the file at once, without waiting for the periodic save.
  EXPECT_EQ(qlm_test::read_text(dir / "fleet.json"), fleet::file_text(fleet::Store{[] {
                                                        fleet::FleetConfig c;
                                                        c.enabled = true;
                                                        return c;
                                                      }(), s}));
  run({{kT + 5000, 3, 11000, 1500}, {kT + 10000, 5, 11000, 1987.6}, {kT + 15000, 4, 0, 900}});
  EXPECT_DOUBLE_EQ(sessions()[0].energy_wh, 987.6);  // the meter below its start: kept
  EXPECT_TRUE(fleet_decisions().empty());
  run({{kT + 20000, 1, 0, 1987.6}});
  s = sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].end, kT + 20000);
  EXPECT_DOUBLE_EQ(s[0].energy_wh, 987.6);
  EXPECT_EQ(fleet_decisions(),
            std::vector<std::string>{"fleet | Ladung beendet: 0,99 kWh | Als privat erfasst (Quillmere Fleet)."});
  EXPECT_FALSE(fleet::LAST.copy());
  // Closed sessions stay closed; the next plug opens a new one.
  run({{kT + 25000, 2, 0, 2000}});
  EXPECT_EQ(sessions().size(), 2u);
}

// Without a meter, energy is the mean of two neighbouring power samples times the time between
// them, with that time capped at 6 minutes. A session below 50 Wh is removed when it closes.
TEST_F(FleetTick, PowerCountingAndSmallSessions) {
  struct Case {
    const char* what;
    std::vector<Tick> ticks;  // the last one unplugs
    double wh;                // near
    bool kept;
  };
  // Worked values: 11000 W for 5 s is 11000 * 5 / 3600 = 15.28 Wh. The long gap counts (6000 +
  // 10000) / 2 = 8000 W for 0.1 h, so 800 Wh. The dropout adds 15.28 Wh to the 100 Wh already
  // metered.
  const Case cases[] = {
      {"11 kW for 5 s", {{kT, 2, 11000}, {kT + 5000, 3, 11000}}, 15.28, false},
      {"20 min between samples count 6 min", {{kT, 2, 6000}, {kT + 1'200'000, 3, 10000}}, 800, true},
      {"a meter dropout counts from the last metered tick",
       {{kT, 2, 11000, 1000}, {kT + 5000, 3, 11000, 1100}, {kT + 10000, 3, 11000}}, 115.28, true},
      {"negative power counts as none, missing power too",
       {{kT, 2, -5000}, {kT + 5000, 3, std::nullopt}, {kT + 10000, 3, -1}}, 0, false},
      {"49.9 Wh dropped", {{kT, 2, 0, 1000}, {kT + 5000, 3, 0, 1049.9}}, 49.9, false},
      {"50 Wh kept", {{kT, 2, 0, 1000}, {kT + 5000, 3, 0, 1050}}, 50, true},
  };
  for (const auto& c : cases) {
    // The cases all start at kT, so the previous case's session and last sample must be gone
    // first.
    fleet::reset_for_tests();
    fleet::reset_tick_for_tests();
    settings();
    run(c.ticks);
    ASSERT_EQ(sessions().size(), 1u) << c.what;
    EXPECT_NEAR(sessions()[0].energy_wh, c.wh, 0.01) << c.what;
    // Decision rows pile up over the cases because the app stays the same, so only the difference
    // counts: one row for a kept session, none for a dropped one.
    const auto before = decision_rows(*app).size();
    // Unplugging is a separate tick, so the energy above could be checked while even a small
    // session still existed.
    run({{c.ticks.back().at + 5000, 1}});
    EXPECT_EQ(sessions().size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(decision_rows(*app).size(), before + (c.kept ? 1 : 0)) << c.what;
    EXPECT_TRUE(fs::exists(dir / "fleet.json"));
  }
  const auto rows = decision_rows(*app);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "fleet | Ladung beendet: 0,05 kWh | Als privat erfasst (Quillmere Fleet)."),
            rows.end());
}

TEST_F(FleetTick, StaleStateChangesNothing) {
  settings();
  run({{kT, 2, 1000}});
  // Stale: no close while it is not fresh again.
  qlm_core::set_fake_now_ms(kT + 40'000);
  // The state was written 40 s ago and the limit is 30 s, so it is now stale.
  app->registry.mark_stale(30'000);
  fleet::tick(*app);
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_FALSE(sessions()[0].end);
  run({{kT + 45'000, 1}});
  EXPECT_TRUE(sessions().empty());  // closed with nothing counted: dropped
  // Stale while plugged: no session opens.
  fleet::reset_for_tests();
  // Without this the reset store could load the earlier test data from disk.
  fs::remove(dir / "fleet.json");
  settings();
  run({{kT, 1}});
  // Set without a tick while the clock is still at kT. The next tick, 40 s later, is the first to
  // meet the plugged state, and by then it is stale.
  value("vehicle_state", 2);
  qlm_core::set_fake_now_ms(kT + 40'000);
  app->registry.mark_stale(30'000);
  fleet::tick(*app);
  EXPECT_TRUE(sessions().empty());
}

// The car is the one charging if there is exactly one, otherwise the default, otherwise none. The
// session is a company one only if billing is on and that car is in the company list.
TEST_F(FleetTick, CarAndCompanyOfANewSession) {
  struct Case {
    const char* what;
    int charging;
    bool company_enabled;
    std::optional<std::string> default_vehicle;
    std::optional<std::string> car;
    bool company;
  };
  const Case cases[] = {
      {"one car charging wins over the default", 1, true, "car2", "car0", true},
      {"two charging: the default", 2, true, "car2", "car2", false},
      {"none charging, no default", 0, true, std::nullopt, std::nullopt, false},
      {"billing off: private", 1, false, std::nullopt, "car0", false},
  };
  for (const auto& c : cases) {
    fleet::reset_for_tests();
    vehicle::reset_for_tests();
    // Memory and file are both cleared because charging_cars() appends to whatever is there.
    fs::remove(dir / "fahrzeuge.json");
    charging_cars(c.charging);
    // "car2x" checks that ids are compared whole: car2 as the default must not count as a company
    // car.
    settings(c.company_enabled, {"car0", "car2x"}, c.default_vehicle);
    run({{kT, 2, 0}});
    ASSERT_EQ(sessions().size(), 1u) << c.what;
    EXPECT_EQ(sessions()[0].vehicle, c.car) << c.what;
    EXPECT_EQ(sessions()[0].company, c.company) << c.what;
  }
  // The last case left car0 as the only car charging.
  EXPECT_EQ(fleet::charging_vehicle(), "car0");
}

TEST_F(FleetTick, PeriodicSaveAndRestart) {
  settings();
  const std::int64_t minute = kT - 10'000 + 60'000;  // a minute boundary
  run({{minute + 23'000, 2, 6000}, {minute + 28'000, 3, 6000}, {minute + 33'000, 3, 6000}});
  // Reads the file, not the store in memory, so it shows what a restart would find.
  const auto saved = [this] {
    return qlm_core::json::read<fleet::Store>(qlm_test::read_text(dir / "fleet.json")).value().sessions.at(0).energy_wh;
  };
  EXPECT_EQ(saved(), 0);  // opened at :23, nothing saved at :28 or :33
  // This tick is 3 ms past the next minute boundary, which triggers the periodic save.
  run({{minute + 60'003, 3, 6000}});
  EXPECT_GT(saved(), 0);  // hh:mm:03
  const double at_save = sessions()[0].energy_wh;
  // The gaps between samples are 5 s, 5 s and 27.003 s; at 6000 W that makes about 61.67 Wh.
  EXPECT_NEAR(at_save, 6000.0 * (5 + 5 + 27.003) / 3600, 0.01);

  // A restart: power counting adds nothing on its first tick, the meter goes on.
  fleet::reset_for_tests();
  // Clears memory but leaves the file, as a restart does. The open session comes back from disk
  // with its saved energy, while the last power sample is lost.
  fleet::reset_tick_for_tests();
  run({{minute + 70'000, 3, 6000}});
  EXPECT_DOUBLE_EQ(sessions()[0].energy_wh, at_save);
  // Now there is an earlier sample again, so 5 s at 6000 W add 8.33 Wh.
  run({{minute + 75'000, 3, 6000}});
  EXPECT_NEAR(sessions()[0].energy_wh, at_save + 6000.0 * 5 / 3600, 0.01);
}

}  // namespace
