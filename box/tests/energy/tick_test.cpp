// The wallbox tick: the control loop steering a wallbox on a real Modbus TCP peer (pymodbus)
// from the readings of an inverter peer, the box's own rules on a decision, the decision log,
// the hand-backs, the month peak, and a wallbox that never answers.
#include "energy/tick.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "energy/commands.hpp"
#include "main/poll_loop.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/silent_host.hpp"

namespace {

using qlm_core::block_on;
using qlm_mod_energy::Decision;
using qlm_mod_energy::Mode;
using Lines = std::vector<std::string>;

// The fixture's start instant, repeated here so that the rules test can backdate a reading from it
// and then return to it.
constexpr std::int64_t kT0 = ClockedAppTest::kT0;

// Keeps the write requests of a peer's log in their order. The tests count on each call seeing
// only what came since the last one: in the take-over test the first call gives 11000, the second
// 11040 alone.
Lines writes(qlm_test::ModbusPeer& peer) {
  Lines out;
  // With start position 0, rfind matches at the front only, so this is a prefix test that leaves
  // the polling reads out.
  for (auto& l : peer.requests())
    if (l.rfind("write", 0) == 0) out.push_back(l);
  return out;
}

// The loop's clock on the box's fake clock.
class FakeLoopClock final : public qlm_box::LoopClock {
 public:
  // Loop time and reading time come from the same fake clock, so due times and the age of a
  // reading can't drift apart.
  std::int64_t mono_ms() override { return qlm_core::now_ms(); }
  // Jumps the clock to the wake-up time instead of waiting. A time already reached leaves the
  // clock alone, so it doesn't run backwards.
  boost::asio::awaitable<void> sleep_until(std::int64_t t) override {
    if (t > qlm_core::now_ms()) qlm_core::set_fake_now_ms(t);
    co_return;
  }
};

// Most tests here skip the poll loop: site() builds the app, readings() puts values straight into
// the registry and run() drives one energy tick. A wallbox peer then receives only what the energy
// code itself sends.
class EnergyTickTest : public ClockedAppTest {
 public:

  // Inverter "wr" and wallboxes "wb" (and "wb2") at the given addresses; control allowed.
  std::shared_ptr<qlm_box::App> site(const std::string& wb_host, std::uint16_t wb_port, Mode mode,
                                     const std::string& wb2_host = "127.0.111.99", std::uint16_t wb2_port = 9) {
    // Both wallboxes get permission, so a test that wants it withdrawn has to clear the flag
    // itself. The default address of "wb2" serves tests that don't select it.
    qlm_box::Config cfg;
    auto wr = device("wr", "fronius-gen24", "127.0.111.98");
    auto wb = device("wb", "mennekes-amtron-4you", wb_host);
    wb.port = wb_port;
    wb.allow_control = true;
    auto wb2 = device("wb2", "mennekes-amtron-4you", wb2_host);
    wb2.port = wb2_port;
    wb2.allow_control = true;
    // The order matters: the tests reach "wb" as devices[1].
    cfg.devices = {wr, wb, wb2};
    cfg.energy.inverter = "wr";
    cfg.energy.wallbox = "wb";
    cfg.energy.params.mode = mode;
    // Without a start delay a single run can already yield a set-point, which the tests expect of
    // their first tick.
    cfg.energy.params.start_delay_s = 0;
    return make_app(std::move(cfg));
  }

  // Fresh readings: 3 kW export, no battery, the car charging 2 kW, the wallbox taking set-points.
  static void readings(qlm_box::App& app) {
    // A negative grid power is export. The values take the time of the fake clock, so a test that
    // advances the clock calls this again before the next run to keep them fresh.
    for (const auto& [id, v] : std::vector<std::pair<std::string, double>>{{"wr.grid_power", -3000},
                                                                         {"wb.charge_power", 2000},
                                                                         {"wb.vehicle_state", 3},
                                                                         {"wb.hems_mode", 2},
                                                                         {"wb2.charge_power", 0},
                                                                         {"wb2.hems_mode", 2}})
      app.registry.set(id, id, "", "test", v);
  }

