// One energy setting at a time (reserve, fast charging, the KNX inputs), the return from fast
// charging, the box's setting datapoints and the extra PV plant.
#include "energy/inputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "energy/tick.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_knx/dpt.hpp"

namespace {

using qlm_box::energy::ExtraPv;
using qlm_mod_energy::Mode;


// Runs the setting functions on an app with an inverter "wr" and a wallbox "wb" and checks what
// they leave behind: the config in memory, config.json, the registry and the decision log. Device
// readings are put into the registry by hand.
class EnergyInputsTest : public ClockedAppTest {
 public:
  // Both devices exist in either case; without wallbox only its selection in the energy section is
  // missing, and that alone makes the KNX input answer "Keine Wallbox eingerichtet."
  std::shared_ptr<qlm_box::App> site(Mode mode, bool wallbox = true) {
    qlm_box::Config cfg;
    cfg.devices = {device("wr", "fronius-gen24", "127.0.0.1"), device("wb", "mennekes-amtron-4you", "127.0.0.2")};
    cfg.energy.inverter = "wr";
    if (wallbox) cfg.energy.wallbox = "wb";
    cfg.energy.params.mode = mode;
    return make_app(std::move(cfg));
  }

  static Mode mode(qlm_box::App& app) { return app.config.lock()->energy.params.mode; }
  static std::string result(const std::expected<std::string, std::string>& r) { return r ? *r : "! " + r.error(); }
  static std::string result(const std::expected<void, std::string>& r) { return r ? "" : "! " + r.error(); }

};

TEST_F(EnergyInputsTest, KnxInputsWithTheirTexts) {
  struct Case {
    std::string id;
    double value;
    std::string result;
    Mode mode_after;
    double max_current_after;
  };
  // The rounded value decides: mode 2.4 counts as 2 and -0.4 as 0, while 2.6 becomes 3 and is
  // refused. Currents are held to 6–32 A after rounding, so 5.6 passes as 6, and 0 lifts the
  // limit. The mode's refusal quotes the raw value, the current's the rounded one.
  const Case cases[] = {
      {"quillmere.wallbox_mode", 2.4, "Betriebsart Wallbox: Sofort", Mode::fast, 0},
      {"quillmere.wallbox_mode", 2.6, "! Betriebsart 2.6 unbekannt (0, 1 oder 2)", Mode::pv, 0},
      {"quillmere.wallbox_mode", -0.4, "Betriebsart Wallbox: Aus", Mode::off, 0},
      {"quillmere.wallbox_max_current", 0, "Höchster Ladestrom: ohne Begrenzung", Mode::pv, 0},
      {"quillmere.wallbox_max_current", 5.4, "! Ladestrom 5 A außerhalb 6–32 A", Mode::pv, 0},
      {"quillmere.wallbox_max_current", 5.6, "Höchster Ladestrom: 6 A", Mode::pv, 6},
      {"quillmere.wallbox_max_current", 32.5, "! Ladestrom 33 A außerhalb 6–32 A", Mode::pv, 0},
      {"quillmere.wallbox_fast", 0.5, "Sofortladen ein", Mode::fast, 0},
      {"quillmere.wallbox_fast", 0.49, "Sofortladen aus", Mode::pv, 0},
      {"quillmere.battery_reserve", 20.5, "Speicher-Reserve: 21 %", Mode::pv, 0},
      {"quillmere.price_buy", 1, "! Dieser Wert lässt sich nicht vom KNX aus setzen.", Mode::pv, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.value));
    // The cases share one directory, so the file of the case before has to go; its presence
    // afterwards then tells whether this case saved.
    std::filesystem::remove(dir / "config.json");
    auto app = site(Mode::pv);
    const auto logged = decision_rows(*app).size();
    EXPECT_EQ(result(qlm_box::energy::knx_input(*app, c.id, "1.1.7", c.value)), c.result);
    EXPECT_EQ(mode(*app), c.mode_after);
    EXPECT_EQ(app->config.lock()->energy.params.max_current_a, c.max_current_after);
    const bool done = c.result.front() != '!';
    // A change is saved, republished and logged; a refusal changes nothing.
    EXPECT_EQ(std::filesystem::exists(dir / "config.json"), done);
    EXPECT_EQ(app->registry.get("quillmere.wallbox_mode").has_value(), done);
    EXPECT_EQ(decision_rows(*app).size(), logged + (done ? 1 : 0));
  }
  auto app = site(Mode::pv);
  ASSERT_EQ(result(qlm_box::energy::knx_input(*app, "quillmere.wallbox_mode", "1.1.7", 0)), "Betriebsart Wallbox: Aus");
  EXPECT_EQ(decision_rows(*app).back(), "knx | Betriebsart Wallbox: Aus | Vom KNX gesetzt (Gerät 1.1.7).");
  EXPECT_EQ(result(qlm_box::energy::knx_input(*site(Mode::pv, false), "quillmere.wallbox_fast", "1.1.7", 1)),
            "! Keine Wallbox eingerichtet.");
}

