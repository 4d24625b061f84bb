#include "qlm_mod_energy/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using qlm_mod_energy::Params;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Params, DefaultsAreValid) { EXPECT_EQ(Params{}.validate(), std::nullopt); }

TEST(Params, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(Params&)> set;
    const char* expected;  // nullptr: valid
  };
  const Case cases[] = {
      // Bounds just inside pass.
      {"soc 100, hyst 30", [](Params& p) { p.battery_release_soc = 100; p.battery_release_hyst = 30; }, nullptr},
      {"soc 10, hyst 1", [](Params& p) { p.battery_release_soc = 10; p.battery_release_hyst = 1; }, nullptr},
      {"currents 0 skip their checks", [](Params& p) { p.fast_current_a = 0; p.max_current_a = 0; }, nullptr},
      {"currents 6 and 32", [](Params& p) { p.fast_current_a = 6; p.max_current_a = 32; }, nullptr},
      {"rest 20 kW", [](Params& p) { p.battery_rest_w = 20000; }, nullptr},
      {"max_1ph equal to min_1ph", [](Params& p) { p.max_1ph_w = p.min_1ph_w; }, nullptr},
      {"max_3ph 22 kW", [](Params& p) { p.max_3ph_w = 22000; }, nullptr},
      {"delays 0", [](Params& p) { p.start_delay_s = p.stop_delay_s = p.switch_delay_s = p.phase_dwell_s = 0; }, nullptr},
      {"dwell 7200", [](Params& p) { p.phase_dwell_s = 7200; }, nullptr},
      {"grid_max 0 is no limit", [](Params& p) { p.grid_max_w = 0; }, nullptr},
      {"grid_max 500 kW", [](Params& p) { p.grid_max_w = 500000; }, nullptr},
      {"peak 1 kW", [](Params& p) { p.peak_limit_w = 1000; }, nullptr},
      // Just outside fails, with the bounds of the check (never the value).
      {"soc 100.5", [](Params& p) { p.battery_release_soc = 100.5; }, "Auto lädt ab muss zwischen 10 und 100 % liegen."},
      {"soc 9.99", [](Params& p) { p.battery_release_soc = 9.99; }, "Auto lädt ab muss zwischen 10 und 100 % liegen."},
      {"hyst 0.5", [](Params& p) { p.battery_release_hyst = 0.5; }, "Hysterese muss zwischen 1 und 30 % liegen."},
      {"hyst 31", [](Params& p) { p.battery_release_hyst = 31; }, "Hysterese muss zwischen 1 und 30 % liegen."},
      {"fast current 5", [](Params& p) { p.fast_current_a = 5; }, "Sofortladen mit muss zwischen 6 und 32 A liegen."},
      {"max current 5", [](Params& p) { p.max_current_a = 5; }, "Höchster Ladestrom muss zwischen 6 und 32 A liegen."},
      {"max current 32.5", [](Params& p) { p.max_current_a = 32.5; }, "Höchster Ladestrom muss zwischen 6 und 32 A liegen."},
      {"rest -1", [](Params& p) { p.battery_rest_w = -1; },
       "Speicher lädt beim Autoladen weiter mit muss zwischen 0 und 20 kW liegen."},
      {"min_1ph 999", [](Params& p) { p.min_1ph_w = 999; }, "Einphasig von muss zwischen 1 und 7,4 kW liegen."},
      {"max_1ph below min_1ph", [](Params& p) { p.max_1ph_w = 1370; },
       "Einphasig bis muss zwischen 1,38 und 7,4 kW liegen."},
      {"max_1ph 7401", [](Params& p) { p.max_1ph_w = 7401; }, "Einphasig bis muss zwischen 1,38 und 7,4 kW liegen."},
      {"min_3ph 2999", [](Params& p) { p.min_3ph_w = 2999; }, "Dreiphasig von muss zwischen 3 und 22 kW liegen."},
      {"max_3ph below min_3ph", [](Params& p) { p.max_3ph_w = 4000; },
       "Dreiphasig bis muss zwischen 4,14 und 22 kW liegen."},
      {"start 3601", [](Params& p) { p.start_delay_s = 3601; }, "Start nach muss zwischen 0 und 3600 s liegen."},
      {"stop -1", [](Params& p) { p.stop_delay_s = -1; }, "Stopp nach muss zwischen 0 und 3600 s liegen."},
      {"switch 3601", [](Params& p) { p.switch_delay_s = 3601; }, "Umschalten nach muss zwischen 0 und 3600 s liegen."},
      {"dwell 7201", [](Params& p) { p.phase_dwell_s = 7201; },
       "Zurück auf 3-phasig frühestens muss zwischen 0 und 7200 s liegen."},
      {"peak 0", [](Params& p) { p.peak_limit_w = 0; }, "Grenze (15 Minuten) muss zwischen 1 und 200 kW liegen."},
      {"grid_max 500001", [](Params& p) { p.grid_max_w = 500001; },
       "Hausanschluss höchstens muss zwischen 0 und 500 kW liegen."},
      // Not a number never passes, not even where 0 would be skipped.
      {"soc NaN", [](Params& p) { p.battery_release_soc = kNaN; }, "Auto lädt ab muss zwischen 10 und 100 % liegen."},
      {"fast current NaN", [](Params& p) { p.fast_current_a = kNaN; }, "Sofortladen mit muss zwischen 6 und 32 A liegen."},
      {"grid_max infinite", [](Params& p) { p.grid_max_w = std::numeric_limits<double>::infinity(); },
       "Hausanschluss höchstens muss zwischen 0 und 500 kW liegen."},
      // The first failing check wins: the fast current before the highest current, although
      // the fields stand the other way round; the hysteresis before the stop delay.
      {"fast before max current", [](Params& p) { p.max_current_a = 40; p.fast_current_a = 40; },
       "Sofortladen mit muss zwischen 6 und 32 A liegen."},
      {"hyst before stop delay", [](Params& p) { p.stop_delay_s = -5; p.battery_release_hyst = 0; },
       "Hysterese muss zwischen 1 und 30 % liegen."},
      {"min_1ph NaN reported before max_1ph", [](Params& p) { p.min_1ph_w = kNaN; },
       "Einphasig von muss zwischen 1 und 7,4 kW liegen."},
  };
  for (const auto& c : cases) {
    Params p;
    c.set(p);
    const auto got = p.validate();
    if (c.expected == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(got.value_or("(valid)"), c.expected) << c.name;
    }
  }
}

