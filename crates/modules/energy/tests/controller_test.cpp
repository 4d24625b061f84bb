/*
 * Drives the charge controller step by step with made-up readings and times and checks the key,
 * limit, phases and text of its decisions. Scenario tables go through run(), which feeds their
 * rows to one Controller, so a row depends on the smoothing, timers and phases left by the rows
 * before it. Other tables give each case a fresh Controller and preset its state. run_account()
 * follows the quarter-hour import in the same row-by-row way, and the last test checks the JSON
 * form. The expected numbers rest on the defaults of Params, so changing a default shifts them.
 */
#include "qlm_mod_energy/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using qlm_mod_energy::Controller;
using qlm_mod_energy::Decision;
using qlm_mod_energy::Fallback;
using qlm_mod_energy::Input;
using qlm_mod_energy::Mode;
using qlm_mod_energy::Params;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr std::int64_t T0 = 1780315200000;  // 2026-06-01 12:00:00 UTC, start of a quarter hour

// Seconds may be negative, which presets timers that began before T0.
std::int64_t at(double s) { return T0 + static_cast<std::int64_t>(std::llround(s * 1000)); }

// The rest stays at the defaults the expected values build on: minimum 1380 W on one phase and
// 4140 W on three, maximum 3680 W and 11000 W, start delay 120 s, switch delay 180 s, stop delay
// 300 s and dwell 600 s.
Params pv_params() {
  Params p;
  p.mode = Mode::pv;
  return p;
}

// One step of a scenario. Without a home battery and with the wallbox drawing nothing, the raw
// surplus is the export: grid = -surplus. No surplus means the grid reading is missing.
struct Row {
  double t;  // s after T0
  std::optional<double> surplus;
  const char* key;
  // No value means that no limit is set at all, as in mode off; 0 means the wallbox is paused.
  std::optional<double> limit;
  // 0 when no charge is running, and also under the no_data fallback, which may still set a limit.
  int phases;
  const char* text = nullptr;  // a part the text must contain
  Mode mode = Mode::pv;
  std::optional<bool> vehicle = true;
};

// Feeds the rows in order to the caller's controller, so its state carries over and can be checked
// afterwards. p is a copy because each row sets its own mode.
void run(Params p, const std::vector<Row>& rows, Controller& c) {
  for (const auto& r : rows) {
    p.mode = r.mode;
    // A fresh Input per row, so a reading the row leaves out is really missing and not left over
    // from the row before.
    Input in;
    in.now_ms = at(r.t);
    in.wallbox_w = 0;
    if (r.surplus) in.grid_w = -*r.surplus;
    in.vehicle = r.vehicle;
    const Decision d = c.step(p, in);
    SCOPED_TRACE(testing::Message() << "t=" << r.t << " text: " << d.text);
    EXPECT_EQ(d.key, r.key);
    EXPECT_EQ(d.limit_w, r.limit);
    EXPECT_EQ(d.phases, r.phases);
    if (r.text) {
      EXPECT_THAT(d.text, HasSubstr(r.text));
    }
  }
}

void run(const Params& p, const std::vector<Row>& rows) {
  Controller c;
  run(p, rows, c);
}

// The countdown runs from the first step with enough surplus, at 0 s, and charging begins in the
// very step that reaches 120 s. The constant 1500 W keep the smoothing out of play.
TEST(ControllerPv, SteadySurplusWaitsThenChargesOnePhase) {
  run(pv_params(), {
                       {0, 1500, "pv_wait", 0, 0, "Ladestart in 120 s"},
                       {60, 1500, "pv_wait", 0, 0, "Ladestart in 60 s"},
                       {119, 1500, "pv_wait", 0, 0, "Ladestart in 1 s"},
                       {120, 1500, "pv_charge", 1500, 1, "Lädt mit PV-Überschuss: 1,5 kW einphasig."},
                       {125, 1500, "pv_charge", 1500, 1},
                   });
}

// 5000 W reach the three-phase minimum, so the charge starts on three phases straight away,
// without passing through one phase.
TEST(ControllerPv, SteadySurplusStartsThreePhase) {
  run(pv_params(), {
                       {0, 5000, "pv_wait", 0, 0},
                       {120, 5000, "pv_charge", 5000, 3, "5,0 kW dreiphasig."},
                   });
  // A new reading counts 30 % and the smoothed value so far 70 %: 0.3 * 5000 + 0.7 * 4000 = 4300.
  // That passes 4140 W, so the start delay runs from 5 s to 125 s.
  Params p = pv_params();
  p.phase_switching = false;  // always three-phase, from the three-phase minimum on
  run(p, {
             {0, 4000, "pv_low", 0, 0, "mindestens 4,1 kW nötig"},
             {5, 5000, "pv_wait", 0, 0},  // smoothed: 4300
             {125, 4300, "pv_charge", 4300, 3},
         });
}

// 1350 W lie just under the 1380 W minimum, and one such step is enough to clear the start timer.
// It begins again at 65 s, so the charge starts at 185 s instead of 120 s.
TEST(ControllerPv, StartTimerRestartsAfterADip) {
  run(pv_params(), {
                       {0, 1500, "pv_wait", 0, 0, "Ladestart in 120 s"},
                       {60, 1000, "pv_low", 0, 0},                        // smoothed 1350
                       {65, 1500, "pv_wait", 0, 0, "Ladestart in 120 s"},  // 1395: from the start again
                       {184, 1500, "pv_wait", 0, 0, "Ladestart in 1 s"},
                       {185, 1500, "pv_charge", 1450, 1},  // 1448.55
                   });
}