TEST_F(EnergyInputsTest, ReserveWithinTheOneRange) {
  auto app = site(Mode::pv);
  // The range is checked before rounding here: 100.2 would round to 100 and is refused, 99.5
  // passes and is stored as 100.
  EXPECT_EQ(result(qlm_box::energy::set_reserve(*app, "der Kundenansicht", 100.2)), "! Reserve zwischen 0 und 100 %.");
  EXPECT_EQ(result(qlm_box::energy::set_reserve(*app, "der Kundenansicht", 99.5)), "Speicher-Reserve: 100 %");
  EXPECT_EQ(app->config.lock()->energy.plan.reserve_pct, 100);
  // The stored reserve is a valid setting: the whole section still passes its checks.
  EXPECT_EQ(app->config.lock()->energy.plan.validate(), std::nullopt);
  EXPECT_EQ(app->registry.number("quillmere.battery_reserve"), 100);
  EXPECT_EQ(decision_rows(*app), std::vector<std::string>{"energy | Speicher-Reserve: 100 % | Gesetzt aus der Kundenansicht."});
}

TEST_F(EnergyInputsTest, FastChargingRemembersPvAndAFailedSaveChangesNothing) {
  // Off is not remembered as the mode to return to: fast charging started from it ends in pv. The
  // pending return is kept in FAST_RETURN, outside the app object, and is dropped when fast
  // charging is switched off.
  auto app = site(Mode::off);
  EXPECT_EQ(result(qlm_box::energy::set_fast(*app, true, "der Kundenansicht")), "");
  EXPECT_EQ(mode(*app), Mode::fast);
  EXPECT_EQ(qlm_box::energy::FAST_RETURN.copy()->mode, Mode::pv);
  EXPECT_EQ(result(qlm_box::energy::set_fast(*app, false, "der Kundenansicht")), "");
  EXPECT_EQ(mode(*app), Mode::pv);
  EXPECT_FALSE(qlm_box::energy::FAST_RETURN.copy());
  EXPECT_EQ(decision_rows(*app), (std::vector<std::string>{
                            "energy | Sofortladen eingeschaltet | Von der Kundenansicht. Nach dem Abstecken des Autos "
                            "gilt wieder die vorige Betriebsart.",
                            "energy | Sofortladen ausgeschaltet | Von der Kundenansicht. "}));

  // A directory at the path of the temporary file makes the save fail. Mode, pending return and
  // reserve must then be as before, otherwise the box would run on settings that a restart loses.
  std::filesystem::create_directory(dir / "config.json.tmp");
  EXPECT_NE(result(qlm_box::energy::set_fast(*app, true, "der Kundenansicht")), "");
  EXPECT_EQ(mode(*app), Mode::pv);
  EXPECT_FALSE(qlm_box::energy::FAST_RETURN.copy());
  EXPECT_NE(result(qlm_box::energy::set_reserve(*app, "der Kundenansicht", 50)).front(), 'S');
  EXPECT_EQ(app->config.lock()->energy.plan.reserve_pct, 10);
}

