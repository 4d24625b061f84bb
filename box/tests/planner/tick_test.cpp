// The planner tick against the SunSpec image of the built-in inverter on a loopback Modbus
// peer (pymodbus): the slot's command, the fast-charge hold, the peak throttle, the decision
// log once per block, write errors once, the hand-back; the build retried while it fails.
#include "planner/tick.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/app_fixture.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/runtime.hpp"
#include "main/poll_loop.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/silent_host.hpp"

namespace {

using qlm_core::block_on;
using qlm_devices::StorageCmd;
using qlm_mod_energy::plan::Action;
using Lines = std::vector<std::string>;

constexpr std::int64_t kTickQ = 900'000;
constexpr std::int64_t kTickT0 = ClockedAppTest::kT0;
constexpr std::int64_t kQuarter = kTickT0 / kTickQ * kTickQ;

// A plan of one block over the current quarter and the next.
qlm_mod_energy::plan::Plan plan_of(Action action, double batt_w, std::int64_t from = kQuarter) {
  qlm_mod_energy::plan::Plan plan;
  for (int i = 0; i < 2; ++i) {
    qlm_mod_energy::plan::PlanSlot s;
    s.ts = from + i * kTickQ;
    s.action = action;
    s.batt_w = batt_w;
    plan.slots.push_back(s);
  }
  plan.blocks.push_back({from, from + 2 * kTickQ, action, "Günstig laden."});
  return plan;
}

class PlannerTickTest : public ClockedAppTest {
 public:
  void SetUp() override {
    ClockedAppTest::SetUp();
    peer_ = std::make_unique<qlm_test::ModbusPeer>(qlm_test::inverter_image(), "127.0.113.1");
  }

  std::shared_ptr<qlm_box::App> house(bool allow = true) {
    qlm_box::Config cfg;
    auto wr = device("wr", "fronius-gen24", peer_->host());
    wr.port = peer_->port();
    wr.allow_control = allow;
    cfg.devices.push_back(wr);
    cfg.devices.push_back(device("wb", "mennekes-amtron-4you", "127.0.113.9"));
    cfg.energy.inverter = "wr";
    cfg.energy.wallbox = "wb";
    cfg.energy.params.peak_limit_w = 10000;
    auto& p = cfg.energy.plan;
    p.buy = qlm_mod_energy::prices::Buy::fixed;
    p.forecast = qlm_mod_energy::forecast::ForecastSource::clear_sky;
    p.battery_max_w = 5000;
    auto app = make_app(std::move(cfg));
    reading(*app, "wr.battery_soc", 50);
    return app;
  }
  static void reading(qlm_box::App& app, const std::string& id, double v) { app.registry.set(id, "", "", "test", v); }
  // The plan in force for this quarter: the tick does not build.
  static void in_force(qlm_box::App& app, qlm_mod_energy::plan::Plan plan) {
    auto rt = app.plan.lock();
    rt->plan = std::move(plan);
    rt->built_quarter = qlm_core::now_ms() / kTickQ * kTickQ;
    rt->rebuild = false;
  }
  // One tick; a build it started is finished before the next.
  static void tick(qlm_box::App& app) {
    block_on(qlm_box::planner::tick(app));
    settle(app);
  }
  static StorageCmd command(qlm_box::App& app) { return app.plan.lock()->current.value().first; }
  static std::string text(qlm_box::App& app) { return app.plan.lock()->current.value().second; }
  // The plan's decision rows.
  static Lines plan_rows(qlm_box::App& app) {
    Lines out;
    for (const auto& r : decision_rows(app))
      if (r.starts_with("plan")) out.push_back(r);
    return out;
  }