// Going up needs two things at once: a smoothed surplus of at least 4440 W for 180 s, met at 305
// s, and 600 s since the last phase change, met at 720 s because the start at 120 s counts as one.
// Until then the single-phase maximum of 3680 W holds. The rows after 125 s repeat 5100 W so that
// the smoothed value stays put.
TEST(ControllerPv, UpToThreePhasesNeedsSwitchDelayAndDwell) {
  run(pv_params(),
      {
          {0, 3000, "pv_wait", 0, 0},
          {120, 3000, "pv_charge", 3000, 1},
          {125, 10000, "pv_charge", 3680, 1},  // smoothed 5100 >= 4440: the up timer starts
          {130, 5100, "pv_charge", 3680, 1},
          {305, 5100, "pv_charge", 3680, 1},  // 180 s justified, but only 185 s since the start
          {719, 5100, "pv_charge", 3680, 1},
          {720, 5100, "pv_charge", 5100, 3,
           "Wechsel auf dreiphasig, weil der Überschuss länger über der dreiphasigen Mindestleistung liegt. Lädt mit "
           "PV-Überschuss: 5,1 kW dreiphasig."},
      });
}

TEST(ControllerPv, UpTimerRestartsWhenTheSurplusDips) {
  Params p = pv_params();
  // Without the dwell only the up timer decides: restarted at 205 s, it is over at 385 s.
  p.phase_dwell_s = 0;
  run(p, {
             {0, 3000, "pv_wait", 0, 0},
             {120, 3000, "pv_charge", 3000, 1},
             {125, 10000, "pv_charge", 3680, 1},  // 5100: timer starts
             {200, 2000, "pv_charge", 3680, 1},   // 4170 < 4440: timer gone
             {205, 6000, "pv_charge", 3680, 1},   // 4719: timer starts again
             {384, 4719, "pv_charge", 3680, 1},
             {385, 4719, "pv_charge", 4720, 3},
         });
}

// 0.3 * -1000 + 0.7 * 5000 = 3200 W are too little for three phases, so a countdown runs from 125
// s to 305 s. By then only 185 s have passed since the start, which shows that the 600 s dwell
// does not hold back a change down.
TEST(ControllerPv, DownToOnePhaseAfterSwitchDelayWithoutDwell) {
  run(pv_params(), {
                       {0, 5000, "pv_wait", 0, 0},
                       {120, 5000, "pv_charge", 5000, 3},
                       // smoothed 3200: three-phase minimum while the countdown runs
                       {125, -1000, "pv_charge", 4140, 3, " Wechsel auf einphasig in 180 s, falls der Überschuss"},
                       {200, 3200, "pv_charge", 4140, 3, "einphasig in 105 s"},
                       {304, 3200, "pv_charge", 4140, 3, "einphasig in 1 s"},
                       {305, 3200, "pv_charge", 3200, 1,
                        "Wechsel auf einphasig, weil der Überschuss für dreiphasiges Laden nicht mehr reicht. Lädt mit "
                        "PV-Überschuss: 3,2 kW einphasig."},
                   });
}

// Below the minimum the charge goes on at 1380 W for 300 s. One step back above it, 0.3 * 3000 +
// 0.7 * 1050 = 1635 W at 135 s, clears the stop timer, so the second hold runs its full time from
// 140 s to 440 s.
TEST(ControllerPv, HoldAtMinimumThenStop) {
  Controller c;
  run(pv_params(),
      {
          {0, 1500, "pv_wait", 0, 0},
          {120, 1500, "pv_charge", 1500, 1},
          {125, 0, "pv_hold", 1380, 1, "PV-Überschuss gesunken (1,1 kW). Die Wallbox lädt noch 300 s"},  // 1050
          {130, 1050, "pv_hold", 1380, 1, "noch 295 s"},
          {135, 3000, "pv_charge", 1640, 1},  // 1635: the stop timer ends
          {140, 0, "pv_hold", 1380, 1, "noch 300 s"},  // 1144.5
          {439, 1144.5, "pv_hold", 1380, 1, "noch 1 s"},
          {440, 1144.5, "pv_stop", 0, 0, "PV-Überschuss seit 5 min zu gering (1,1 kW)."},
          {445, 1144.5, "pv_low", 0, 0},
      },
      c);
  // The stop clears both fields, which is why the row at 445 s gives pv_low and not another
  // pv_hold at the same surplus.
  EXPECT_FALSE(c.charging);
  EXPECT_EQ(c.phases, 0);
}

TEST(ControllerPv, SmoothedSurplus) {
  Controller c;
  Params p = pv_params();
  const double raw[] = {0, 1000, 1000, -2000};
  // The first reading is taken as it is; then come 0.3 * 1000 = 300 and 0.3 * 1000 + 0.7 * 300 =
  // 510.
  const double shown[] = {0, 300, 510, 0};  // never below 0 when shown
  for (int i = 0; i < 4; ++i) {
    Input in;
    in.now_ms = at(5 * i);
    in.grid_w = -raw[i];
    in.wallbox_w = 0;
    const Decision d = c.step(p, in);
    EXPECT_NEAR(d.surplus_w.value_or(-1), shown[i], 1e-9) << i;
  }
  // The kept value goes on below 0, unlike the shown one: 0.3 * -2000 + 0.7 * 510 = -243. A strong
  // import therefore delays the recovery.
  EXPECT_NEAR(c.smoothed_w.value_or(0), -243, 1e-9);
}