TEST_F(EnergyInputsTest, FastChargingEndsAMinuteAfterTheCarIsGone) {
  auto app = site(Mode::pv);
  ASSERT_EQ(result(qlm_box::energy::set_fast(*app, true, "der Kundenansicht")), "");
  struct Step {
    std::int64_t at_ms;
    std::optional<double> vehicle;  // fresh "wb.vehicle_state"
    Mode mode;
  };
  // State 1 means no car. The minute counts from the start of the latest unbroken stretch, here 0,
  // then 35000, then 65000: at 124999 it has run 59999 ms, at 125000 the full 60000. Had the
  // missing reading not broken the count, the stretch from 35000 would have ended charging by
  // 124999.
  const Step steps[] = {
      {0, 1, Mode::fast},         // gone since now
      {30000, 2, Mode::fast},     // plugged in again: the minute starts anew
      {35000, 1, Mode::fast},
      {60000, std::nullopt, Mode::fast},  // no reading: anew
      {65000, 1, Mode::fast},
      {124999, 1, Mode::fast},    // 59999 ms: not yet
      {125000, 1, Mode::pv},      // more than 59999 ms
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    qlm_core::set_fake_now_ms(kT0 + s.at_ms);
    // The old reading is removed first, so a step without a value has none at all. The new one is
    // set after the clock has moved and is therefore fresh.
    app->registry.remove_prefix("wb.vehicle_state");
    if (s.vehicle) app->registry.set("wb.vehicle_state", "", "", "test", *s.vehicle);
    qlm_box::energy::fast_return_watch(*app);
    EXPECT_EQ(mode(*app), s.mode);
  }
  EXPECT_EQ(decision_rows(*app).back(),
            "energy | Sofortladen beendet | Das Auto wurde abgesteckt; es gilt wieder die vorige Betriebsart.");
}

TEST_F(EnergyInputsTest, AModeChangeForgetsThePendingReturn) {
  auto app = site(Mode::pv);
  ASSERT_EQ(result(qlm_box::energy::set_fast(*app, true, "der Integratoransicht")), "");
  // Changes the mode without set_fast. The watch then finds a return pending although the mode is
  // no longer fast, and drops it; left in place it could act on a later fast charging.
  app->config.lock()->energy.params.mode = Mode::pv;
  qlm_box::energy::fast_return_watch(*app);
  EXPECT_FALSE(qlm_box::energy::FAST_RETURN.copy());
}

