/*
 * Checks the settings of the energy module from three sides: validation, the German texts shown
 * with them, and their JSON form. Validation returns nothing for good settings and otherwise the
 * message of the first failing check, so both the order of checks and the wording are fixed here.
 * The JSON tests read objects and arrays into the same type, compare the result with a default
 * object changed by hand, and look at the path and message of each reader error. Many expected
 * strings contain default values, so changing a default means changing them too.
 */
#include "qlm_mod_energy/params.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using qlm_mod_energy::Params;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table below changes a few fields of a default object per case, so its results mean something
// only while the defaults themselves pass.
TEST(Params, DefaultsAreValid) { EXPECT_EQ(Params{}.validate(), std::nullopt); }

TEST(Params, ValidationTable) {
  struct Case {
    const char* name;
    // Applied to a fresh default object; fields it doesn't touch keep their valid defaults.
    std::function<void(Params&)> set;
    const char* expected;  // nullptr: valid
  };
  // Some bounds depend on other fields: the lower bound of max_1ph_w is min_1ph_w, so 1370 fails
  // against the default 1380 and the text says 1,38 kW; max_3ph_w follows min_3ph_w in the same
  // way. Zero means different things: it switches off the check of a current and the grid limit,
  // but is out of range for peak_limit_w.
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
    // A null expected text must not reach the string comparison below, which would read through
    // the pointer.
    if (c.expected == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      // The placeholder makes a case that wrongly passes show up as a readable mismatch instead of
      // an access to an empty optional.
      EXPECT_EQ(got.value_or("(valid)"), c.expected) << c.name;
    }
  }
}

TEST(Params, CheckRangeBoundsText) {
  using qlm_mod_energy::check_range;
  // The value and bounds are compared as given; the last argument only scales the bounds for the
  // text: 1380 / 1000 gives 1,38 and 7400 / 1000 gives 7,4, with a decimal comma and no trailing
  // zeros.
  EXPECT_EQ(check_range("X", " kW", 1, 1380, 7400, 1000), "X muss zwischen 1,38 und 7,4 kW liegen.");
  // Two decimals at most, halves away from zero; the value itself is never shown.
  EXPECT_EQ(check_range("X", " kW", -1, 1235, 1999.999, 1000), "X muss zwischen 1,24 und 2 kW liegen.");
  EXPECT_EQ(check_range("Y", "", 5, 0, 4, 1), "Y muss zwischen 0 und 4 liegen.");
  // The upper bound itself is allowed.
  EXPECT_EQ(check_range("Y", "", 4, 0, 4, 1), std::nullopt);
}

TEST(Params, KwText) {
  struct Case {
    double w;
    const char* text;
  };
  // One decimal is always shown, so 11000 gives 11,0, unlike in the range texts. Halves round away
  // from zero on both sides: 1250 W is 1.25 and becomes 1,3, where printf would round the tie to
  // 1.2. -40 W rounds to zero and must lose its sign.
  const Case cases[] = {{1500, "1,5 kW"}, {11000, "11,0 kW"}, {0, "0,0 kW"}, {1234, "1,2 kW"}, {22000, "22,0 kW"},
                        {1250, "1,3 kW"}, {-1250, "-1,3 kW"}, {-2500, "-2,5 kW"}, {-40, "0,0 kW"}, {3680, "3,7 kW"}};
  for (const auto& c : cases) EXPECT_EQ(qlm_mod_energy::kw(c.w), c.text) << c.w;
}

TEST(Params, DisplayNames) {
  using qlm_mod_energy::Mode;
  // These names are capitalised and separate from the lower-case words used in JSON.
  EXPECT_EQ(qlm_mod_energy::display_name(Mode::off), "Off");
  EXPECT_EQ(qlm_mod_energy::display_name(Mode::pv), "Pv");
  EXPECT_EQ(qlm_mod_energy::display_name(Mode::fast), "Fast");
}

namespace json = qlm_core::json;