TEST(ControllerPv, ChargeLimitHeldWithinThePhasesAndRounded) {
  struct Case {
    double surplus, limit;
    int phases;
  };
  // 2345 rounds up to the next 10 W and 2344.9 down. 3700 lies between the single-phase maximum
  // and the three-phase minimum, so it is cut to 3680; 12000 is cut to 11000.
  const Case cases[] = {{2345, 2350, 1}, {2344.9, 2340, 1}, {3700, 3680, 1}, {1380, 1380, 1},
                        {4140, 4140, 3}, {7777, 7780, 3},   {12000, 11000, 3}};
  Params p = pv_params();
  // With no start delay the first step already charges, and its reading is not smoothed yet, so
  // one row per case shows the limit.
  p.start_delay_s = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.surplus);
    run(p, {{0, k.surplus, "pv_charge", k.limit, k.phases}});
  }
}

// Sharing begins at 90 % and ends only below 85 %. While the battery has priority just the 500 W
// of export count. Once released, its charging power is added less the 500 W it keeps, so the raw
// value is 500 + 2000 - 500 = 2000 and the smoothed one 0.3 * 2000 + 0.7 * 500 = 950.
TEST(ControllerPv, BatteryPriorityWithHysteresis) {
  struct Case {
    double soc, battery, grid;
    const char* key;
    double surplus;
    bool released;
  };
  // 90 % release, 5 % hysteresis, 500 W left to the battery.
  const Case cases[] = {
      {88, -2000, -500, "battery_first", 500, false},  // battery charging power kept out of the surplus
      {90, -2000, -500, "pv_low", 950, true},          // raw 2000: the battery keeps 500 W
      {86, -2000, -500, "pv_low", 1265, true},
      {85, -2000, -500, "pv_wait", 1485.5, true},  // still shares at 85 %
      {84.9, -2000, -500, "battery_first", 1189.85, false},
      {99, -2000, -500, "pv_wait", 1582.895, true},  // full: nothing kept back, raw 2500
  };
  // One controller for all cases, since the release and the smoothed surplus both depend on the
  // case before.
  Controller c;
  Params p = pv_params();
  int i = 0;
  for (const auto& k : cases) {
    Input in;
    in.now_ms = at(5 * i++);
    in.has_storage = true;
    in.soc_pct = k.soc;
    in.battery_w = k.battery;
    in.grid_w = k.grid;
    in.wallbox_w = 0;
    const Decision d = c.step(p, in);
    EXPECT_EQ(d.key, k.key) << k.soc;
    EXPECT_NEAR(d.surplus_w.value_or(-1), k.surplus, 1e-6) << k.soc;
    EXPECT_EQ(c.released, k.released) << k.soc;
  }
  // Without a home battery the car always shares.
  Controller c2;
  Input in;
  in.now_ms = T0;
  in.grid_w = 0;
  in.wallbox_w = 0;
  in.battery_w = -3000;  // a reading without a battery configured only enters the surplus
  // Nothing is held back here: the full 3000 W count, not 2500 W.
  EXPECT_EQ(c2.step(p, in).surplus_w, 3000);
  EXPECT_TRUE(c2.released);
}

// At 130 s the smoothed 1050 W give pv_low and not pv_hold, which shows that the charge was
// forgotten. At 135 s, 0.3 * 5000 + 0.7 * 1050 = 2235 W are enough again, but the start delay runs
// in full.
TEST(ControllerPv, NoVehicleEndsTheChargeAndKeepsTheSmoothing) {
  Controller c;
  run(pv_params(),
      {
          {0, 1500, "pv_wait", 0, 0},
          {120, 1500, "pv_charge", 1500, 1},
          {125, 1500, "no_vehicle", 0, 0, "Kein Fahrzeug angesteckt.", Mode::pv, false},
          {130, 0, "pv_low", 0, 0, "(1,1 kW,"},  // blends with 1500: 1050
          {135, 5000, "pv_wait", 0, 0, "Ladestart in 120 s"},
      },
      c);
  // A wallbox that does not tell counts as plugged in.
  run(pv_params(), {{0, 1500, "pv_wait", 0, 0, nullptr, Mode::pv, std::nullopt}});
}

// The 0 W at 130 s blend to 0.7 * 1500 = 1050 W, so the smoothed value outlived mode off. A charge
// still remembered would give pv_hold there.
TEST(ControllerModes, OffForgetsTheChargeButKeepsTheSmoothing) {
  Controller c;
  run(pv_params(),
      {
          {0, 1500, "pv_wait", 0, 0},
          {120, 1500, "pv_charge", 1500, 1},
          {125, 1500, "off", std::nullopt, 0, "Regelung aus.", Mode::off},
          {130, 0, "pv_low", 0, 0, "(1,1 kW,"},
      },
      c);
  EXPECT_FALSE(c.charging);
}

// The running charge carries over from fast, so pv skips the start delay. It stays on three phases
// at their minimum of 4140 W until the 180 s are over, although the surplus is only 2000 W.
TEST(ControllerModes, FastThenPvKeepsTheChargeWithoutStartDelay) {
  Controller c;
  run(pv_params(),
      {
          {0, 2000, "fast", 11000, 3, "Sofortladen mit voller Leistung: 11,0 kW dreiphasig.", Mode::fast},
          {5, 2000, "pv_charge", 4140, 3, "einphasig in 180 s", Mode::pv},
          {185, 2000, "pv_charge", 2000, 1, "Wechsel auf einphasig", Mode::pv},
          {190, 2000, "fast", 3680, 1, "3,7 kW einphasig.", Mode::fast},  // the present phases stay
      },
      c);
  EXPECT_TRUE(c.charging);
}

