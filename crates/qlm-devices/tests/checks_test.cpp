/*
 * Tests how a template's checks turn into a state, a text and a guide for the user. Most tests are
 * tables of cases: run() builds a template with a single check from YAML, lets the case fill a new
 * Registry and DeviceState, calls checks() and compares the one result. Connection checks draw on
 * DeviceState, value checks on registry entries under the device id, and release checks on the
 * device's allow_control flag. The last tests use a built-in template with nothing polled yet and
 * a template without checks.
 */
#include "qlm_devices/checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qlm_core/clock.hpp"
#include "qlm_devices/builtin_templates.hpp"

using qlm_core::Registry;
using qlm_devices::CheckState;
using qlm_devices::DeviceConfig;
using qlm_devices::DeviceState;
using qlm_devices::Template;

namespace {

// The id "wr" is the prefix under which the cases store their registry entries, so changing it
// here alone would make each value look unread.
DeviceConfig device(bool allow_control) {
  DeviceConfig d;
  d.id = "wr";
  d.template_id = "t";
  d.host = "127.0.105.1";
  d.allow_control = allow_control;
  return d;
}

// Appends the given YAML to a minimal template with one HTTP connection named "web". Its datapoint
// list is empty, so the checks may name datapoints the template doesn't define.
Template with_checks(const std::string& checks) {
  auto t = qlm_devices::read_template(
      "id: t\nname: T\nmanufacturer: M\ncategory: inverter\nconnections: {web: {type: http, port: 80}}\n"
      "datapoints: []\n" +
      checks);
  // The streamed part is evaluated only when the expectation fails, so error() isn't called on a
  // successful result.
  EXPECT_TRUE(t.has_value()) << t.error();
  // Falls back to an empty template because EXPECT doesn't stop the test; dereferencing a failed
  // result would be undefined. run() then stops at its size assertion.
  return t ? *t : Template{};
}

void value(Registry& reg, const std::string& id, double v, const std::string& name = "Wert") {
  reg.set("wr." + id, name, "", "T @ 127.0.105.1 (Modbus)", v);
}

// An entry whose last reading is older than the staleness limit.
void stale(Registry& reg, const std::string& id, const std::string& name) {
  // Writes the entry at a fake time of 1,000,000 ms and moves on by 31,000 ms, just past the
  // 30,000 ms limit. The fake clock is shared state and has to be cleared afterwards, or later
  // cases would run on it too.
  qlm_core::set_fake_now_ms(1'000'000);
  value(reg, id, 5, name);
  qlm_core::advance_fake_now_ms(31'000);
  reg.mark_stale(30'000);
  qlm_core::clear_fake_now_ms();
}

struct Case {
  std::string what;
  std::string test;  // the check's test, YAML flow
  // Prepares registry and state before the check runs; may be empty when nothing has been polled.
  std::function<void(Registry&, DeviceState&)> given;
  bool allow_control;
  CheckState state;
  std::string text;
};

// extra_keys lands inside the check's flow mapping, right after the guide, so it must begin with a
// comma.
void run(const std::vector<Case>& cases, const std::string& extra_keys = "") {
  for (const auto& c : cases) {
    const Template t = with_checks("checks:\n  - {id: step, label: Schritt, ok_text: Alles gut., test: " + c.test +
                                   ", guide: [Erst dies., Dann das.]" + extra_keys + "}\n");
    // New for each case, so no value carries over from the one before.
    Registry reg;
    DeviceState state;
    if (c.given) c.given(reg, state);
    const auto results = qlm_devices::checks(device(c.allow_control), t, state, reg);
    // A failure here returns from run(), skipping the remaining cases of this table but not the
    // calling test.
    ASSERT_EQ(results.size(), 1u) << c.what;
    const auto& r = results[0];
    EXPECT_EQ(r.id, "step");
    EXPECT_EQ(r.label, "Schritt");
    EXPECT_EQ(r.state, c.state) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    const std::vector<std::string> guide{"Erst dies.", "Dann das."};
    // The guide is handed out only while something is left to do: an ok result has none, while
    // pending, warn and fail carry all steps.
    EXPECT_EQ(r.guide, c.state == CheckState::ok ? std::vector<std::string>{} : guide) << c.what;
  }
}

// Converts to an empty std::function, which run() tests for before calling.
constexpr auto kNone = nullptr;

}  // namespace

TEST(Checks, ConnectionDatapointsAndEquality) {
  const std::string conn = "{kind: conn_ok, conn: web}";
  const std::string dps = "{kind: datapoints_ok, datapoints: [battery_soc, soc]}";
  const std::string eq = "{kind: datapoint_equals, datapoint: grid_charge, value: 1, warn_text: Netzladen gesperrt.}";
  // The status map has three outcomes: no entry for the connection is pending, an entry holding
  // nullopt is ok, and an entry with text is a failure that shows this text. A stale value fails
  // datapoints_ok but leaves datapoint_equals pending. Equality allows a small tolerance:
  // 1.0000000001 is off by 1e-10 and still counts as 1.
  run({
      {"never polled", conn, kNone, false, CheckState::pending, "Noch nicht abgefragt"},
      {"connection the template lacks", "{kind: conn_ok, conn: nope}",
       [](Registry&, DeviceState& s) { s.status["web"] = std::nullopt; }, false, CheckState::pending,
       "Noch nicht abgefragt"},
      {"answered", conn, [](Registry&, DeviceState& s) { s.status["web"] = std::nullopt; }, false, CheckState::ok,
       "Alles gut."},
      {"failed", conn, [](Registry&, DeviceState& s) { s.status["web"] = "HTTP-Fehler 503"; }, false,
       CheckState::fail, "HTTP-Fehler 503"},
      {"empty list", "{kind: datapoints_ok, datapoints: []}", kNone, false, CheckState::ok, "Alles gut."},
      {"one never read, one failed", dps,
       [](Registry& r, DeviceState&) {
         // A datapoint never read has no registry entry and so no name, hence its bare id in the
         // text; the failed one appears under its stored name.
         r.set_error("wr.soc", "Ladestand", "%", "T @ 127.0.105.1 (HTTP)", "Keine Verbindung (HTTP)");
       },
       false, CheckState::fail, "battery_soc: noch nicht gelesen · Ladestand: Keine Verbindung (HTTP)"},
      {"one stale, one null but ok", dps,
       [](Registry& r, DeviceState&) {
         stale(r, "battery_soc", "Speicher-Ladestand");
         // Set after stale() has done its marking, so this entry stays fresh. A null value without
         // an error counts as read, and only the stale datapoint is reported.
         r.set("wr.soc", "Ladestand", "%", "x", nullptr);
       },
       false, CheckState::fail, "Speicher-Ladestand: veraltet"},
      {"equal within 1e-9", eq, [](Registry& r, DeviceState&) { value(r, "grid_charge", 1.0000000001); }, false,
       CheckState::ok, "Alles gut."},
      {"differs", eq, [](Registry& r, DeviceState&) { value(r, "grid_charge", 2); }, false, CheckState::warn,
       "Netzladen gesperrt."},
      {"stale", eq, [](Registry& r, DeviceState&) { stale(r, "grid_charge", "Netzladen"); }, false,
       CheckState::pending, "Wert noch nicht verfügbar"},
      {"never read", eq, kNone, false, CheckState::pending, "Wert noch nicht verfügbar"},
      {"not yet", "{kind: not_yet}", kNone, true, CheckState::pending, ""},
      {"released", "{kind: control_allowed}", kNone, true, CheckState::ok, "Alles gut."},
      {"not released", "{kind: control_allowed}", kNone, false, CheckState::warn,
       "Nicht freigegeben: Die Box liest nur und gibt nichts vor."},
  });
  // Needs its own call because extra_keys applies to each case of a table. Without pending_text
  // the same check gives an empty text.
  run({{"not yet with its text", "{kind: not_yet}", kNone, false, CheckState::pending, "Kommt mit dem Update."}},
      ", pending_text: Kommt mit dem Update.");
}

TEST(Checks, StorageLimits) {
  const std::string test =
      "{kind: storage_free, mode: mode, charge_rate: cha, discharge_rate: dis, warn_text: Fremde Steuerung.}";
  // Builds the setup step for one case. The inner lambda captures by copy because it runs after
  // these parameters are gone. An empty optional writes no entry, whereas 0 is a value and is
  // written.
  const auto given = [](std::optional<double> mode, std::optional<double> cha, std::optional<double> dis) {
    return [=](Registry& r, DeviceState&) {
      if (mode) value(r, "mode", *mode);
      if (cha) value(r, "cha", *cha);
      if (dis) value(r, "dis", *dis);
    };
  };
  const std::string at100 = "Eine Grenze ist gesetzt, steht aber auf 100 % und begrenzt nichts.";
  const std::string steers = "Die Box steuert dieses Gerät selbst.";
  // Bit 0 of the mode enables the charge limit, bit 1 the discharge limit, and a limit whose bit
  // is off is ignored. Percentages are rounded before the test: 99.4 becomes 99 and limits, 99.5
  // becomes 100 and doesn't. An enabled but unread limit counts as limiting and shows "?". The
  // mode loses its fraction, so 2.9 acts as 2, and -3 acts as 0. 1e12 is divisible by 4, so its
  // own low bits are clear, yet both limits are expected to be on.
  const std::vector<Case> cases{
      {"no mode", test, given({}, 100, 100), false, CheckState::pending, "Wert noch nicht verfügbar"},
      {"mode 0", test, given(0, 10, 10), false, CheckState::ok, "Alles gut."},
      {"charge limit at 100", test, given(1, 100, {}), false, CheckState::ok, at100},
      {"both, one unknown", test, given(3, 49.6, {}), false, CheckState::warn,
       "Fremde Steuerung. Ladegrenze: 50 %. Entladegrenze: ? %."},
      {"99.4 limits", test, given(1, 99.4, 100), false, CheckState::warn, "Fremde Steuerung. Ladegrenze: 99 %."},
      {"99.5 does not", test, given(1, 99.5, 0), false, CheckState::ok, at100},
      {"a half goes up", test, given(1, 50.5, {}), false, CheckState::warn, "Fremde Steuerung. Ladegrenze: 51 %."},
      {"2.9 is bit 1 only", test, given(2.9, 10, 100), false, CheckState::ok, at100},
      {"discharge limit", test, given(2, 10, 20), false, CheckState::warn, "Fremde Steuerung. Entladegrenze: 20 %."},
      {"other bits", test, given(4, 10, 10), false, CheckState::ok, at100},
      {"negative", test, given(-3, 10, 10), false, CheckState::ok, "Alles gut."},
      {"huge", test, given(1e12, {}, {}), false, CheckState::warn,
       "Fremde Steuerung. Ladegrenze: ? %. Entladegrenze: ? %."},
  };
  run(cases);
  // With unless_control a released device is ok whatever the limits say. If not released, the
  // normal rules apply, and the discharge limit at 100 is left out of the warning.
  run({{"released device", test, given(3, 10, 10), true, CheckState::ok, steers},
       {"not released", test, given(3, 10, 100), false, CheckState::warn, "Fremde Steuerung. Ladegrenze: 10 %."}},
      ", unless_control: true");
}

TEST(Checks, BuiltinInverterBeforeItsFirstPoll) {
  const auto templates = qlm_devices::builtin_templates();
  const auto results = qlm_devices::checks(device(false), templates[0], DeviceState{}, Registry{});
  ASSERT_EQ(results.size(), 5u);
  // Pins the JSON form including the key order and the unescaped UTF-8 text. The adjacent raw
  // strings join into one line.
  EXPECT_EQ(results[0].to_json().dump(),
            R"({"id":"found","label":"Gerät gefunden","state":"pending","text":"Noch nicht abgefragt","guide":[)"
            R"("Wechselrichter und Box müssen im selben Netz sein. IP-Adresse des Wechselrichters prüfen (Router oder Fronius Solar.web).",)"
            R"("In der Weboberfläche des Wechselrichters muss die Solar API aktiv sein (Kommunikation → Solar API). Bei älteren Firmware-Ständen ist sie standardmäßig aus."]})");
  // In the order of the template's checks. Unread datapoints make the second a failure, while the
  // checks that need a single value stay pending.
  const std::pair<CheckState, std::string> want[] = {
      {CheckState::pending, "Noch nicht abgefragt"},
      {CheckState::fail,
       "battery_soc: noch nicht gelesen · inverter_ac_power: noch nicht gelesen · grid_power: noch nicht gelesen"},
      {CheckState::pending, "Wert noch nicht verfügbar"},
      {CheckState::warn, "Nicht freigegeben: Die Box liest nur und gibt nichts vor."},
      {CheckState::pending, "Wert noch nicht verfügbar"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].id, templates[0].checks[i].id);
    EXPECT_EQ(results[i].label, templates[0].checks[i].label);
    EXPECT_EQ(results[i].state, want[i].first) << results[i].id;
    EXPECT_EQ(results[i].text, want[i].second) << results[i].id;
    // None of the five is ok before the first poll, so each result must carry its full guide.
    EXPECT_EQ(results[i].guide, templates[0].checks[i].guide) << results[i].id;
  }
  // Released, the step on foreign limits is taken as done.
  const auto released = qlm_devices::checks(device(true), templates[0], DeviceState{}, Registry{});
  // Index 2 is the check that sets unless_control. It was pending above with the same empty
  // registry, so the release alone makes it ok.
  EXPECT_EQ(released[2].state, CheckState::ok);
  EXPECT_EQ(released[2].text, "Die Box steuert dieses Gerät selbst.");
  EXPECT_TRUE(released[2].guide.empty());
}

// An empty argument leaves the "checks" key out altogether, which the reader accepts.
TEST(Checks, TemplateWithoutChecksGivesAnEmptyList) {
  EXPECT_TRUE(qlm_devices::checks(device(false), with_checks(""), DeviceState{}, Registry{}).empty());
}
