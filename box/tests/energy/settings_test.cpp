// The `energy` section changed as a whole: the checks in their order with their texts, the
// saved file, the logged mode change, a failed save.
#include "energy/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"

namespace {

using qlm_box::energy::EnergyConfig;
using qlm_box::energy::ExtraPv;
using qlm_mod_energy::Mode;

// Hands whole energy sections to set_config, which checks, saves and applies a section as one. The
// tests compare the error text, the config in memory, the saved file and the decision log. AppTest
// without the movable clock is enough, as no expected value here depends on the time.
class EnergySettingsTest : public AppTest {
 public:
  // An inverter "wr", a wallbox "wb" and a device "alt" whose template is not loaded.
  std::shared_ptr<qlm_box::App> site() {
    qlm_box::Config cfg;
    cfg.devices = {device("wr", "fronius-gen24", "127.0.0.1"), device("wb", "mennekes-amtron-4you", "127.0.0.2"),
                   device("alt", "gibt-es-nicht", "127.0.0.3")};
    return make_app(std::move(cfg));
  }


  static std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }
};

// The name stays blank, which is allowed, so a refusal can only concern the address or the type.
ExtraPv knx_pv(std::string ga, std::string dpt) { return {"", "knx", std::move(ga), std::move(dpt)}; }

TEST_F(EnergySettingsTest, EachCheckWithItsFirstFailure) {
  const std::string share_note =
      " Grenze: Lade-/Entladeleistung des Speichers minus kleinste Ladeleistung des Autos (Einphasig von).";
  // "Ä" takes two bytes in UTF-8: the string has 40 characters but 41 bytes, so the 40-character
  // case passes only if characters are counted.
  const std::string umlauts40 = "Ä" + std::string(39, 'a');
  struct Case {
    std::string what;
    std::function<void(EnergyConfig&)> change;
    std::string error;  // empty: accepted
  };
  // The limit of the battery share is battery_max_w less the car's smallest charging power, 1380 W
  // with the defaults: 5000 - 1380 = 3620 is accepted, 3621 refused. With 1000 W the difference
  // would be negative, so the limit is 0 and 1 W is already too much.
  const Case cases[] = {
      {"defaults", [](EnergyConfig&) {}, ""},
      {"controller first",
       [](EnergyConfig& e) {
         // Two faults at once: 5 is below the 10 % minimum and 101 above the reserve's maximum.
         // The message about params wins, so these are checked before the plan.
         e.params.battery_release_soc = 5;
         e.plan.reserve_pct = 101;
       },
       "Auto lädt ab muss zwischen 10 und 100 % liegen."},
      {"plan", [](EnergyConfig& e) { e.plan.reserve_pct = 101; }, "Reserve muss zwischen 0 und 100 % liegen."},
      {"full reserve", [](EnergyConfig& e) { e.plan.reserve_pct = 100; }, ""},
      {"battery share at its limit",
       [](EnergyConfig& e) {
         e.plan.battery_max_w = 5000;
         e.params.battery_rest_w = 3620;
       },
       ""},
      {"battery share above",
       [](EnergyConfig& e) {
         e.plan.battery_max_w = 5000;
         e.params.battery_rest_w = 3621;
       },
       "Speicher lädt beim Autoladen weiter mit muss zwischen 0 und 3,62 kW liegen." + share_note},
      {"battery weaker than the car",
       [](EnergyConfig& e) {
         e.plan.battery_max_w = 1000;
         e.params.battery_rest_w = 1;
       },
       "Speicher lädt beim Autoladen weiter mit muss zwischen 0 und 0 kW liegen." + share_note},
      {"minimum 50", [](EnergyConfig& e) { e.soc_min_pct = 50; }, ""},
      {"minimum 50.5", [](EnergyConfig& e) { e.soc_min_pct = 50.5; }, "Mindeststand muss zwischen 0 und 50 % liegen."},
      {"view", [](EnergyConfig& e) { e.soc_view = "Real"; }, "Anzeige des Ladestands: usable oder real."},
      {"view usable", [](EnergyConfig& e) { e.soc_view = "usable"; }, ""},
      {"name of 40 characters", [&](EnergyConfig& e) { e.extra_pv = ExtraPv{umlauts40, "knx", "1/2/3", "9.024"}; }, ""},
      {"name of 41 characters",
       [&](EnergyConfig& e) { e.extra_pv = ExtraPv{umlauts40 + "b", "knx", "1/2/3", "9.024"}; },
       "Name der zusätzlichen PV-Anlage: höchstens 40 Zeichen."},
      {"group address trimmed", [](EnergyConfig& e) { e.extra_pv = knx_pv(" 01/2/3 ", "14.056"); }, ""},
      {"group address of two levels", [](EnergyConfig& e) { e.extra_pv = knx_pv("1/2", "14.056"); },
       "Zusätzliche PV-Anlage: Gruppenadresse im Format 1/2/3 angeben."},
      {"main group 32", [](EnergyConfig& e) { e.extra_pv = knx_pv("32/0/0", "14.056"); },
       "Zusätzliche PV-Anlage: Gruppenadresse im Format 1/2/3 angeben."},
      {"middle group 8", [](EnergyConfig& e) { e.extra_pv = knx_pv("1/8/0", "14.056"); },
       "Zusätzliche PV-Anlage: Gruppenadresse im Format 1/2/3 angeben."},
      {"sub group 256", [](EnergyConfig& e) { e.extra_pv = knx_pv("1/2/256", "14.056"); },
       "Zusätzliche PV-Anlage: Gruppenadresse im Format 1/2/3 angeben."},
      {"type with a blank", [](EnergyConfig& e) { e.extra_pv = knx_pv("1/2/3", " 14.056"); },
       "Zusätzliche PV-Anlage: Datenpunkttyp 14.056 (W) oder 9.024 (kW)."},
      {"type in another form", [](EnergyConfig& e) { e.extra_pv = knx_pv("1/2/3", "DPST-14-56"); },
       "Zusätzliche PV-Anlage: Datenpunkttyp 14.056 (W) oder 9.024 (kW)."},
      {"a datapoint that exists", [](EnergyConfig& e) { e.extra_pv = ExtraPv{"", "wr.pv_power", "", ""}; }, ""},
      {"upper-case KNX is a datapoint id", [](EnergyConfig& e) { e.extra_pv = ExtraPv{"", "KNX", "1/2/3", "9.024"}; },
       "Zusätzliche PV-Anlage: diesen Datenpunkt gibt es nicht."},
      {"inverter", [](EnergyConfig& e) { e.inverter = "wr"; }, ""},
      {"an inverter that is a wallbox", [](EnergyConfig& e) { e.inverter = "wb"; },
       "MENNEKES AMTRON 4You ist kein Wechselrichter"},
      {"a wallbox that is an inverter", [](EnergyConfig& e) { e.wallbox = "wr"; },
       "Fronius Symo GEN24 ist keine Wallbox"},
      {"unknown device", [](EnergyConfig& e) { e.wallbox = "nix"; }, "Gerät nix nicht gefunden"},
      {"unknown template", [](EnergyConfig& e) { e.inverter = "alt"; }, "Vorlage fehlt"},
      {"inverter before wallbox",
       [](EnergyConfig& e) {
         // Both choices are wrong; the message names the inverter's, which is therefore looked up
         // first.
         e.inverter = "nix";
         e.wallbox = "wr";
       },
       "Gerät nix nicht gefunden"},
  };
  // Each case starts from a new site and a default section, so a change made by one case cannot
  // hide or cause a failure in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = site();
    // The registry entry exists in whatever quality.
    app->registry.set_error("wr.pv_power", "PV-Leistung", "W", "Modbus", "Zeitüberschreitung");
    const auto before = app->config.copy();
    EnergyConfig e;
    c.change(e);
    EXPECT_EQ(error_of(qlm_box::energy::set_config(*app, e)), c.error);
    // An accepted section is stored exactly as given, the blanks around " 01/2/3 " included, so
    // whoever reads the address has to trim it. A refused one changes nothing, not even the fields
    // that were valid.
    EXPECT_EQ(app->config.copy().energy, c.error.empty() ? e : before.energy);
  }
}