// At the start of a quarter the peak cap is 2425 Wh * 3600 / 900 s + 2000 W = 11700 W. Without the
// export it would be 9700 W and the decision would be peak.
TEST(ControllerModes, FastWithoutVehicleStillReleasesFullPower) {
  // 2 kW export leave room under the peak cap for the full power.
  run(pv_params(), {{0, 2000, "fast", 11000, 3,
                     "Sofortladen: Kein Fahrzeug angesteckt. Die Wallbox ist auf 11,0 kW freigegeben, damit sie sofort "
                     "startet.",
                     Mode::fast, false}});
}

TEST(ControllerModes, FastReturnsToThreePhasesOnlyWithRoomForThemForSwitchDelayAndDwell) {
  Controller c;
  c.charging = true;
  c.phases = 1;
  // The dwell counts from here and ends at 600 s; the up timer, started at 0 s, is already over at
  // 180 s.
  c.last_switch_ms = T0;
  run(pv_params(),
      {
          {0, 2000, "fast", 3680, 1, nullptr, Mode::fast},  // cap 11700 >= 4440: the up timer starts
          {180, 2000, "fast", 3680, 1, nullptr, Mode::fast},  // dwell not over
          {600, 2000, "fast", 11000, 3, nullptr, Mode::fast},
      },
      c);
  // Without phase switching it is three phases at once.
  Controller c2;
  c2.charging = true;
  c2.phases = 1;
  Params p = pv_params();
  p.phase_switching = false;
  run(p, {{0, 2000, "fast", 11000, 3, nullptr, Mode::fast}}, c2);
}

// Missing readings: the names in their order, and the fallback limit.
TEST(ControllerNoData, NamesWhatIsMissingAndAppliesTheFallback) {
  struct Case {
    Mode mode;
    Fallback fallback;
    // Which readings are present; a false one stays unset in the input.
    bool phase_switching, grid, wallbox, battery, soc;
    const char* names;  // nullptr: no no_data
    double limit;
    const char* part;
  };
  // The min fallback is 1380 W, but 4140 W with phase switching off, because the wallbox then
  // always uses three phases. Battery power and state of charge share one name, so it appears once
  // even if both are missing.
  const Case cases[] = {
      {Mode::pv, Fallback::min, true, false, true, true, true, "Netzleistung", 1380, "lädt mit Mindestleistung 1,4 kW"},
      {Mode::pv, Fallback::min, false, true, false, true, true, "Ladeleistung der Wallbox", 4140,
       "lädt mit Mindestleistung 4,1 kW"},
      {Mode::pv, Fallback::pause, true, true, true, false, true, "Speicher", 0, "pausiert"},
      {Mode::pv, Fallback::full, true, true, true, true, false, "Speicher", 11000, "lädt mit 11,0 kW"},
      {Mode::pv, Fallback::full, true, false, false, false, false, "Netzleistung, Ladeleistung der Wallbox, Speicher",
       11000, "lädt mit 11,0 kW"},
      {Mode::fast, Fallback::min, true, true, false, false, false, "Ladeleistung der Wallbox", 1380,
       "lädt mit Mindestleistung 1,4 kW"},
      {Mode::fast, Fallback::min, true, true, true, false, false, nullptr, 0, nullptr},  // battery not needed
  };
  for (const auto& k : cases) {
    Params p;
    p.mode = k.mode;
    p.fallback = k.fallback;
    p.phase_switching = k.phase_switching;
    Input in;
    in.now_ms = T0;
    in.has_storage = true;
    if (k.grid) in.grid_w = 0;
    if (k.wallbox) in.wallbox_w = 0;
    if (k.battery) in.battery_w = 0;
    if (k.soc) in.soc_pct = 50;
    Controller c;
    const Decision d = c.step(p, in);
    if (!k.names) {
      // This case only shows that fast does without the battery readings; which decision it takes
      // instead is left open.
      EXPECT_NE(d.key, "no_data");
      continue;
    }
    EXPECT_EQ(d.key, "no_data");
    EXPECT_EQ(d.limit_w, k.limit);
    EXPECT_EQ(d.phases, 0);
    EXPECT_EQ(d.surplus_w, std::nullopt);
    EXPECT_EQ(d.text, std::string("Messwert fehlt oder ist veraltet (") + k.names +
                          "). Die Box entscheidet nicht mit alten Daten: Die Wallbox " + k.part +
                          ", bis die Werte wieder da sind.");
  }
  // Without a home battery its readings are not needed.
  Controller c;
  Input in;
  in.now_ms = T0;
  in.grid_w = 0;
  in.wallbox_w = 0;
  EXPECT_EQ(c.step(pv_params(), in).key, "pv_low");
}

// After the gap the 3000 W are taken as a first reading; blended with the old 1500 W they would
// show as 1950 W. Unlike off and no_vehicle, no_data therefore drops the smoothing as well as the
// charge.
TEST(ControllerNoData, ForgetsTheChargeAndTheSmoothing) {
  Controller c;
  run(pv_params(),
      {
          {0, 1500, "pv_wait", 0, 0},
          {120, 1500, "pv_charge", 1500, 1},
          {125, std::nullopt, "no_data", 1380, 0, "(Netzleistung)"},
          {130, 3000, "pv_wait", 0, 0, "PV-Überschuss 3,0 kW reicht für das Auto. Ladestart in 120 s"},
      },
      c);
}

// ---- the quarter-hour account ----

struct AccountRow {
  double t;  // s after the base
  std::optional<double> grid;
  // Energy imported so far in the open quarter hour.
  double window_wh;
  // Mean power of the quarter closed last, four times its Wh; empty until one has been closed.
  std::optional<double> last_window_w;
  double month_peak_w;
  // Year and month as one number, 202606 for June 2026.
  std::int32_t month_id;
  std::int64_t window_start;  // s after the base
};