  std::unique_ptr<qlm_test::ModbusPeer> peer_;
};

TEST_F(PlannerTickTest, ChargeSlotCommandsAtLeast500WAndAtMostTheBatteryPower) {
  auto app = house();
  struct Case {
    double batt_w;
    StorageCmd cmd;
  };
  for (const auto& c : {Case{-200, StorageCmd::charging(500)}, Case{-9000, StorageCmd::charging(5000)},
                        Case{-3000, StorageCmd::charging(3000)}}) {
    in_force(*app, plan_of(Action::charge, c.batt_w));
    tick(*app);
    EXPECT_EQ(command(*app), c.cmd) << c.batt_w;
  }
  EXPECT_EQ(app->plan.lock()->controlling, "wr");
  EXPECT_FALSE(app->plan.lock()->preview);
  // One block in three runs: logged once.
  EXPECT_EQ(plan_rows(*app), (Lines{"plan | Speicher: Netzladen 0,5 kW | Günstig laden."}));
  // The first command went to the battery.
  EXPECT_EQ(app->control.lock()->commands.back().label, "Netzladen 0,5 kW");
  // A new block with the same action logs again.
  in_force(*app, plan_of(Action::charge, -3000, kQuarter - kTickQ));
  tick(*app);
  EXPECT_EQ(plan_rows(*app).size(), 2u);
}

TEST_F(PlannerTickTest, PeakThrottle) {
  struct Case {
    double grid, battery, planned;
    StorageCmd cmd;
    std::string text;
  };
  const Case cases[] = {
      {8000, -1500, -4000, StorageCmd::charging(3200),
       "Günstig laden. Gedrosselt auf 3,2 kW wegen der 15-Minuten-Grenze (10,0 kW)."},
      {9500, -1500, -4000, StorageCmd::charging(1700),
       "Günstig laden. Gedrosselt auf 1,7 kW wegen der 15-Minuten-Grenze (10,0 kW)."},
      {9400, 0, -4000, StorageCmd::holding(), "Günstig laden. Gedrosselt auf 0,3 kW wegen der 15-Minuten-Grenze (10,0 kW)."},
      {5400, 0, -4300, StorageCmd::charging(4300), "Günstig laden."},  // headroom 4300: not above it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto app = house(false);
    reading(*app, "wr.grid_power", c.grid);
    reading(*app, "wr.battery_power", c.battery);
    in_force(*app, plan_of(Action::charge, c.planned));
    tick(*app);
    EXPECT_EQ(command(*app), c.cmd);
    EXPECT_EQ(text(*app), c.text);
  }
}

TEST_F(PlannerTickTest, FastChargeHoldAbove1000W) {
  auto app = house(false);
  app->config.lock()->energy.params.mode = qlm_mod_energy::Mode::fast;
  in_force(*app, plan_of(Action::normal, 0));
  reading(*app, "wb.charge_power", 1000);
  tick(*app);
  EXPECT_EQ(command(*app), StorageCmd::automatic());
  reading(*app, "wb.charge_power", 1000.1);
  tick(*app);
  EXPECT_EQ(command(*app), StorageCmd::holding());
  EXPECT_EQ(app->plan.lock()->last_key, "fast-hold");
  // A charge slot is never turned into the hold.
  in_force(*app, plan_of(Action::charge, -2000));
  tick(*app);
  EXPECT_EQ(command(*app), StorageCmd::charging(2000));
  // Without permission every decision is only shown, and nothing is written.
  const auto rows = plan_rows(*app);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "plan (Vorschau) | Speicher: halten | Sofortladen läuft: Der Speicher wird nicht ins Auto "
                     "entladen. Seine Energie ist für das Haus am Abend gedacht, das Auto lädt aus PV und Netz.");
  EXPECT_TRUE(app->control.lock()->commands.empty());
}

TEST_F(PlannerTickTest, AFailingBuildIsRetriedEveryTickWithTheBatteryOnAuto) {
  auto app = house();
  app->registry.remove_prefix("wr.");
  // The build runs beside the loop: its problem shows at the latest from the next tick on.
  tick(*app);
  tick(*app);
  EXPECT_EQ(app->plan.lock()->problem, "Ladestand des Speichers fehlt oder ist veraltet.");
  EXPECT_EQ(command(*app), StorageCmd::automatic());
  EXPECT_EQ(text(*app), "Ladestand des Speichers fehlt oder ist veraltet.");
  EXPECT_EQ(app->plan.lock()->last_key, "none");
  qlm_core::advance_fake_now_ms(5000);
  reading(*app, "wr.battery_soc", 50);
  app->config.lock()->energy.plan.capacity_wh = 10000;
  tick(*app);
  EXPECT_EQ(app->plan.lock()->problem, std::nullopt);
  ASSERT_TRUE(app->plan.lock()->plan);
  EXPECT_EQ(app->plan.lock()->plan->slots.size(), 144u);
}