TEST_F(EnergySettingsTest, ModeChangeIsLoggedAndTheFileKeepsTheKeyOrder) {
  auto app = site();
  // Cleared first, so that the true below can only come from set_config.
  app->plan.lock()->rebuild = false;
  EnergyConfig e;
  e.wallbox = "wb";
  e.params.mode = Mode::fast;
  ASSERT_EQ(error_of(qlm_box::energy::set_config(*app, e)), "");
  EXPECT_TRUE(app->plan.lock()->rebuild);
  // The second change leaves the mode alone: the log must still hold just the one row for the
  // switch to fast.
  e.soc_min_pct = 20;
  ASSERT_EQ(error_of(qlm_box::energy::set_config(*app, e)), "");
  EXPECT_EQ(decision_rows(*app), std::vector<std::string>{"energy | Lademodus: Sofortladen | In der Oberfläche eingestellt"});

  const std::string file = qlm_test::read_text(dir / "config.json");
  const auto energy = file.find("\"energy\": {");
  ASSERT_NE(energy, std::string::npos);
  std::size_t at = energy;
  // Each search starts where the key before was found, so the loop passes only if the keys stand
  // in this order. Starting at "energy" keeps equal names further up in the file out of it.
  for (const char* key : {"\"inverter\": null", "\"wallbox\": \"wb\"", "\"params\": {", "\"plan\": {",
                          "\"soc_min_pct\": 20.0", "\"soc_view\": \"real\"", "\"extra_pv\": null"}) {
    const auto next = file.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
}

TEST_F(EnergySettingsTest, AFailedSaveChangesNothing) {
  auto app = site();
  app->plan.lock()->rebuild = false;
  // A directory at the temporary file's path blocks the save. Config, rebuild flag and decision
  // log must then stay as they were, as none of them may show a change that was not saved.
  std::filesystem::create_directory(dir / "config.json.tmp");
  EnergyConfig e;
  e.params.mode = Mode::pv;
  const std::string error = error_of(qlm_box::energy::set_config(*app, e));
  EXPECT_EQ(error.rfind("Konfiguration nicht gespeichert: ", 0), 0u) << error;
  EXPECT_EQ(app->config.copy().energy, EnergyConfig{});
  EXPECT_FALSE(app->plan.lock()->rebuild);
  EXPECT_TRUE(decision_rows(*app).empty());
}

TEST_F(EnergySettingsTest, FindGivesTheDeviceWithItsLoadedTemplate) {
  auto app = site();
  // A result needs both the device and its loaded template: "alt" is configured but yields
  // nothing. Ids are compared with their case, so "WB" is not found.
  const auto wb = qlm_box::energy::find(*app, "wb");
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->device.host, "127.0.0.2");
  EXPECT_EQ(wb->tmpl->id, "mennekes-amtron-4you");
  EXPECT_FALSE(qlm_box::energy::find(*app, "alt"));
  EXPECT_FALSE(qlm_box::energy::find(*app, "WB"));
}

}  // namespace