// One controller takes all rows in order, so each expected value builds on the row before. base is
// the UTC time of 0 s in ms, tz the offset of local time in seconds.
void run_account(std::int64_t base, std::int32_t tz, const std::vector<AccountRow>& rows) {
  Controller c;
  Params p;  // mode off: the account runs in every mode
  for (const auto& r : rows) {
    Input in;
    in.now_ms = base + static_cast<std::int64_t>(r.t * 1000);
    in.tz_offset_s = tz;
    in.grid_w = r.grid;
    c.step(p, in);
    SCOPED_TRACE(r.t);
    EXPECT_NEAR(c.window_wh, r.window_wh, 1e-3);
    // Stops the test on a mismatch, as the check below would otherwise read an empty optional.
    ASSERT_EQ(c.last_window_w.has_value(), r.last_window_w.has_value());
    if (r.last_window_w) {
      EXPECT_NEAR(*c.last_window_w, *r.last_window_w, 1e-3);
    }
    EXPECT_NEAR(c.month_peak_w, r.month_peak_w, 1e-3);
    EXPECT_EQ(c.month_id, r.month_id);
    EXPECT_EQ(c.window_start_ms, base + r.window_start * 1000);
  }
}

// A step counts the present import over the time since the step before, at most 30 s. The 12:00
// quarter closes at 68.8889 + 2 = 70.8889 Wh, and four times that is 283.5556 W. The long gap
// closes 12:15 with its 3 Wh, so 12 W, and the month peak keeps the higher value.
TEST(ControllerAccount, QuarterHourImportAcrossBoundaryAndGaps) {
  run_account(T0, 0,
              {
                  {0, 4000, 0, {}, 0, 202606, 0},             // the first step counts nothing
                  {5, 4000, 5.5556, {}, 0, 202606, 0},        // 4000 W for 5 s
                  {3, 4000, 5.5556, {}, 0, 202606, 0},        // a clock that went back counts nothing
                  {125, 4000, 38.8889, {}, 0, 202606, 0},     // 2 min gap: only the last 30 s
                  {130, -3000, 38.8889, {}, 0, 202606, 0},    // export counts as no import
                  {898, 3600, 68.8889, {}, 0, 202606, 0},     // 12:14:58
                  {903, 3600, 3, 283.5556, 283.5556, 202606, 900},  // 12:15:03: 2 Wh close the old quarter
                  {910, std::nullopt, 3, 283.5556, 283.5556, 202606, 900},
                  {915, 3600, 3, 283.5556, 283.5556, 202606, 900},  // no grid before: nothing counted
                  // 12:50, a gap over several quarters: only 12:15 is closed, 30 s open 12:45
                  {3000, 4000, 33.3333, 12, 283.5556, 202606, 2700},
              });
}

TEST(ControllerAccount, MonthPeakStartsAnewAfterTheLastQuarterOfTheMonth) {
  // Local time UTC+1; base = 2026-01-31 23:45 local.
  const std::int64_t base = 1769899500000;
  // The last January quarter holds 66.6667 + 11.1111 = 77.7778 Wh, so 311.1111 W. That goes into
  // last_window_w, while the month peak is reset for February and not raised by it.
  run_account(base, 3600,
              {
                  {-5, 4000, 0, {}, 0, 202601, -900},
                  {0, 8000, 0, 44.4444, 44.4444, 202601, 0},  // 5 s at the present 8000 W
                  {895, 8000, 66.6667, 44.4444, 44.4444, 202601, 0},
                  // 00:00 local: 23:45-00:00 still counts for January, then February starts at 0
                  {900, 8000, 0, 311.1111, 0, 202602, 900},
                  {905, 8000, 11.1111, 311.1111, 0, 202602, 900},
              });
}

// The offset is added before the month is taken, so one second before the UTC new year is already
// January at +1 h. -500 ms become 0 s and thus January 1970, -1500 ms become -1 s and thus
// December 1969.
TEST(ControllerAccount, MonthKeyInLocalTime) {
  using qlm_mod_energy::month_key;
  const std::int64_t new_year_utc = 1767225600000;  // 2026-01-01 00:00 UTC
  EXPECT_EQ(month_key(new_year_utc - 1000, 0), 202512);
  EXPECT_EQ(month_key(new_year_utc - 1000, 3600), 202601);
  EXPECT_EQ(month_key(new_year_utc, -3600), 202512);
  EXPECT_EQ(month_key(-500, 0), 197001);  // truncated toward zero first
  EXPECT_EQ(month_key(-1500, 0), 196912);
  EXPECT_EQ(month_key(951782400000, 0), 200002);  // 2000-02-29
}

TEST(ControllerAccount, SnapshotRenewedOnlyWhenPvOrFastDecides) {
  Controller c;
  // The window has to be the quarter that now_ms falls in, or the step would start a new one and
  // lose the preset 1500 Wh. As the first step, it adds no energy of its own.
  c.window_start_ms = T0;
  c.window_wh = 1500;
  c.month_peak_w = 8000;
  Input in;
  in.now_ms = at(600);
  in.grid_w = 2000;
  in.wallbox_w = 0;
  c.step(pv_params(), in);
  // 2000 W over the remaining 300 s add 166.67 Wh to the 1500 Wh; four times the sum projects
  // 6666.67 W.
  const qlm_mod_energy::PeakStatus want{T0, 1500, (2000.0 * 300 / 3600 + 1500) * 4, 10000, 8000, std::nullopt};
  EXPECT_EQ(c.peak, want);
  Params off;
  in.now_ms = at(605);
  c.step(off, in);
  EXPECT_EQ(c.peak, want);
  in.now_ms = at(610);
  // Without the wallbox reading the step cannot decide by pv, and the snapshot stays as it was
  // again.
  in.wallbox_w.reset();
  c.step(pv_params(), in);
  EXPECT_EQ(c.peak, want);
  // The account itself went on through both later steps: two times 5 s at 2000 W.
  EXPECT_NEAR(c.window_wh, 1500 + 2000.0 * 10 / 3600, 1e-9);
}