TEST_F(PlannerTickTest, SwitchedOffWhileControllingHandsBackOnce) {
  auto app = house();
  in_force(*app, plan_of(Action::hold, 0));
  tick(*app);
  ASSERT_EQ(app->plan.lock()->controlling, "wr");
  app->config.lock()->energy.plan.enabled = false;
  tick(*app);
  tick(*app);
  EXPECT_EQ(plan_rows(*app),
            (Lines{"plan | Speicher: halten | Günstig laden.",
                   "plan | Speicher: Steuerung abgegeben, Normalbetrieb | Planer ausgeschaltet oder kein Wechselrichter gewählt."}));
  EXPECT_EQ(app->plan.lock()->problem, "Planer ausgeschaltet.");
  EXPECT_EQ(app->plan.lock()->current, std::nullopt);
  EXPECT_EQ(app->control.lock()->commands.front().label, "Normalbetrieb");
  // Not controlled: a hand-back for the device does nothing.
  block_on(qlm_box::planner::release_if(*app, "wr", "Gerät wurde entfernt."));
  EXPECT_EQ(plan_rows(*app).size(), 2u);
}

TEST_F(PlannerTickTest, WriteErrorsLoggedOncePerMessage) {
  auto app = house();
  app->config.lock()->devices[0].port = 9;  // nobody answers there
  in_force(*app, plan_of(Action::hold, 0));
  tick(*app);
  qlm_core::advance_fake_now_ms(5000);
  tick(*app);
  const auto rows = plan_rows(*app);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].starts_with("plan | Speicherbefehl nicht geschrieben | ")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with(
      " Der Wechselrichter kehrt spätestens nach der Rückfallzeit (15 min) selbst in den Normalbetrieb zurück."));
  EXPECT_EQ(app->plan.lock()->controlling, std::nullopt);
  EXPECT_TRUE(app->plan.lock()->error);
}

TEST_F(PlannerTickTest, LoopTicksGoOnWhileEveryOutsideServiceIsSilent) {
  auto app = house();
  {
    auto cfg = app->config.lock();
    cfg->energy.plan.buy = qlm_mod_energy::prices::Buy::spot;
    cfg->energy.plan.feedin = qlm_mod_energy::prices::Feedin::oemag;
    cfg->energy.plan.forecast = qlm_mod_energy::forecast::ForecastSource::weather;
  }
  // Yesterday's grid history without recorded prices: the savings ask for a month of prices.
  app->store.sample("wr.grid_power", kTickT0 - 86'400'000, 1000);
  ASSERT_TRUE(app->store.flush(kTickT0));
  qlm_test::SilentHost silent;  // ends before the state, so the runs under way end at once
  for (const char* v : kServices) ::setenv(v, silent.url().c_str(), 1);

  qlm_box::LoopState state(qlm_box::steady_loop_clock().mono_ms());
  const auto loop_tick = [&] { block_on(qlm_box::tick(*app, state, qlm_box::steady_loop_clock())); };
  loop_tick();
  // Prices, savings and the plan build each wait on a request of their own.
  for (int i = 0; i < 500 && silent.accepted() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(silent.accepted(), 3);
  for (int i = 0; i < 3; ++i) {
    qlm_core::advance_fake_now_ms(5000);
    loop_tick();
  }
  // Four ticks done while no request has had an answer or run out of time.
  EXPECT_TRUE(app->price_run.running());
  EXPECT_TRUE(app->savings_run.running());
  EXPECT_TRUE(app->plan_run.running());
  EXPECT_EQ(silent.accepted(), 3);
  // Meanwhile the battery runs on its own and the device values stay fresh.
  EXPECT_EQ(command(*app), StorageCmd::automatic());
  EXPECT_EQ(text(*app), "Kein Fahrplan.");
  EXPECT_TRUE(app->registry.number("wr.grid_power"));
}

}  // namespace