TEST(Params, CheckRangeBoundsText) {
  using qlm_mod_energy::check_range;
  EXPECT_EQ(check_range("X", " kW", 1, 1380, 7400, 1000), "X muss zwischen 1,38 und 7,4 kW liegen.");
  // Two decimals at most, halves away from zero; the value itself is never shown.
  EXPECT_EQ(check_range("X", " kW", -1, 1235, 1999.999, 1000), "X muss zwischen 1,24 und 2 kW liegen.");
  EXPECT_EQ(check_range("Y", "", 5, 0, 4, 1), "Y muss zwischen 0 und 4 liegen.");
  EXPECT_EQ(check_range("Y", "", 4, 0, 4, 1), std::nullopt);
}

TEST(Params, KwText) {
  struct Case {
    double w;
    const char* text;
  };
  const Case cases[] = {{1500, "1,5 kW"}, {11000, "11,0 kW"}, {0, "0,0 kW"}, {1234, "1,2 kW"}, {22000, "22,0 kW"},
                        {1250, "1,3 kW"}, {-1250, "-1,3 kW"}, {-2500, "-2,5 kW"}, {-40, "0,0 kW"}, {3680, "3,7 kW"}};
  for (const auto& c : cases) EXPECT_EQ(qlm_mod_energy::kw(c.w), c.text) << c.w;
}

TEST(Params, EnumerationWords) {
  using namespace qlm_mod_energy;
  for (Mode m : {Mode::off, Mode::pv, Mode::fast}) EXPECT_EQ(mode_from_word(to_word(m)), m);
  for (Fallback f : {Fallback::pause, Fallback::min, Fallback::full}) EXPECT_EQ(fallback_from_word(to_word(f)), f);
  EXPECT_EQ(mode_from_word("PV"), std::nullopt);
  EXPECT_EQ(fallback_from_word(""), std::nullopt);
  EXPECT_EQ(display_name(Mode::off), "Off");
  EXPECT_EQ(display_name(Mode::pv), "Pv");
  EXPECT_EQ(display_name(Mode::fast), "Fast");
}

}  // namespace
