/*
 * Checks which planner settings pass validation and how they are read from and written to JSON.
 * The validation table applies one change to a default record and compares the first message
 * reported, so it also fixes the order of the checks. The JSON tests go from text to record and
 * back, then through the shorter array form. The last table feeds in text that must be refused and
 * checks where the error is located and what it mentions.
 */
#include "qlm_mod_energy/plan_params.hpp"

#include "qlm_core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace {

using qlm_mod_energy::plan::PlanParams;
using qlm_mod_energy::plan::PvField;
namespace json = qlm_core::json;

TEST(PlanParams, Validation) {
  // The table below starts from the defaults, so they must pass on their own. Otherwise the
  // nullopt cases would fail and a message could come from a field the case never touched.
  EXPECT_EQ(PlanParams{}.validate(), std::nullopt);
  struct Case {
    const char* what;
    std::function<void(PlanParams&)> change;
    // nullopt means the values must pass; otherwise the complete message is compared.
    std::optional<std::string> message;
  };
  // Ordered comparisons with NaN are false, so a check of the form "below low or above high" would
  // let it through. The case below expects the ordinary range message.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PvField plane{5, 30, -90};
  const Case cases[] = {
      {"power low end", [](PlanParams& p) { p.battery_max_w = 500; }, std::nullopt},
      {"power high end", [](PlanParams& p) { p.battery_max_w = 100000; }, std::nullopt},
      {"power below", [](PlanParams& p) { p.battery_max_w = 499.9; },
       "Lade-/Entladeleistung muss zwischen 0,5 und 100 kW liegen."},
      {"capacity 0", [](PlanParams& p) { p.capacity_wh = 0; }, std::nullopt},
      {"capacity above", [](PlanParams& p) { p.capacity_wh = 1000001; },
       "Kapazität muss zwischen 0 und 1000 kWh liegen."},
      {"feed-in -50", [](PlanParams& p) { p.feedin_ct = -50; }, std::nullopt},
      {"feed-in below", [](PlanParams& p) { p.feedin_ct = -50.5; },
       "Vergütung (fix) muss zwischen -50 und 100 ct/kWh liegen."},
      {"not a number", [nan](PlanParams& p) { p.buy_fixed_ct = nan; },
       "Arbeitspreis (brutto) muss zwischen 0 und 200 ct/kWh liegen."},
      {"surcharge before fixed price",
       [](PlanParams& p) {
         // Both values are above their limits (201 > 200, 101 > 100). The expected message names
         // the surcharge, so its check must run before that of the fixed price.
         p.buy_fixed_ct = 201;
         p.surcharge_ct = 101;
       },
       "Aufschlag (netto) muss zwischen 0 und 100 ct/kWh liegen."},
      {"zone first",
       [](PlanParams& p) {
         // The zone must be reported although the VAT rate was changed too. Its message repeats
         // the key as it was entered.
         p.vat_pct = 31;
         p.zone = "XX";
       },
       "Unbekannte Gebotszone XX."},
      {"zone any case", [](PlanParams& p) { p.zone = "de-lu"; }, std::nullopt},
      {"reserve full", [](PlanParams& p) { p.reserve_pct = 100; }, std::nullopt},
      {"reserve above", [](PlanParams& p) { p.reserve_pct = 100.5; }, "Reserve muss zwischen 0 und 100 % liegen."},
      {"efficiency", [](PlanParams& p) { p.efficiency_pct = 49; }, "Wirkungsgrad muss zwischen 50 und 100 % liegen."},
      {"tilt", [](PlanParams& p) { p.tilt = 91; }, "Neigung muss zwischen 0 und 90° liegen."},
      {"latitude", [](PlanParams& p) { p.lat = -90.5; }, "Breitengrad muss zwischen -90 und 90° liegen."},
      {"base load", [](PlanParams& p) { p.base_load_w = 50001; }, "Grundlast muss zwischen 0 und 50 kW liegen."},
      {"six planes", [plane](PlanParams& p) { p.pv_fields.assign(6, plane); }, std::nullopt},
      {"seven planes", [plane](PlanParams& p) { p.pv_fields.assign(7, plane); }, "Höchstens 6 Dachflächen."},
      {"main plane before the count",
       [plane](PlanParams& p) {
         // Seven planes exceed the limit of six and 1001 kWp exceeds 1000. The power message is
         // expected, so the main plane is checked before the length of the list.
         p.pv_fields.assign(7, plane);
         p.pv_kwp = 1001;
       },
       "PV-Leistung muss zwischen 0 und 1000 kWp liegen."},
      {"a plane of the list",
       [plane](PlanParams& p) {
         // Planes 0 and 2 stay valid, so the message can only come from the middle one. It does
         // not tell which plane of the list is wrong.
         p.pv_fields.assign(3, plane);
         p.pv_fields[1].azimuth = 181;
       },
       "Ausrichtung muss zwischen -180 und 180° liegen."},
  };
  for (const Case& c : cases) {
    PlanParams p;
    c.change(p);
    EXPECT_EQ(p.validate(), c.message) << c.what;
  }
}