  // Blocks until the coroutine has ended, so the caller can look at the peer's log and the runtime
  // state right after it.
  static void run(qlm_box::App& app) { block_on(qlm_box::energy::tick(app)); }

};

// Covers the whole path: the loop tick polls both peers over real sockets, the energy step decides
// on those values, and the set-point goes back out to the wallbox peer, all from one call.
TEST_F(EnergyTickTest, PvSurplusReachesTheWallboxWithinOneLoopTick) {
  // Both peers on port 502 of their own addresses, as the built-in templates expect; the
  // inverter's HTTP values on port 80.
  qlm_test::ModbusPeer inverter(qlm_test::inverter_image(), "127.0.111.1", 502);
  // The inverter is read over two protocols; this peer answers the HTTP half and has to live as
  // long as the tick.
  const qlm_test::HttpPeer solar_api(qlm_test::inverter_routes(), "127.0.111.1", 80);
  qlm_test::ModbusPeer wallbox(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.2", 502);
  qlm_box::Config cfg;
  cfg.devices = {device("wr", "fronius-gen24", "127.0.111.1"), device("wb", "mennekes-amtron-4you", "127.0.111.2")};
  // Without this flag the decision would stay a preview and the write expected below would not
  // come.
  cfg.devices[1].allow_control = true;
  cfg.energy.inverter = "wr";
  cfg.energy.wallbox = "wb";
  cfg.energy.params.mode = Mode::pv;
  cfg.energy.params.start_delay_s = 0;
  auto app = make_app(std::move(cfg));

  FakeLoopClock clock;
  // The state starts from the same clock that is handed to the tick, so its due times are on the
  // fake time scale.
  qlm_box::LoopState state(clock.mono_ms());
  block_on(qlm_box::tick(*app, state, clock));
  // The meter exports 1500 W, the battery charges 995 W and keeps it (55.3 % comes first), the
  // car takes 3680 W: 3680 + 1500 + 995 - 995 = 5180 W on three phases.
  EXPECT_EQ(writes(wallbox), Lines{"write 1 6 2002 5180"});
  // The runtime remembers which wallbox it steers. The hand-back tests below depend on this entry,
  // since it tells the tick whom to give control back to.
  EXPECT_EQ(app->energy.lock()->controlling, "wb");
  // The planner's step follows in the same tick: the wallbox's row is the last energy row.
  std::string last;
  // Rows of other kinds are passed over, so the check holds even if something else was logged
  // after the energy row.
  for (const auto& row : decision_rows(*app))
    if (row.starts_with("energy ")) last = row;
  // Only the front of the row is compared. 5180 W appears as 5,2 kW, rounded to one decimal with a
  // German comma.
  EXPECT_EQ(last.rfind("energy | Wallbox 5,2 kW dreiphasig | Lädt mit PV-Überschuss", 0), 0u);
}

TEST_F(EnergyTickTest, ASilentWallboxCostsOneTimeOutAndLeavesTheInverterFresh) {
  // This test measures real waiting time, so the fake clock has to go before the app and the loop
  // state are made.
  qlm_core::clear_fake_now_ms();
  qlm_test::ModbusPeer inverter(qlm_test::inverter_image(), "127.0.111.3", 502);
  const qlm_test::HttpPeer solar_api(qlm_test::inverter_routes(), "127.0.111.3", 80);
  qlm_test::SilentHost silent("127.0.111.4");
  qlm_box::Config cfg;
  cfg.devices = {device("wr", "fronius-gen24", "127.0.111.3"), device("wb", "mennekes-amtron-4you", "127.0.111.4")};
  // The silent host picks its own port, so the template's default port is replaced.
  cfg.devices[1].port = silent.port();
  auto app = make_app(std::move(cfg));

  qlm_box::LoopState state(qlm_box::steady_loop_clock().mono_ms());
  // Measured on the steady clock, which a change of the system time can't disturb. The limit of 5
  // s is twice one time-out, while 27 time-outs in a row would take 67.5 s.
  const auto start = std::chrono::steady_clock::now();
  block_on(qlm_box::tick(*app, state, qlm_box::steady_loop_clock()));
  const auto took = std::chrono::steady_clock::now() - start;
  // One time-out of 2.5 s for the wallbox, not one per datapoint (27 of them).
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  // The inverter's value must have arrived in the same tick, so a wallbox that doesn't answer may
  // not keep the other device from being read.
  EXPECT_TRUE(app->registry.number("wr.grid_power"));
  std::size_t points = 0;
  // The one time-out has to mark each datapoint of the device, including those that were not asked
  // for individually.
  for (const auto& dp : app->registry.with_prefix("wb.")) {
    ++points;
    EXPECT_EQ(dp.error, "Keine Antwort von Unit-ID 1 (Zeitüberschreitung)") << dp.id;
  }
  // Guards the loop above, which would pass without checking anything if the prefix matched no
  // datapoint.
  EXPECT_GT(points, 20u);
}

// Without permission, mode pv still decides and logs, marked as a preview. Mode off has nothing to
// preview, so its row carries the plain prefix and the preview flag stays false.
TEST_F(EnergyTickTest, PreviewWithoutPermissionLogsAndWritesNothing) {
  qlm_test::ModbusPeer wallbox(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.5");
  for (const auto mode : {Mode::pv, Mode::off}) {
    auto app = site(wallbox.host(), wallbox.port(), mode);
    // Changed in the live configuration after the app was made; the tick has to take the flag from
    // there.
    app->config.lock()->devices[1].allow_control = false;
    // The number of rows is compared before and after, so rows already in the log, such as those
    // of the first pass, don't disturb the check.
    const auto before = decision_rows(*app).size();
    readings(*app);
    run(*app);
    const auto logged = decision_rows(*app);
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().rfind(mode == Mode::pv ? "energy (Vorschau) | " : "energy | ", 0), 0u) << logged.back();
    EXPECT_EQ(app->energy.lock()->preview, mode == Mode::pv);
  }
  // The peer's log is read for the first time here, so the empty list speaks for both modes.
  EXPECT_EQ(writes(wallbox), Lines{});
}

// Selecting another wallbox has two effects in one tick: the old one gets its limit back and the
// new one its first set-point. Two peers show which box received which write.
TEST_F(EnergyTickTest, AnotherWallboxTakesOverInTheSameTick) {
  qlm_test::ModbusPeer a(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.6");
  qlm_test::ModbusPeer b(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.7");
  auto app = site(a.host(), a.port(), Mode::fast, b.host(), b.port());
  readings(*app);
  run(*app);
  EXPECT_EQ(writes(a), Lines{"write 1 6 2002 11000"});
  EXPECT_EQ(app->energy.lock()->controlling, "wb");

  // "wb" stays configured and permitted; only the selection moves. The tick must therefore find
  // the old box through its own record of whom it controls.
  app->config.lock()->energy.wallbox = "wb2";
  readings(*app);
  run(*app);
  // 11040 W is 16 A on three phases at 230 V: 3 x 16 x 230. The log row below shows it as 11,0 kW.
  EXPECT_EQ(writes(a), Lines{"write 1 6 2002 11040"});  // its own maximum is unknown: the template's
  EXPECT_EQ(writes(b), Lines{"write 1 6 2002 11000"});
  EXPECT_EQ(app->energy.lock()->controlling, "wb2");
  // Row 0 is the decision of the first run. The hand-back must come directly after it, ahead of
  // any row about the new wallbox.
  EXPECT_EQ(decision_rows(*app)[1],
            "energy | MENNEKES AMTRON 4You: Steuerung abgegeben, Grenze wieder 11,0 kW | Für das Energiemanagement wurde "
            "eine andere Wallbox gewählt.");
}

// Each case takes control in fast mode, changes one setting and then ticks three times. The first
// tick must restore the limit, the other two must stay quiet. Withdrawn permission is the special
// case: the restoring write still goes out although control is no longer allowed.
TEST_F(EnergyTickTest, HandBacksForModeOffNoWallboxAndWithdrawnPermission) {
  struct Case {
    std::string what;
    // Runs on the live configuration between two ticks, as a change made by the user would.
    std::function<void(qlm_box::App&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"mode off", [](qlm_box::App& app) { app.config.lock()->energy.params.mode = Mode::off; },
       "Regelung ausgeschaltet. Die Wallbox lädt wieder mit ihren eigenen Einstellungen."},
      {"no wallbox", [](qlm_box::App& app) { app.config.lock()->energy.wallbox.reset(); },
       "Keine Wallbox mehr für das Energiemanagement gewählt."},
      {"permission withdrawn", [](qlm_box::App& app) { app.config.lock()->devices[1].allow_control = false; },
       "Steuerung in der Oberfläche entzogen."},
  };
  // One peer serves the three cases. This works because each case reads its writes to the end, so
  // the next one starts with an empty log.
  qlm_test::ModbusPeer wallbox(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = site(wallbox.host(), wallbox.port(), Mode::fast);
    readings(*app);
    run(*app);
    EXPECT_EQ(writes(wallbox), Lines{"write 1 6 2002 11000"});
    c.change(*app);
    for (int i = 0; i < 3; ++i) {
      // Each pass is 5 s later, so the readings are set anew; otherwise they would age from pass
      // to pass.
      qlm_core::advance_fake_now_ms(5000);
      readings(*app);
      run(*app);
      // A hand-back that isn't remembered as done would write 11040 again on passes 1 and 2.
      EXPECT_EQ(writes(wallbox), i == 0 ? Lines{"write 1 6 2002 11040"} : Lines{}) << i;
    }
    // The cleared entry means that no wallbox is steered any more, so later ticks have nothing
    // left to give back.
    EXPECT_EQ(app->energy.lock()->controlling, std::nullopt);
    const auto logged = decision_rows(*app);
    // The full row is compared and must occur exactly once in the three ticks. Other rows, such as
    // the decision for mode off, may stand beside it.
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "energy | MENNEKES AMTRON 4You: Steuerung abgegeben, Grenze wieder 11,0 kW | " + c.reason),
              1);
  }
}

TEST_F(EnergyTickTest, AWriteErrorIsLoggedOncePerDistinctMessage) {
  // A port that was just found free has no listener, so the connection fails.
  auto app = site("127.0.111.9", qlm_test::free_port("127.0.111.9"), Mode::fast);
  for (int i = 0; i < 3; ++i) {
    readings(*app);
    run(*app);
    // The ticks fall at 0, 5 and 10 s. Each one runs into the same failure, but only the first may
    // add a row for it.
    qlm_core::advance_fake_now_ms(5000);
  }
  const auto logged = decision_rows(*app);
  ASSERT_EQ(logged.size(), 2u);  // the decision, then one failure
  // The text is compared up to the colon, because the port after it differs from run to run.
  EXPECT_EQ(logged[1].rfind("energy | Vorgabe an die Wallbox nicht geschrieben | Keine Verbindung zu 127.0.111.9:", 0), 0u);
  EXPECT_TRUE(app->energy.lock()->write_error);
}

// Calls apply_rules directly with ready-made decisions, so the limits can be checked without a
// tick or a connection.
TEST_F(EnergyTickTest, RulesOnTopOfTheDecision) {
  auto app = site("127.0.111.10", 9, Mode::pv);
  // "in" is the decision before the rules; "limit" and "text" are what must be left of it
  // afterwards.
  struct Case {
    std::string what;
    Mode mode;
    // A max_a of 0 sets no upper limit: the case "backup 0.49" keeps its 11000 W with it.
    double max_a, fast_a;
    std::optional<double> backup;  // fresh "wr.backup_mode"
    bool stale_backup;
    Decision in;
    std::optional<double> limit;
    std::string text;
  };
  const Decision three{11000.0, 3, "pv_charge", "T.", 0.0};
  const Decision one{7000.0, 1, "pv_charge", "T.", 0.0};
  const Decision off{std::nullopt, 0, "off", "T.", std::nullopt};
  const std::string backup = "Stromausfall: Der Wechselrichter läuft im Notstrombetrieb. Die Wallbox pausiert, "
                             "damit der Speicher das Haus versorgt.";
  // Currents are turned into power at 230 V per phase. 16 A on three phases allows 11040 W, so
  // 11000 stays; on one phase it allows 3680 W, so 7000 is cut and the text says so. In fast mode
  // the fast current gives 3 x 10 x 230 = 6900 W without a remark, while the same cut by the
  // highest current adds one. Backup power counts from 0.5 and replaces both limit and text,
  // except when the reading is stale or the mode is off.
  const Case cases[] = {
      {"16 A on three phases: no cut", Mode::pv, 16, 16, {}, false, three, 11000, "T."},
      {"16 A on one phase", Mode::pv, 16, 16, {}, false, one, 3680, "T. Begrenzt auf 16 A (3,7 kW)."},
      {"fast with 10 A before 16 A", Mode::fast, 16, 10, {}, false, three, 6900, "T."},
      {"fast with 16 A, the highest current 10 A", Mode::fast, 10, 16, {}, false, three, 6900,
       "T. Begrenzt auf 10 A (6,9 kW)."},
      {"backup 0.5", Mode::pv, 0, 16, 0.5, false, three, 0, backup},
      {"backup 0.49", Mode::pv, 0, 16, 0.49, false, three, 11000, "T."},
      {"backup stale", Mode::pv, 0, 16, 1, true, three, 11000, "T."},
      {"backup in mode off", Mode::off, 0, 16, 1, false, off, std::nullopt, "T."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the previous case's backup value, which would otherwise pause the cases that set
    // none.
    app->registry.remove_prefix("wr.backup_mode");
    if (c.backup) {
      // The order counts: the value is set while the clock stands 31 s back, then the clock
      // returns, and only then are values older than 30 s marked stale. A fresh value has age 0
      // and is left alone.
      qlm_core::set_fake_now_ms(kT0 - (c.stale_backup ? 31000 : 0));
      app->registry.set("wr.backup_mode", "", "", "test", *c.backup);
      qlm_core::set_fake_now_ms(kT0);
      app->registry.mark_stale(30000);
    }
    // A copy, so the settings of one case don't reach the app or the next case.
    auto cfg = app->config.copy().energy;
    cfg.params.mode = c.mode;
    cfg.params.max_current_a = c.max_a;
    cfg.params.fast_current_a = c.fast_a;
    // apply_rules changes the decision in place, so it gets a copy of the constant table entry.
    Decision d = c.in;
    qlm_box::energy::apply_rules(*app, cfg, d);
    EXPECT_EQ(d.limit_w, c.limit);
    EXPECT_EQ(d.text, c.text);
  }
}

// The return value of log_decision tells whether a decision makes a new row. The runtime object
// carries the memory from step to step, so the order within a run is part of the test.
TEST(EnergyLogRules, WhatGoesToTheDecisionLog) {
  struct Step {
    std::int64_t at_s;
    std::string key;
    int phases;
    bool logged;
  };
  // The 300 s limit is inclusive: at 299 s pv_low is still held back, at 300 s it is logged.
  // no_data and off don't wait for it once another key has come between.
  const std::vector<std::vector<Step>> runs = {
      // pv_charge, pv_wait, pv_charge with the same phases: one entry.
      {{0, "pv_charge", 3, true}, {5, "pv_wait", 0, false}, {10, "pv_charge", 3, false}},
      // The same key with other phases within 300 s is not logged again.
      {{0, "pv_charge", 3, true}, {5, "pv_charge", 1, false}, {10, "pv_hold", 1, false}, {300, "pv_charge", 1, true}},
      // no_data three times within 300 s: three entries (each after another key).
      {{0, "no_data", 0, true}, {5, "pv_charge", 3, true}, {10, "no_data", 0, true}, {15, "pv_charge", 3, false},
       {20, "pv_low", 0, true}, {25, "no_data", 0, true}},
      // pv_low, pv_charge, pv_low again: the second pv_low only 300 s after the first.
      {{0, "pv_low", 0, true}, {5, "pv_charge", 3, true}, {10, "pv_low", 0, false}, {299, "pv_low", 0, false},
       {300, "pv_low", 0, true}},
      // off is logged again within 300 s.
      {{0, "off", 0, true}, {5, "fast", 3, true}, {10, "off", 0, true}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // Each run starts with an empty memory, so a key from the run before can't suppress its first
    // entry.
    qlm_box::energy::EnergyRuntime rt;
    for (const auto& s : runs[r]) {
      const Decision d{0.0, s.phases, s.key, "", std::nullopt};
      // The time is passed in, so no clock has to be moved: step 300 becomes 1'300'000 ms.
      EXPECT_EQ(qlm_box::energy::log_decision(rt, d, 1'000'000 + s.at_s * 1000), s.logged)
          << "run " << r << " at " << s.at_s << " s";
    }
  }
}

TEST_F(EnergyTickTest, SeedingFromAnExportOnlyHistoryKeepsThePeakAtZeroOrMore) {
  auto app = site("127.0.111.11", 9, Mode::off);
  const std::int64_t start = qlm_box::energy::month_start_ms();
  // One sample a minute for an hour fills four quarter hours, each with a mean of -2500 W.
  for (std::int64_t t = start; t < start + 3'600'000; t += 60'000) app->store.sample("wr.grid_power", t, -2500);
  // The flush time lies 100 s past the end of that hour, so the last quarter is complete as well.
  ASSERT_TRUE(app->store.flush(start + 3'700'000));
  // Makes sure there is a quarter to seed from; with an empty history the test would prove nothing
  // about negative values.
  ASSERT_TRUE(app->store.max_quarter("wr.grid_power", start).value());
  app->energy.lock()->controller.month_peak_w = -5;  // as if it had been set below 0
  readings(*app);
  run(*app);
  EXPECT_TRUE(app->energy.lock()->seeded);
  // Neither the -2500 W of the history nor the preset -5 may survive. Seeding also takes place in
  // mode off.
  EXPECT_EQ(qlm_box::energy::month_peak_w(*app), 0);
  // With the default settings the peak limit holds, whatever the mode.
  EXPECT_EQ(qlm_box::energy::peak_allowed_w(*app), 10000);
}

TEST(EnergyMonthStart, AMidnightThatTheClockSkipsGivesTheFirstInstantOfThatDay) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv. From here on "old" only
  // tells whether the variable was set.
  const std::string saved = old ? old : "";
  // A zone whose clock jumps from 00:00 to 01:00 at the start of April 1 (day 91).
  ::setenv("TZ", "XST0XDT,J91/0,J305/0", 1);
  ::tzset();
  // The J form of the zone rule doesn't count February 29, so day 91 is April 1 in the leap year
  // 2024 too.
  qlm_core::set_fake_now_ms(1'713'182'400'000);  // 2024-04-15 12:00 UTC
  EXPECT_EQ(qlm_box::energy::month_start_ms(), 1'711'929'600'000);  // 2024-04-01 00:00 UTC = 01:00 local
  qlm_core::set_fake_now_ms(1'710'504'000'000);  // 2024-03-15 12:00 UTC
  // The counterpart without a jump: this midnight exists and, with standard time at offset 0,
  // equals midnight UTC.
  EXPECT_EQ(qlm_box::energy::month_start_ms(), 1'709'251'200'000);  // 2024-03-01 00:00
  qlm_core::clear_fake_now_ms();
  // A variable that wasn't set is removed again rather than left behind with an empty value.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