TEST_F(EnergyInputsTest, SettingDatapoints) {
  auto app = site(Mode::fast);
  app->config.lock()->energy.params.max_current_a = 16;
  qlm_box::energy::publish_virtual(*app);
  const auto mode = app->registry.get("quillmere.wallbox_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->value, 2);
  EXPECT_EQ(mode->label, "Sofort");
  EXPECT_EQ(mode->source, "Quillmere Energy");
  EXPECT_EQ(app->registry.number("quillmere.wallbox_fast"), 1);
  EXPECT_EQ(app->registry.number("quillmere.wallbox_max_current"), 16);
  EXPECT_EQ(app->registry.get("quillmere.wallbox_max_current")->unit, "A");
  EXPECT_EQ(app->registry.number("quillmere.battery_reserve"), 10);
}

TEST_F(EnergyInputsTest, ExtraPvFromADatapointAndTheTotals) {
  struct Case {
    std::string unit;
    double value;
    bool fresh;
    double extra;  // "quillmere.extra_pv_power", and what the totals add
  };
  // The unit is matched without regard to case, kW is multiplied by 1000, the sign is dropped and
  // the result rounded to whole watts: -1.234 kW gives 1234, 512.5 W gives 513.
  const Case cases[] = {{"kW", -1.234, true, 1234}, {"W", 512.5, true, 513}, {"KW", 2, true, 2000}, {"W", 800, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit + " " + std::to_string(c.value));
    auto app = site(Mode::pv);
    app->config.lock()->energy.extra_pv = ExtraPv{"  Carport ", "zaehler.p", "", ""};
    if (c.fresh) {
      app->registry.set("zaehler.p", "P", c.unit, "test", c.value);
    } else {
      // An entry in error, not a missing one: the extra value is then not published and the totals
      // are those of the inverter alone.
      app->registry.set_error("zaehler.p", "P", c.unit, "test", "Zeitüberschreitung");
    }
    app->registry.set("wr.pv_power", "", "W", "test", 5000.4);
    app->registry.set("wr.house_power", "", "W", "test", 700);
    qlm_box::energy::publish_extra_pv(*app);
    const auto extra = app->registry.get("quillmere.extra_pv_power");
    EXPECT_EQ(extra.has_value(), c.fresh);
    if (extra) {
      EXPECT_EQ(extra->value, c.extra);
      EXPECT_EQ(extra->name, "Carport");
    }
    // Both totals rise by the same amount: with 1234 W extra, 5000.4 becomes round(6234.4) = 6234
    // and the house's 700 becomes 1934.
    EXPECT_EQ(app->registry.number("quillmere.pv_power"), std::round(5000.4 + c.extra));
    EXPECT_EQ(app->registry.number("quillmere.house_power"), 700 + c.extra);

    // Taken out of the settings: the three values go.
    app->config.lock()->energy.extra_pv.reset();
    qlm_box::energy::publish_extra_pv(*app);
    EXPECT_TRUE(app->registry.with_prefix("quillmere.").empty());
  }
}

// A group telegram on `ga` carrying `value` as the type `dpt` (main, sub).
qlm_knx::knxip::Telegram telegram(qlm_knx::knxip::Apci::Kind kind, qlm_knx::dpt::Dpt dpt, double value) {
  // A read request has no value to carry. For the other kinds the result of encode() is used
  // directly, so dpt and value must be a pair that it accepts.
  qlm_knx::knxip::Telegram t;
  t.group = true;
  t.apci = qlm_knx::knxip::Apci{kind, 0};
  if (kind != qlm_knx::knxip::Apci::Kind::Read) t.data = qlm_knx::dpt::encode(dpt, value)->bytes;
  return t;
}

TEST_F(EnergyInputsTest, ExtraPvTelegrams) {
  using Kind = qlm_knx::knxip::Apci::Kind;
  struct Case {
    std::string what;
    std::string ga_setting, dpt_setting, ga;
    Kind kind;
    qlm_knx::dpt::Dpt dpt;
    double value;
    std::optional<double> extra;
  };
  // The configured address is trimmed before the comparison, and the configured type sets the
  // scale: 9.024 is kW, so 2.5 becomes 2500; 14.056 is W, so -512.5 becomes 513. A read carries no
  // value and publishes nothing.
  const Case cases[] = {
      {"kW as a write", "1/2/3", "9.024", "1/2/3", Kind::Write, {9, 24}, 2.5, 2500},
      {"W as a response", " 1/2/3 ", "14.056", "1/2/3", Kind::Response, {14, 56}, -512.5, 513},
      {"a read", "1/2/3", "9.024", "1/2/3", Kind::Read, {9, 24}, 0, std::nullopt},
      {"another group address", "1/2/3", "9.024", "1/2/4", Kind::Write, {9, 24}, 2.5, std::nullopt},
      {"a leading zero in the settings", "01/2/3", "9.024", "1/2/3", Kind::Write, {9, 24}, 2.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = site(Mode::pv);
    app->config.lock()->energy.extra_pv = ExtraPv{"", "knx", c.ga_setting, c.dpt_setting};
    qlm_box::energy::extra_pv_telegram(*app, c.ga, telegram(c.kind, c.dpt, c.value));
    const auto extra = app->registry.get("quillmere.extra_pv_power");
    ASSERT_EQ(extra.has_value(), c.extra.has_value());
    if (!extra) continue;
    EXPECT_EQ(extra->value, *c.extra);
    EXPECT_EQ(extra->source, "KNX");
    EXPECT_EQ(extra->name, "Zusätzliche PV-Anlage");
  }
}

TEST_F(EnergyInputsTest, ExtraPvFromKnxFallsToZeroAfterHalfAnHour) {
  auto app = site(Mode::pv);
  app->config.lock()->energy.extra_pv = ExtraPv{"", "knx", "1/2/3", "9.024"};
  // Stands for a telegram received at the start; publish_extra_pv takes the value from the
  // registry, where nothing refreshes it in this test.
  app->registry.set("quillmere.extra_pv_power", "Zusätzliche PV-Anlage", "W", "KNX", 2500);
  app->registry.set("wr.pv_power", "", "W", "test", 4000);
  qlm_box::energy::publish_extra_pv(*app);
  EXPECT_EQ(app->registry.number("quillmere.pv_power"), 6500);
  qlm_core::set_fake_now_ms(kT0 + 31 * 60'000);
  // The inverter's reading is set anew, so that the KNX value alone is too old after 31 minutes.
  // It no longer counts in the total, 4000 instead of 6500, but stays in the registry with its
  // 2500.
  app->registry.set("wr.pv_power", "", "W", "test", 4000);
  qlm_box::energy::publish_extra_pv(*app);
  EXPECT_EQ(app->registry.number("quillmere.pv_power"), 4000);
  EXPECT_EQ(app->registry.get("quillmere.extra_pv_power")->value, 2500);
}

}  // namespace