TEST(PlanParams, JsonDefaultsRoundTripAndArrayForm) {
  const auto empty = json::read<PlanParams>("{}");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, PlanParams{});
  EXPECT_EQ(empty->place, "Wien, Österreich");

  PlanParams p;
  p.buy = qlm_mod_energy::prices::Buy::fixed;
  p.zone = "DE-LU";
  p.pv_fields = {{5, 30, -90}, {4.5, 15, 90}};
  p.forecast = qlm_mod_energy::forecast::ForecastSource::open_meteo;
  const std::string text = json::write(p);
  // The configuration file carries the keys in field order.
  EXPECT_EQ(text.rfind("{\"enabled\":true,\"buy\":\"fixed\",\"buy_fixed_ct\":30.0,\"price_source\":\"awattar\",", 0), 0u)
      << text;
  // Whole numbers keep a decimal place, 5 becomes 5.0. A field added after base_load_auto changes
  // this ending.
  EXPECT_TRUE(text.ends_with(",\"hold_for_fast\":true,\"pv_fields\":[{\"kwp\":5.0,\"tilt\":30.0,\"azimuth\":-90.0},"
                            "{\"kwp\":4.5,\"tilt\":15.0,\"azimuth\":90.0}],\"base_load_auto\":true}"))
      << text;
  const auto back = json::read<PlanParams>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, p);

  // Array elements fill the fields in their order: enabled, buy, buy_fixed_ct, price_source. The
  // fields after the fourth keep their defaults.
  const auto arr = json::read<PlanParams>(R"([false, "fixed", 25.5, "test"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  PlanParams want;
  want.enabled = false;
  want.buy = qlm_mod_energy::prices::Buy::fixed;
  want.buy_fixed_ct = 25.5;
  EXPECT_EQ(*arr, want);  // "test" reads as awattar

  // One list may mix both forms of a plane. The unknown key x is ignored.
  const auto fields = json::read<PlanParams>(R"({"pv_fields": [[1, 2, 3], {"kwp": 4, "tilt": 5, "azimuth": 6, "x": 0}]})");
  ASSERT_TRUE(fields) << fields.error().to_string();
  EXPECT_EQ(fields->pv_fields, (std::vector<PvField>{{1, 2, 3}, {4, 5, 6}}));
}

TEST(PlanParams, JsonErrors) {
  struct Case {
    const char* text;
    // Place of the bad value, with the index inside a list; empty for the document itself. A
    // missing field is reported at the object that lacks it, a duplicate at the key.
    const char* path;
    const char* part;
  };
  // Planes are stricter than the record around them: a missing tilt or a two-element array is an
  // error, while PlanParams fills gaps with defaults. Choice words need their exact case, so
  // "Spot" fails, although validation accepts the zone "de-lu".
  const Case cases[] = {
      {R"({"pv_fields": [{"kwp": 5, "azimuth": 0}]})", "pv_fields[0]", "missing field `tilt`"},
      {R"({"pv_fields": [[5, 30]]})", "pv_fields[0]", "struct PvField with 3 elements"},
      {R"({"pv_fields": [5]})", "pv_fields[0]", "struct PvField"},
      {R"(5)", "", "struct PlanParams"},
      {R"({"lat": 1, "lat": 2})", "lat", "duplicate field `lat`"},
      {R"({"enabled": 1})", "enabled", "boolean"},
      {R"({"wear_ct": "1"})", "wear_ct", "f64"},
      {R"({"zone": 5})", "zone", "string"},
      {R"({"buy": "Spot"})", "buy", "`fixed`"},
      {R"({"forecast": "sun"})", "forecast", "`clear_sky`"},
  };
  for (const Case& c : cases) {
    const auto r = json::read<PlanParams>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_NE(r.error().to_string().find(c.part), std::string::npos) << c.text << ": " << r.error().to_string();
  }
}

}  // namespace