// ---- caps ----

struct CapCase {
  const char* name;
  Mode mode;
  double window_wh;
  double t;  // s after T0
  double grid, wallbox;
  // Runs after the mode and the window are set and before the step, so it can override them.
  std::function<void(Params&, Controller&)> setup;
  const char* key;
  double limit;
  int phases;
  const char* text_end;
  bool charging_after;
  int phases_after;
};

// The peak cap spreads the energy left in the budget over the rest of the quarter, then adds the
// wallbox's own draw and subtracts the grid reading. The budget is 97 % of the allowed energy:
// 10000 W over a quarter hour are 2500 Wh, of which 2425 Wh may be used.
TEST(ControllerCaps, PeakAndGridCaps) {
  auto none = [](Params&, Controller&) {};
  // A three-phase charge that began at T0. In the cases at 540 s its 600 s dwell is still running,
  // and no switch countdown has started, so a drop to one phase there comes from the cap alone.
  auto charging3 = [](Params&, Controller& c) {
    c.charging = true;
    c.phases = 3;
    c.last_switch_ms = T0;
  };
  // The grid cap is grid_max_w less the import without the wallbox: 11100 - (6000 - 4000) = 9100
  // only ties with the peak cap, while 8000 - 2000 = 6000 is lower and takes over the key.
  const CapCase cases[] = {
      // (2425 - 1500) * 3600 / 300 + 4000 - 6000 = 9100
      {"peak cap example", Mode::fast, 1500, 600, 6000, 4000, none, "peak", 9100, 3, " Wallbox höchstens 9,1 kW dreiphasig.",
       true, 3},
      // last 30 s of the quarter: the rest of the budget is spread over 60 s, not 30 s
      {"last minute", Mode::fast, 2300, 870, 6000, 4000, none, "peak", 5500, 3, " Wallbox höchstens 5,5 kW dreiphasig.",
       true, 3},
      {"no caps", Mode::fast, 1500, 600, 6000, 4000, [](Params& p, Controller&) { p.peak_enabled = false; }, "fast",
       11000, 3, "dreiphasig.", true, 3},
      {"grid cap tie keeps peak", Mode::fast, 1500, 600, 6000, 4000,
       [](Params& p, Controller&) { p.grid_max_w = 11100; }, "peak", 9100, 3, "9,1 kW dreiphasig.", true, 3},
      {"grid cap below peak cap", Mode::fast, 1500, 600, 6000, 4000,
       [](Params& p, Controller&) { p.grid_max_w = 8000; }, "grid_max", 6000, 3, " Wallbox höchstens 6,0 kW dreiphasig.",
       true, 3},
      {"cap equal to the limit stands", Mode::fast, 0, 0, 0, 0,
       [](Params& p, Controller&) {
         // With the peak cap off only the grid cap is left, and it equals the full power. A cap
         // has to be lower than the limit to change the decision.
         p.peak_enabled = false;
         p.grid_max_w = 11000;
       },
       "fast", 11000, 3, "dreiphasig.", true, 3},
      // cap (2425 - 3125) * 10 + 10000 = 3000 while charging three-phase: one phase at once
      {"to one phase at once", Mode::pv, 3125, 540, 1000, 11000, charging3, "peak", 3000, 1,
       " Wallbox höchstens 3,0 kW einphasig.", true, 1},
      {"no phase switching: pause", Mode::pv, 3125, 540, 1000, 11000,
       [&](Params& p, Controller& c) {
         // Three phases are the only way to charge without switching, and the cap of 3000 W is
         // below their minimum, so the wallbox pauses where the case above goes to one phase.
         charging3(p, c);
         p.phase_switching = false;
       },
       "peak", 0, 0, " Wallbox pausiert.", false, 0},
      // cap 1000 below the single-phase minimum: pv ends the charge, fast keeps it
      {"pv pause", Mode::pv, 3325, 540, 1000, 11000, charging3, "peak", 0, 0, " Wallbox pausiert.", false, 0},
      {"fast pause", Mode::fast, 3325, 540, 1000, 11000, charging3, "peak", 0, 0, " Wallbox pausiert.", true, 3},
      {"hold is capped too", Mode::pv, 3325, 540, 1000, 1000, charging3, "peak", 0, 0, " Wallbox pausiert.", false,
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Params p;
    p.mode = k.mode;
    Controller c;
    c.window_start_ms = T0;
    c.window_wh = k.window_wh;
    k.setup(p, c);
    Input in;
    in.now_ms = at(k.t);
    in.grid_w = k.grid;
    in.wallbox_w = k.wallbox;
    const Decision d = c.step(p, in);
    EXPECT_EQ(d.key, k.key);
    EXPECT_EQ(d.limit_w, k.limit);
    EXPECT_EQ(d.phases, k.phases);
    // Only the end is compared, as it names the capped limit; the Golden test below covers whole
    // texts.
    EXPECT_THAT(d.text, EndsWith(k.text_end));
    EXPECT_EQ(c.charging, k.charging_after);
    EXPECT_EQ(c.phases, k.phases_after);
    // Fast does not follow the surplus and reports none, capped or not.
    if (k.mode == Mode::fast) {
      EXPECT_EQ(d.surplus_w, std::nullopt);
    }
  }
}

// ---- every decision text, word for word ----

TEST(ControllerTexts, Golden) {
  struct Case {
    const char* key;
    std::function<void(Params&, Controller&, Input&)> setup;
    const char* text;
  };
  // Returns a setup step for a charge running since T0. phases is captured by value, because the
  // returned lambda outlives this call.
  auto pv_charging = [](int phases) {
    return [phases](Params& p, Controller& c, Input&) {
      p.mode = Mode::pv;
      c.charging = true;
      c.phases = static_cast<std::uint8_t>(phases);
      c.last_switch_ms = T0;
    };
  };
  // soc is in percent, bat in W and negative while the battery charges.
  auto with_battery = [](double soc, double bat) {
    return [=](Input& in) {
      in.has_storage = true;
      in.soc_pct = soc;
      in.battery_w = bat;
    };
  };
  const Case cases[] = {
      {"off", [](Params&, Controller&, Input&) {}, "Regelung aus. Die Wallbox lädt mit ihren eigenen Einstellungen."},
      {"no_data",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::pv;
         p.fallback = Fallback::pause;
         // Takes away the 0 W that the loop below puts in before each setup.
         in.grid_w.reset();
       },
       "Messwert fehlt oder ist veraltet (Netzleistung). Die Box entscheidet nicht mit alten Daten: Die Wallbox "
       "pausiert, bis die Werte wieder da sind."},
      {"no_vehicle",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::pv;
         in.vehicle = false;
       },
       "Kein Fahrzeug angesteckt."},
      {"battery_first",
       [&](Params& p, Controller&, Input& in) {
         p.mode = Mode::pv;
         with_battery(88, -2000)(in);
         in.grid_w = -500;
       },
       "Speicher hat Vorrang: Ladestand 88 %, das Auto lädt erst ab 90 % mit. Bis dahin bekommt es nur, was der "
       "Speicher nicht aufnehmen kann (derzeit 0,5 kW, mindestens 1,4 kW nötig)."},
      {"pv_low",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::pv;
         in.grid_w = -800;
       },
       "Zu wenig PV-Überschuss für das Auto (0,8 kW, mindestens 1,4 kW nötig)."},
      {"pv_low",
       [&](Params& p, Controller&, Input& in) {
         p.mode = Mode::pv;
         // 1300 W less the 500 W left to the battery are 0.8 kW. The 95.5 % are shown rounded as
         // 96 %.
         with_battery(95.5, 0)(in);
         in.grid_w = -1300;
       },
       "Zu wenig PV-Überschuss für das Auto (0,8 kW, mindestens 1,4 kW nötig). Speicher 96 %, ab 90 % darf das Auto "
       "mitladen."},
      {"pv_wait",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::pv;
         in.grid_w = -1500;
       },
       "PV-Überschuss 1,5 kW reicht für das Auto. Ladestart in 120 s, falls er bleibt. Kurze Sonnenphasen werden "
       "nicht genutzt, damit die Ladung nicht taktet."},
      {"pv_charge",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(3)(p, c, in);
         in.grid_w = -5000;
       },
       "Lädt mit PV-Überschuss: 5,0 kW dreiphasig."},
      {"pv_charge",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(1)(p, c, in);
         // 80 % is below the release level, so the 1000 W going into the battery do not count and
         // the surplus is the 2000 W of export.
         with_battery(80, -1000)(in);
         in.grid_w = -2000;
       },
       "Lädt mit PV-Überschuss: 2,0 kW einphasig. Speicher 80 % hat Vorrang, das Auto bekommt nur, was er nicht "
       "aufnehmen kann."},
      {"pv_charge",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(3)(p, c, in);
         with_battery(95, 0)(in);
         // 3500 - 500 = 3000 W are too little for three phases, so the limit is held at 4140 W and
         // a new countdown starts.
         in.grid_w = -3500;
       },
       "Lädt mit PV-Überschuss: 4,1 kW dreiphasig. Speicher 95 %, ab 90 % darf das Auto mitladen. Wechsel auf "
       "einphasig in 180 s, falls der Überschuss niedrig bleibt."},
      {"pv_charge",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(1)(p, c, in);
         // Both conditions are just met at T0, 180 s of enough surplus and 600 s of dwell. These
         // lines must follow pv_charging, which sets the switch time to T0.
         c.up_since_ms = at(-180);
         c.last_switch_ms = at(-600);
         in.grid_w = -6000;
       },
       "Wechsel auf dreiphasig, weil der Überschuss länger über der dreiphasigen Mindestleistung liegt. Lädt mit "
       "PV-Überschuss: 6,0 kW dreiphasig."},
      {"pv_hold",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(3)(p, c, in);
         // The switch delay is just over, so this step goes to one phase. As 1000 W are below 1380
         // W too, it also begins the hold with its full 300 s, and the text joins both messages.
         c.down_since_ms = at(-180);
         in.grid_w = -1000;
       },
       "Wechsel auf einphasig, weil der Überschuss für dreiphasiges Laden nicht mehr reicht. PV-Überschuss gesunken "
       "(1,0 kW). Die Wallbox lädt noch 300 s mit Mindestleistung 1,4 kW weiter und pausiert dann, falls keine Sonne "
       "kommt."},
      {"pv_stop",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(1)(p, c, in);
         // The 300 s of the hold are over exactly at T0, so this step stops the charge.
         c.stop_since_ms = at(-300);
         with_battery(50, 0)(in);
         in.grid_w = -1000;
       },
       "PV-Überschuss seit 5 min zu gering (1,0 kW). Ladung pausiert, bis wieder genug Sonne da ist. Speicher 50 % "
       "hat Vorrang, das Auto bekommt nur, was er nicht aufnehmen kann."},
      {"fast",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::fast;
         in.grid_w = -2000;
       },
       "Sofortladen mit voller Leistung: 11,0 kW dreiphasig."},
      {"fast",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::fast;
         in.vehicle = false;
         in.grid_w = -2000;
       },
       "Sofortladen: Kein Fahrzeug angesteckt. Die Wallbox ist auf 11,0 kW freigegeben, damit sie sofort startet."},
      {"peak",
       [](Params& p, Controller& c, Input& in) {
         p.mode = Mode::fast;
         // At 11 kW the import would be 6000 - 4000 + 11000 = 13000 W. Over the last 300 s that
         // adds 1083.33 Wh to the 1500 Wh, and four times the sum is 10.3 kW.
         c.window_wh = 1500;
         in.now_ms = at(600);
         in.grid_w = 6000;
         in.wallbox_w = 4000;
       },
       "Lastspitze: Mit 11,0 kW Wallbox käme die Viertelstunde 12:00–12:15 auf 10,3 kW, erlaubt sind 10,0 kW "
       "(eingestellte Grenze). Es zählt der Mittelwert der Viertelstunde. Wallbox höchstens 9,1 kW dreiphasig."},
      {"peak",
       [](Params& p, Controller& c, Input& in) {
         p.mode = Mode::fast;
         c.window_wh = 1500;
         // A higher month peak replaces the set 10 kW. The projected 11.7 kW are below the allowed
         // 12.0 kW, yet the cap applies, because it works with 97 % of the 3000 Wh: (2910 - 1500)
         // * 12 + 4000 - 10000 = 10920 W.
         c.month_peak_w = 12000;
         in.now_ms = at(600);
         // Shifts the quarter named in the text to local time, 14:00 instead of 12:00.
         in.tz_offset_s = 7200;
         in.grid_w = 10000;
         in.wallbox_w = 4000;
       },
       "Lastspitze: Mit 11,0 kW Wallbox käme die Viertelstunde 14:00–14:15 auf 11,7 kW, erlaubt sind 12,0 kW "
       "(Monatsspitze bisher 12,0 kW, bis dahin kostet es nichts zusätzlich). Es zählt der Mittelwert der "
       "Viertelstunde. Wallbox höchstens 10,9 kW dreiphasig."},
      {"peak",
       [&](Params& p, Controller& c, Input& in) {
         pv_charging(3)(p, c, in);
         // 3325 Wh already make 13.3 kW, although a wallbox at 10 kW would bring the import to 0.
         // The cap of (2425 - 3325) * 10 + 10000 = 1000 W is below even the single-phase minimum,
         // hence the pause.
         c.window_wh = 3325;
         in.now_ms = at(540);
         in.grid_w = 1000;
         in.wallbox_w = 11000;
       },
       "Lastspitze: Mit 10,0 kW Wallbox käme die Viertelstunde 12:00–12:15 auf 13,3 kW, erlaubt sind 10,0 kW "
       "(eingestellte Grenze). Es zählt der Mittelwert der Viertelstunde. Wallbox pausiert."},
      {"grid_max",
       [](Params& p, Controller&, Input& in) {
         p.mode = Mode::fast;
         // The peak cap would be 9700 + 4000 - 6000 = 7700 W here, so the grid cap of 6000 W is
         // the lower one and gives the reason.
         p.grid_max_w = 8000;
         in.grid_w = 6000;
         in.wallbox_w = 4000;
       },
       "Hausanschluss: Mit 11,0 kW Wallbox wäre der Bezug 13,0 kW, höchstens 8,0 kW sind eingestellt. Die Wallbox "
       "wird sofort gedrosselt, damit die Sicherung hält. Wallbox höchstens 6,0 kW dreiphasig."},
  };
  // Each case starts with its own controller and neutral readings at T0; the setup then changes
  // only what its text depends on.
  for (const auto& k : cases) {
    Params p;
    Controller c;
    c.window_start_ms = T0;
    Input in;
    in.now_ms = T0;
    in.grid_w = 0;
    in.wallbox_w = 0;
    k.setup(p, c, in);
    const Decision d = c.step(p, in);
    EXPECT_EQ(d.key, k.key);
    EXPECT_EQ(d.text, k.text);
  }
}