TEST(ParamsJson, MissingKeysTakeDefaultsUnknownKeysAreSkipped) {
  EXPECT_EQ(json::read<Params>("{}").value(), Params{});
  Params want;
  want.mode = qlm_mod_energy::Mode::pv;
  EXPECT_EQ(json::read<Params>(R"({"mode": "pv"})").value(), want);
  // The unknown keys stand on both sides of mode, and one holds a nested array and object, so the
  // reader has to skip whole values to stay in step.
  EXPECT_EQ(json::read<Params>(R"({"colour": "blue", "mode": "pv", "extra": [1, {"a": null}]})").value(), want);
}

TEST(ParamsJson, ArrayInFieldOrder) {
  Params want;
  want.mode = qlm_mod_energy::Mode::fast;
  want.battery_release_soc = 80;
  want.battery_release_hyst = 7.5;
  // A short array fills the leading fields and leaves the others at their defaults; an empty one
  // leaves them all.
  EXPECT_EQ(json::read<Params>(R"(["fast", 80, 7.5])").value(), want);
  EXPECT_EQ(json::read<Params>("[]").value(), Params{});
  const std::string all = json::write(Params{});  // an object; its values as an array read back
  // ordered_json keeps the keys as written. The plain json type would sort them, and the values
  // would then land in the wrong fields.
  const auto values = nlohmann::ordered_json::parse(all);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [k, v] : values.items()) arr.push_back(v);
  EXPECT_EQ(json::read<Params>(arr.dump()).value(), Params{});
  // Surplus array values are an error, although unknown object keys are skipped: a position has no
  // name to ignore.
  arr.push_back(1);  // one value too many
  EXPECT_FALSE(json::read<Params>(arr.dump()).has_value());
}

TEST(ParamsJson, ReaderErrorsNameTheField) {
  struct Case {
    const char* doc;
    const char* path;
    const char* message_part;
  };
  // The path is the key inside an object, the index in brackets inside an array, and empty when
  // the whole document has the wrong type. Numbers in quotes and 1 for a boolean are not
  // converted, and a repeated key is refused instead of the last one winning.
  const Case cases[] = {
      {R"({"min_1ph_w": "1380"})", "min_1ph_w", "invalid type"},
      {R"({"peak_enabled": 1})", "peak_enabled", "invalid type"},
      {R"({"mode": "eco"})", "mode", "unknown variant `eco`, expected one of `off`, `pv`, `fast`"},
      {R"({"fallback": "stop"})", "fallback", "unknown variant `stop`, expected one of `pause`, `min`, `full`"},
      {R"({"stop_delay_s": 10, "stop_delay_s": 20})", "stop_delay_s", "duplicate field `stop_delay_s`"},
      {R"(["pv", "90"])", "[1]", "invalid type"},
      {R"("pv")", "", "invalid type"},
  };
  for (const auto& c : cases) {
    const auto r = json::read<Params>(c.doc);
    // Must stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().path, c.path) << c.doc;
    EXPECT_THAT(r.error().message, testing::HasSubstr(c.message_part)) << c.doc;
  }
}

TEST(ParamsJson, WrittenInFieldOrderOrAlphabetically) {
  Params p;
  p.mode = qlm_mod_energy::Mode::pv;
  // JSON has no NaN; the writer puts null in its place, as the expected text below shows.
  p.grid_max_w = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::write(p),
            R"({"mode":"pv","battery_release_soc":90.0,"battery_release_hyst":5.0,"battery_rest_w":500.0,)"
            R"("max_current_a":0.0,"fast_current_a":16.0,"customer_fast":true,"customer_reserve":false,)"
            R"("phase_switching":true,"min_1ph_w":1380.0,"max_1ph_w":3680.0,"min_3ph_w":4140.0,)"
            R"("max_3ph_w":11000.0,"start_delay_s":120.0,"stop_delay_s":300.0,"switch_delay_s":180.0,)"
            R"("phase_dwell_s":600.0,"peak_enabled":true,"peak_limit_w":10000.0,"grid_max_w":null,)"
            R"("fallback":"min"})");
  const auto v = json::to_value(Params{});
  // The value form sorts its keys, so battery_release_hyst comes first, while the written text
  // starts with mode.
  EXPECT_EQ(v.begin().key(), "battery_release_hyst");
  // The round trip runs on the defaults and not on p, whose NaN compares unequal even to itself.
  EXPECT_EQ(json::read<Params>(json::write(Params{})).value(), Params{});
}

}  // namespace