TEST(ControllerJson, DecisionAndPeakWritten) {
  namespace json = qlm_core::json;
  const Decision off{std::nullopt, 0, "off", "Regelung aus.", std::nullopt};
  // write keeps the members in their declared order, while the value from to_value below is dumped
  // with sorted keys. An empty optional becomes null and its key stays.
  EXPECT_EQ(json::write(off), R"({"limit_w":null,"phases":0,"key":"off","text":"Regelung aus.","surplus_w":null})");
  const Decision pv{1500.0, 1, "pv_charge", "x", 1520.5};
  EXPECT_EQ(json::dump(json::to_value(pv)),
            R"({"key":"pv_charge","limit_w":1500.0,"phases":1,"surplus_w":1520.5,"text":"x"})");
  EXPECT_EQ(json::write(std::optional<Decision>{}), "null");  // before the first tick
  qlm_mod_energy::PeakStatus peak{T0, 5.5, 4000, 10000, 0, std::nullopt};
  // Doubles keep their .0 even when whole, while the integer window start is written without it.
  EXPECT_EQ(json::write(peak), R"({"window_start_ms":1780315200000,"window_wh":5.5,"projected_w":4000.0,)"
                               R"("allowed_w":10000.0,"month_peak_w":0.0,"last_window_w":null})");
  peak.last_window_w = 283.5;
  EXPECT_EQ(json::to_value(peak)["last_window_w"], 283.5);
}

}  // namespace
