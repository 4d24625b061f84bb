/*
 * Pins the content of the built-in device templates by comparing them with tables written out by
 * hand. Each template from builtin_templates() is walked field by field, and its variant-typed
 * parts (datapoint sources, check tests, control targets) are flattened into one-line strings by
 * the render overloads. The expected side builds strings of the same shape through J, S and R or
 * as literals, so a change to a render format has to be made on both sides at once. The tables are
 * matched to templates by position, which makes the order of the returned vector part of what is
 * tested. Further tests cover write controls and storage settings, the error for an unreadable
 * template text, and lookup by id.
 */
#include "qlm_devices/builtin_templates.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qlm_devices;
using Labels = std::map<std::string, std::string>;

// One-line forms of a source, so that a whole datapoint table reads as one comparison.
std::string fmt_num(double d) {
  // std::to_string prints six decimals, so 0.001 arrives as "0.001000" and leaves as "0.001". The
  // decimal point stops the stripping of zeros: 690 goes from "690.000000" to "690." and then,
  // with the point popped, to "690", keeping its own zero. Differences below the sixth decimal
  // don't show in the result.
  std::string s = std::to_string(d);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// Tries the alternatives of the source in turn and writes its fields in a fixed order. Optional
// parts are appended only when present, so a missing scale and a scale of 1 give different strings
// and can't be confused in a comparison.
std::string render(const Source& s) {
  if (const auto* j = std::get_if<Source::Json>(&s.form)) {
    // The parentheses around the conditional are needed because + binds tighter than ?:, and
    // without them the whole concatenation would become the condition. A scale of -1 ends the line
    // with " x-1".
    return "json " + j->conn + " " + j->path + " " + j->json + (j->scale ? " x" + fmt_num(*j->scale) : "");
  }
  // The scale factor is given as an offset of its own, not as a number to multiply by, hence the
  // separate "sf" word instead of the "x" used by the other two forms.
  if (const auto* p = std::get_if<Source::Sunspec>(&s.form)) {
    return "sunspec " + p->conn + " unit " + std::to_string(p->unit) + " model " + std::to_string(p->model) +
           " offset " + std::to_string(p->offset) + " " + std::string(reg_type_word(p->type)) +
           (p->sf_offset ? " sf " + std::to_string(*p->sf_offset) : "");
  }
  // Last alternative, fetched without a test: std::get throws std::bad_variant_access if the
  // source holds anything else, so a new source form makes the test fail loudly until it gets a
  // branch here.
  const auto& r = std::get<Source::Register>(s.form);
  return "register " + r.conn + " unit " + std::to_string(r.unit) + " address " + std::to_string(r.address) + " " +
         std::string(reg_type_word(r.type)) + (r.scale ? " x" + fmt_num(*r.scale) : "");
}

// Has to stay above the expected tables. J reads it while those namespace-scope constants are
// being initialised, and within one translation unit that happens in order of definition.
const std::string kFlow = "/solar_api/v1/GetPowerFlowRealtimeData.fcgi";
// Expected text of a JSON source on the "solarapi" connection. The scale is passed as text and
// must be spelled the way fmt_num prints it: "-1" matches, "-1.0" would not. An empty scale stands
// for none.
std::string J(const std::string& json, const std::string& scale = "") {
  return "json solarapi " + kFlow + " " + json + (scale.empty() ? "" : " x" + scale);
}
// Expected text of a SunSpec source on the "modbus" connection. S(1, 124, 6, "uint16", 20) gives
// "sunspec modbus unit 1 model 124 offset 6 uint16 sf 20". A negative sf means there is no scale
// factor, which leaves 0 usable as a real offset.
std::string S(int unit, int model, int offset, const std::string& type, int sf = -1) {
  return "sunspec modbus unit " + std::to_string(unit) + " model " + std::to_string(model) + " offset " +
         std::to_string(offset) + " " + type + (sf >= 0 ? " sf " + std::to_string(sf) : "");
}
// Expected text of a plain register source, with the unit fixed at 1. R(212, "int32", "0.001")
// gives "register modbus unit 1 address 212 int32 x0.001"; as in J, the scale must match fmt_num's
// spelling.
std::string R(int address, const std::string& type, const std::string& scale = "") {
  return "register modbus unit 1 address " + std::to_string(address) + " " + type + (scale.empty() ? "" : " x" + scale);
}

// One expected datapoint, with its source already flattened. Rows are filled by position and the
// first four members are all strings, so two swapped values still compile and only show up as a
// failed comparison.
struct Dp {
  std::string id, name, unit, source;
  Labels labels;
};

// One expected check. Its test is held in the form the CheckTest overload of render produces,
// including any warning text, while the guide keeps its steps as separate strings in display
// order.
struct Chk {
  std::string id, label, ok_text, test;
  bool unless_control;
  std::vector<std::string> guide;
};

// Flattens a check's test to its kind followed by its arguments. Kinds that carry a warning text
// put it after " | ", so the wording shown to the user is compared along with the logic, as in
// "datapoint_equals hems_mode 2 | ...".
std::string render(const CheckTest& t) {
  if (const auto* c = std::get_if<CheckTest::ConnOk>(&t.kind)) return "conn_ok " + c->conn;
  if (const auto* c = std::get_if<CheckTest::DatapointsOk>(&t.kind)) {
    std::string s = "datapoints_ok";
    // The ids keep their order from the template, so reordering them there fails the comparison
    // even though the same datapoints are tested. An empty list leaves the bare word
    // "datapoints_ok".
    for (const auto& d : c->datapoints) s += " " + d;
    return s;
  }
  if (const auto* c = std::get_if<CheckTest::DatapointEquals>(&t.kind)) {
    return "datapoint_equals " + c->datapoint + " " + fmt_num(c->value) + " | " + c->warn_text;
  }
  if (std::holds_alternative<CheckTest::NotYet>(t.kind)) return "not_yet";
  if (std::holds_alternative<CheckTest::ControlAllowed>(t.kind)) return "control_allowed";
  // Reached once the five other kinds are ruled out; as with sources, an alternative without a
  // branch of its own ends in an exception here and not in a wrong string.
  const auto& c = std::get<CheckTest::StorageFree>(t.kind);
  return "storage_free " + c.mode + " " + c.charge_rate + " " + c.discharge_rate + " | " + c.warn_text;
}

// Everything expected of one template, filled by position. Controls and storage are left out
// because they have their own test further down.
struct Expected {
  std::string id, name, manufacturer, category;
  // Compared as optionals, so nullopt demands that the template has no such key; an empty string
  // would not be equal to it.
  std::optional<std::string> sunspec_manufacturer, sunspec_model_contains;
  std::optional<Probe> probe;
  std::map<std::string, std::string> connections;  // name -> "http 80" / "modbus 502"
  std::vector<Dp> datapoints;
  std::vector<Chk> checks;
};

// Shared by both wallbox tables, whose vehicle states use the same codes. Keys are strings, as in
// the template's labels, and like kFlow it must be defined before the tables that copy it.
const Labels kVehicle{{"1", "Kein Fahrzeug"}, {"2", "Fahrzeug angesteckt"}, {"3", "Fahrzeug lädt"},
                      {"4", "Lädt (Belüftung nötig)"}, {"5", "Fehler"}};

// The inverter is recognised by SunSpec manufacturer and model text, so its probe is nullopt. It
// is read over two connections: five values come from JSON, the rest from SunSpec models, with the
// grid meter at unit 200 and everything else at unit 1. Charge and discharge limits share the
// scale factor at offset 23. Among its checks only "foreign_control" sets unless_control, and the
// position of that check also matters to the checks tests, which pick it by index.
const Expected kFronius{
    "fronius-gen24", "Fronius Symo GEN24", "Fronius", "inverter", "Fronius", "GEN24", std::nullopt,
    {{"modbus", "modbus 502"}, {"solarapi", "http 80"}},
    {
        {"pv_power", "PV-Leistung", "W", J("Body.Data.Site.P_PV"), {}},
        {"house_power", "Hausverbrauch", "W", J("Body.Data.Site.P_Load", "-1"), {}},
        {"grid_power_api", "Netzleistung (Solar API)", "W", J("Body.Data.Site.P_Grid"), {}},
        {"battery_power", "Speicherleistung", "W", J("Body.Data.Site.P_Akku"), {}},
        {"backup_mode", "Notstrombetrieb (Stromausfall)", "", J("Body.Data.Site.BackupMode"),
         {{"0", "Netzbetrieb"}, {"1", "Notstrom aktiv"}}},
        {"battery_soc", "Speicher-Ladestand", "%", S(1, 124, 6, "uint16", 20), {}},
        {"battery_min_reserve", "Speicher-Mindestreserve", "%", S(1, 124, 5, "uint16", 19), {}},
        {"battery_capacity", "Speicherkapazität (Bezugswert der Lade-/Entladegrenzen)", "Wh",
         S(1, 124, 0, "uint16", 16), {}},
        {"battery_control_mode", "Speicher-Steuerung aktiv (StorCtl_Mod, Bit 0 = Ladegrenze, Bit 1 = Entladegrenze)",
         "", S(1, 124, 3, "uint16"), {}},
        {"battery_charge_rate", "Ladegrenze (InWRte)", "%", S(1, 124, 11, "int16", 23), {}},
        {"battery_discharge_rate", "Entladegrenze (OutWRte)", "%", S(1, 124, 10, "int16", 23), {}},
        {"battery_revert_s", "Rückfallzeit der Speichersteuerung (InOutWRte_RvrtTms)", "s", S(1, 124, 13, "uint16"),
         {}},
        {"battery_grid_charge", "Netzladen am Wechselrichter erlaubt (ChaGriSet)", "", S(1, 124, 15, "uint16"),
         {{"0", "Nein (nur PV)"}, {"1", "Ja"}}},
        {"inverter_ac_power", "Wechselrichter AC-Leistung", "W", S(1, 103, 12, "int16", 13), {}},
        {"inverter_state", "Wechselrichter-Zustand", "", S(1, 103, 36, "uint16"), {}},
        {"grid_power", "Netzleistung", "W", S(200, 203, 16, "int16", 20), {}},
        {"grid_power_l1", "Netzleistung L1", "W", S(200, 203, 17, "int16", 20), {}},
        {"grid_power_l2", "Netzleistung L2", "W", S(200, 203, 18, "int16", 20), {}},
        {"grid_power_l3", "Netzleistung L3", "W", S(200, 203, 19, "int16", 20), {}},
    },
    {
        {"found", "Gerät gefunden", "Die Solar API antwortet.", "conn_ok solarapi", false,
         {"Wechselrichter und Box müssen im selben Netz sein. IP-Adresse des Wechselrichters prüfen (Router oder "
          "Fronius Solar.web).",
          "In der Weboberfläche des Wechselrichters muss die Solar API aktiv sein (Kommunikation → Solar API). Bei "
          "älteren Firmware-Ständen ist sie standardmäßig aus."}},
        {"modbus_read", "Modbus lesend",
         "Modbus TCP ist aktiv, Wechselrichter, Speicher und Zähler liefern Werte.",
         "datapoints_ok battery_soc inverter_ac_power grid_power", false,
         {"In der Weboberfläche des Wechselrichters anmelden (Benutzer „Techniker“ oder Kunde, je nach Firmware).",
          "Kommunikation → Modbus → „Modbus-Server über TCP“ aktivieren, Port 502.",
          "„SunSpec Model Type“ auf „int + SF“ stellen.", "Zähleradresse bei 200 belassen.",
          "Speichern. Nach etwa einer Minute sollte diese Stufe grün werden."}},
        {"foreign_control", "Keine fremde Speichersteuerung",
         "Derzeit setzt kein anderes System Lade- oder Entladegrenzen.",
         "storage_free battery_control_mode battery_charge_rate battery_discharge_rate | Ein anderes System (oder "
         "eine Regel im Wechselrichter) setzt gerade Lade- oder Entladegrenzen für den Speicher. Bevor die Box den "
         "Speicher steuert, muss diese Steuerung abgeschaltet sein, sonst arbeiten zwei Regler gegeneinander.",
         true,
         {"Prüfen, ob ein Energiemanagementsystem, eine Wallbox-Steuerung oder ein Skript per Modbus auf den "
          "Wechselrichter zugreift, und dessen Speichersteuerung abschalten.",
          "In der Weboberfläche des Wechselrichters unter Energiemanagement → Batteriemanagement prüfen, ob "
          "zeitabhängige Regeln aktiv sind."}},
        {"modbus_write", "Speichersteuerung durch die Box freigegeben",
         "Die Box darf den Speicher nach dem Fahrplan steuern (Halten, Netzladen).", "control_allowed", false,
         {"Erst freigeben, wenn kein anderes System den Speicher steuert (siehe Stufe oben). Freigabe unter "
          "Quillmere Energy › Einstellungen › Wechselrichter › „Speicher steuern (Fahrplan)“.",
          "Kommunikation → Modbus → „Wechselrichter-Steuerung über Modbus“ aktivieren.",
          "Energiemanagement → Batteriemanagement → zeitabhängige Batteriesteuerung - dort dürfen keine Regeln "
          "aktiv sein, die gegen die Box arbeiten.",
          "Wenn der Speicher aus dem Netz geladen werden soll, „Batterieladung aus dem öffentlichen Netz erlauben“ "
          "aktivieren.",
          "Menübezeichnungen können je nach Firmware abweichen."}},
        {"grid_charge", "Netzladen am Wechselrichter erlaubt",
         "Der Speicher darf aus dem Netz geladen werden, wenn es sich rechnet.",
         "datapoint_equals battery_grid_charge 1 | Netzladen ist am Wechselrichter gesperrt. Der Planer nutzt dann "
         "nur Halten und Normalbetrieb.",
         false,
         {"In der Weboberfläche des Wechselrichters unter Energiemanagement → Batteriemanagement „Batterieladung "
          "aus dem öffentlichen Netz erlauben“ aktivieren (Menübezeichnung je nach Firmware)."}},
    }};

// Recognised by a probe, in the order unit, address, count, text: one 16-bit register is enough
// for the two characters of "AM". The 32-bit values take two registers each, which is why the
// phase powers sit at 206, 208 and 210. Most measured values are signed here, unlike those of the
// other wallbox.
const Expected k4You{
    "mennekes-amtron-4you", "MENNEKES AMTRON 4You", "MENNEKES", "wallbox", std::nullopt, std::nullopt,
    Probe{1, 141, 1, "AM"},
    {{"modbus", "modbus 502"}},
    {
        {"ocpp_status", "Ladepunkt-Status", "", R(104, "uint16"),
         {{"0", "Unbekannt"}, {"1", "Bereit"}, {"2", "Vorbereitung"}, {"3", "Lädt"}, {"4", "Pausiert (Wallbox)"},
          {"5", "Pausiert (Fahrzeug)"}, {"6", "Beendet"}, {"7", "Reserviert"}, {"8", "Nicht verfügbar"},
          {"9", "Fehler"}}},
        {"vehicle_state", "Fahrzeugstatus", "", R(122, "int16"), kVehicle},
        {"relay", "Laderelais", "", R(140, "uint16"), {{"0", "Aus"}, {"1", "Ein"}}},
        {"charge_power", "Ladeleistung", "W", R(220, "int32"), {}},
        {"power_l1", "Ladeleistung L1", "W", R(206, "int32"), {}},
        {"power_l2", "Ladeleistung L2", "W", R(208, "int32"), {}},
        {"power_l3", "Ladeleistung L3", "W", R(210, "int32"), {}},
        {"current_l1", "Strom L1", "A", R(212, "int32", "0.001"), {}},
        {"current_l2", "Strom L2", "A", R(214, "int32", "0.001"), {}},
        {"current_l3", "Strom L3", "A", R(216, "int32", "0.001"), {}},
        {"voltage_l1", "Spannung L1", "V", R(222, "int32"), {}},
        {"energy_total", "Zählerstand", "Wh", R(218, "int32"), {}},
        {"session_energy", "Energie dieser Ladung", "Wh", R(716, "uint32"), {}},
        {"session_duration", "Dauer dieser Ladung", "s", R(718, "uint32"), {}},
        {"signaled_current", "Signalisierter Ladestrom", "A", R(706, "uint16"), {}},
        {"max_ev_current", "Max. Strom des Fahrzeugs", "A", R(715, "uint16"), {}},
        {"hems_current_limit", "HEMS-Stromgrenze", "A", R(2000, "uint16"), {}},
        {"hems_power_limit", "HEMS-Leistungsgrenze", "W", R(2002, "uint16"), {}},
        {"hems_power_min", "Min. Ladeleistung", "W", R(2012, "uint16"), {}},
        {"hems_power_max", "Max. Ladeleistung", "W", R(2013, "uint16"), {}},
        {"safe_current", "Strom bei Kommunikationsausfall", "A", R(131, "uint16"), {}},
        {"comm_timeout", "Zeit bis Kommunikationsausfall", "s", R(132, "uint16"), {}},
        {"hems_mode", "Modbus/HEMS-Modus", "", R(2010, "uint16"),
         {{"0", "Aus"}, {"1", "Nur lesen"}, {"2", "Lesen und schreiben"}}},
        {"hems_comm_status", "HEMS-Kommunikation", "", R(2011, "uint16"),
         {{"0", "In Ordnung"}, {"1", "Zeitüberschreitung (Safe Current aktiv)"}}},
        {"phase_switch_mode", "Phasenumschaltung", "", R(2020, "uint16"),
         {{"0", "Nur einphasig"}, {"1", "Nur dreiphasig"}, {"2", "Dynamisch"}, {"3", "Nur ohne Fahrzeug"}}},
        {"assigned_phases", "Genutzte Phasen", "", R(2023, "uint16"),
         {{"0", "Keine"}, {"1", "Einphasig"}, {"2", "Dreiphasig"}}},
        {"authorization", "Freigabe (RFID)", "", R(2030, "uint16"),
         {{"0", "Nicht nötig (Autostart)"}, {"1", "Freigegeben"}, {"2", "Nicht freigegeben"}}},
    },
    {
        {"found", "Modbus lesend", "Die Wallbox antwortet per Modbus TCP.",
         "datapoints_ok ocpp_status charge_power hems_mode", false,
         {"In der Weboberfläche der Wallbox (Installateur-Anmeldung) unter Modbus/HEMS den Modbus-TCP-Server "
          "aktivieren.",
          "Die Wallbox erlaubt meist nur eine Modbus-Verbindung. Ist ein anderes System verbunden (Energiemanager, "
          "Visualisierung), dieses trennen.",
          "Firmware mindestens 1.5 (siehe Weboberfläche), sonst fehlen Teile der Register."}},
        {"phase_switch", "Dynamische Phasenumschaltung",
         "Die Wallbox wechselt selbst zwischen einphasig und dreiphasig, je nach Leistungsgrenze der Box.",
         "datapoint_equals phase_switch_mode 2 | Die Phasenumschaltung ist nicht auf „dynamisch“ gestellt. Laden "
         "mit wenig PV-Überschuss (einphasig ab 1,4 kW) ist dann nicht möglich.",
         false,
         {"In der Weboberfläche der Wallbox die Phasenumschaltung auf „Dynamische Phasenumschaltung“ stellen.",
          "Die Wallbox braucht dafür ein Umschaltschütz bzw. die passende Ausstattung (laut Datenblatt prüfen)."}},
        {"hems_write", "Steuerung durch die Box möglich", "Modbus ist auf „Lesen und Schreiben“ gestellt.",
         "datapoint_equals hems_mode 2 | Modbus ist nur zum Lesen freigegeben. Für die Ladesteuerung (ab M5) muss "
         "„HEMS Lesen und Schreiben“ eingestellt sein.",
         false,
         {"In der Weboberfläche der Wallbox den HEMS-Modus auf „Lesen und Schreiben“ stellen.",
          "„Safe Current“ festlegen, also den Strom, mit dem die Wallbox lädt, wenn die Box ausfällt (0 A = Pause, "
          "sonst 6–16 A)."}},
        {"control", "Steuerung durch die Box freigegeben", "Die Box darf die Ladeleistung vorgeben.",
         "control_allowed", false,
         {"Unter Quillmere Energy › Einstellungen › Wallbox › „Wallbox steuern“ freigeben, wenn kein anderes System "
          "(Energiemanager, Wechselrichter-Lastmanagement) die Wallbox steuert."}},
    }};

// Resembles the other wallbox but can't share its rows. The status codes differ (charging is "6"
// here and "3" there), the measured 32-bit values are unsigned, and the session energy is a uint16
// at 705 where the other has a uint32 at 716. The probe reads three registers, six bytes, which
// leaves room for the five characters of "CC612".
const Expected kProfessional{
    "mennekes-amtron-professional", "MENNEKES AMTRON Professional", "MENNEKES", "wallbox", std::nullopt,
    std::nullopt, Probe{1, 142, 3, "CC612"},
    {{"modbus", "modbus 502"}},
    {
        {"ocpp_status", "Ladepunkt-Status", "", R(104, "uint16"),
         {{"0", "Bereit"}, {"1", "Belegt"}, {"2", "Reserviert"}, {"3", "Nicht verfügbar"}, {"4", "Fehler"},
          {"5", "Vorbereitung"}, {"6", "Lädt"}, {"7", "Pausiert (Wallbox)"}, {"8", "Pausiert (Fahrzeug)"},
          {"9", "Beendet"}}},
        {"vehicle_state", "Fahrzeugstatus", "", R(122, "uint16"), kVehicle},
        {"charge_power", "Ladeleistung", "W", R(220, "uint32"), {}},
        {"power_l1", "Ladeleistung L1", "W", R(206, "uint32"), {}},
        {"power_l2", "Ladeleistung L2", "W", R(208, "uint32"), {}},
        {"power_l3", "Ladeleistung L3", "W", R(210, "uint32"), {}},
        {"current_l1", "Strom L1", "A", R(212, "uint32", "0.001"), {}},
        {"current_l2", "Strom L2", "A", R(214, "uint32", "0.001"), {}},
        {"current_l3", "Strom L3", "A", R(216, "uint32", "0.001"), {}},
        {"voltage_l1", "Spannung L1", "V", R(222, "uint32"), {}},
        {"energy_total", "Zählerstand", "Wh", R(218, "uint32"), {}},
        {"session_energy", "Energie dieser Ladung", "Wh", R(705, "uint16"), {}},
        {"session_duration", "Dauer dieser Ladung", "s", R(709, "uint16"), {}},
        {"signaled_current", "Signalisierter Ladestrom", "A", R(706, "uint16"), {}},
        {"min_current", "Min. Ladestrom", "A", R(712, "uint16"), {}},
        {"hems_current_limit", "HEMS-Stromgrenze", "A", R(1000, "uint16"), {}},
        {"safe_current", "Strom bei Kommunikationsausfall", "A", R(131, "uint16"), {}},
        {"comm_timeout", "Zeit bis Kommunikationsausfall", "s", R(132, "uint16"), {}},
        {"operator_limit", "Betreiber-Stromgrenze", "A", R(134, "uint16"), {}},
    },
    {
        {"found", "Modbus lesend", "Die Wallbox antwortet per Modbus TCP.",
         "datapoints_ok ocpp_status vehicle_state hems_current_limit", false,
         {"In der Weboberfläche der Wallbox (Installateur-Anmeldung) „Modbus TCP Server“ einschalten, Port 502.",
          "ECU-Software mindestens 5.12, für Leistung und Spannungen 5.22 oder neuer (siehe Weboberfläche).",
          "Ist ein anderer Energiemanager per Modbus verbunden, diesen trennen."}},
        {"control", "Steuerung durch die Box freigegeben", "Die Box darf den Ladestrom vorgeben.", "control_allowed",
         false,
         {"Unter Quillmere Energy › Einstellungen › Wallbox › „Wallbox steuern“ freigeben, wenn kein anderes System "
          "die Wallbox steuert.",
          "In der Weboberfläche der Wallbox „Safe Current“ festlegen (Strom, mit dem sie lädt, wenn die Box "
          "ausfällt)."}},
    }};

// Compares the templates with the tables pairwise by index, so a reordered result fails on the ids
// first. Sizes are asserted before each indexed loop, since running on with a short vector would
// read past its end.
TEST(BuiltinTemplates, ThreeTemplatesInSearchOrderWithExactlyTheirContent) {
  const std::vector<Template> all = builtin_templates();
  const std::array<const Expected*, 3> expected{&kFronius, &k4You, &kProfessional};
  // Written out separately from the tables so that a datapoint dropped from both the template and
  // its table is still noticed: both sizes are held against these numbers.
  const std::array<std::size_t, 3> counts{19, 27, 19};
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Template& t = all[i];
    const Expected& e = *expected[i];
    // Adds the template id to each failure message inside the loop body; without it a failed
    // comparison wouldn't tell which of the three templates it belongs to.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(t.id, e.id);
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.manufacturer, e.manufacturer);
    EXPECT_EQ(t.category, e.category);
    EXPECT_EQ(t.match.sunspec_manufacturer, e.sunspec_manufacturer);
    EXPECT_EQ(t.match.sunspec_model_contains, e.sunspec_model_contains);
    // Must be an ASSERT: the block below tests only the expected probe and then dereferences the
    // actual one, which is valid only if both are present.
    ASSERT_EQ(t.match.probe.has_value(), e.probe.has_value());
    if (e.probe) {
      EXPECT_EQ(t.match.probe->unit, e.probe->unit);
      EXPECT_EQ(t.match.probe->address, e.probe->address);
      EXPECT_EQ(t.match.probe->count, e.probe->count);
      EXPECT_EQ(t.match.probe->ascii, e.probe->ascii);
    }
    // Reduces each connection to its kind and port, for example "http 80". Comparing whole maps
    // catches additional connections as well as missing or renamed ones. A connection that isn't
    // HTTP is written as "modbus".
    std::map<std::string, std::string> conns;
    for (const auto& [name, c] : t.connections) {
      conns[name] = (c.is_http() ? "http " : "modbus ") + std::to_string(c.port());
    }
    EXPECT_EQ(conns, e.connections);

    ASSERT_EQ(t.datapoints.size(), counts[i]);
    ASSERT_EQ(e.datapoints.size(), counts[i]);
    for (std::size_t k = 0; k < counts[i]; ++k) {
      const DatapointDef& d = t.datapoints[k];
      const Dp& x = e.datapoints[k];
      // Stacks on the outer trace, so a failure names both the template and the datapoint.
      SCOPED_TRACE(x.id);
      EXPECT_EQ(d.id, x.id);
      EXPECT_EQ(d.name, x.name);
      EXPECT_EQ(d.unit, x.unit);
      EXPECT_EQ(render(d.source), x.source);
      // Whole-map comparison: an added, missing or reworded label fails, and a datapoint listed
      // with {} must have no labels at all.
      EXPECT_EQ(d.labels, x.labels);
    }

    // Unlike the datapoints, checks have no separate count, so a check removed from both the
    // template and the table would pass here.
    ASSERT_EQ(t.checks.size(), e.checks.size());
    for (std::size_t k = 0; k < e.checks.size(); ++k) {
      const Check& c = t.checks[k];
      const Chk& x = e.checks[k];
      SCOPED_TRACE(x.id);
      EXPECT_EQ(c.id, x.id);
      EXPECT_EQ(c.label, x.label);
      EXPECT_EQ(c.ok_text, x.ok_text);
      // The expected tables have no column for this text; the three templates must leave it unset.
      EXPECT_FALSE(c.pending_text);
      EXPECT_EQ(render(c.test), x.test);
      EXPECT_EQ(c.unless_control, x.unless_control);
      EXPECT_EQ(c.guide, x.guide);
    }
  }
}

// Covers the parts of a template that let the box write to a device. The inverter is steered
// through its storage block and has no controls; each wallbox has exactly one control and no
// storage block.
TEST(BuiltinTemplates, ControlsAndStorage) {
  const std::vector<Template> all = builtin_templates();
  ASSERT_EQ(all.size(), 3u);

  EXPECT_TRUE(all[0].controls.empty());
  // ASSERT because the lines below dereference the optional.
  ASSERT_TRUE(all[0].storage);
  EXPECT_EQ(all[0].storage->conn, "modbus");
  EXPECT_EQ(all[0].storage->unit, 1);
  // The same unit and model from which the inverter's battery datapoints are read, so the limits
  // written and the limits shown come from one SunSpec block.
  EXPECT_EQ(all[0].storage->model, 124);
  EXPECT_EQ(all[0].storage->revert_s, 900);
  // Refers to a datapoint by its id, so renaming that datapoint means changing it here, in the
  // expected table and in the test of the "grid_charge" check.
  EXPECT_EQ(all[0].storage->grid_charge_datapoint, "battery_grid_charge");

  // Only the properties in which the two wallbox controls differ; what they have in common is
  // asserted directly in the loop.
  struct Ctl {
    std::string target;
    std::optional<std::string> release_datapoint;
    std::optional<double> zero_below;
    bool requires_hems;
  };
  // The first target takes the value unscaled, the second has a scale of 690, by which the common
  // limits divide evenly: 22080 / 690 = 32 and 11040 / 690 = 16. The first also names a datapoint
  // for its release value, one that the second template doesn't have.
  const Ctl wallboxes[] = {{R(2002, "uint16"), "hems_power_max", std::nullopt, true},
                           {R(1000, "uint16", "690"), std::nullopt, 6.0, false}};
  // Entry i belongs to template 1 + i, because index 0 is the inverter handled above.
  for (int i = 0; i < 2; ++i) {
    const Template& t = all[1 + i];
    SCOPED_TRACE(t.id);
    EXPECT_FALSE(t.storage);
    ASSERT_EQ(t.controls.size(), 1u);
    const ControlDef& c = t.controls[0];
    // Compares addresses, not contents: the lookup has to return a pointer to the element inside
    // this template's own vector. Such a pointer is valid only as long as the template lives and
    // its controls aren't reallocated.
    EXPECT_EQ(t.control("power_limit"), &c);
    EXPECT_EQ(c.name, "Ladeleistungs-Grenze");
    EXPECT_EQ(c.unit, "W");
    EXPECT_EQ(render(c.target), wallboxes[i].target);
    EXPECT_EQ(c.min, 0.0);
    EXPECT_EQ(c.max, 22080.0);
    EXPECT_EQ(c.refresh_s, 30u);
    EXPECT_EQ(c.release, 11040.0);
    EXPECT_EQ(c.release_datapoint, wallboxes[i].release_datapoint);
    EXPECT_EQ(c.zero_below, wallboxes[i].zero_below);
    // Checks both directions, so a requirement that appears on the second wallbox fails just like
    // one missing on the first.
    ASSERT_EQ(c.requirement.has_value(), wallboxes[i].requires_hems);
    if (c.requirement) {
      // The value 2 is the "Lesen und schreiben" label of hems_mode in the first wallbox's table;
      // the second wallbox has no such datapoint and therefore nothing to require.
      EXPECT_EQ(c.requirement->datapoint, "hems_mode");
      EXPECT_EQ(c.requirement->value, 2.0);
      EXPECT_EQ(c.requirement->text,
                "Die Wallbox nimmt keine Vorgaben an: Modbus/HEMS steht nicht auf „Lesen und Schreiben“.");
    }
  }
}

// Reading stops with an error if one text is invalid, even when a valid one comes before it. The
// message joins a fixed German prefix to the reader's own text.
TEST(BuiltinTemplates, ABrokenBuiltInGivesTheFatalMessageWithTheReadersText) {
  // The second text repeats the key "id" at the start of its second line, which gives "Zeile 2,
  // Spalte 1". The position is counted within the failing text and is not shifted by the text
  // before it.
  const std::string_view texts[] = {builtin_template_texts()[1], "id: x\nid: y\n"};
  const auto r = read_builtin_templates(texts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "eingebaute Vorlage ist gültig: id: Schlüssel kommt doppelt vor (Zeile 2, Spalte 1)");
}

// Ids are matched with case: "Fronius-GEN24" differs from the existing "fronius-gen24" only in
// capitals and still finds nothing. A miss is reported as a null pointer, so callers have to test
// the result before using it.
TEST(BuiltinTemplates, FindTemplateComparesIdsExactly) {
  const std::vector<Template> all = builtin_templates();
  ASSERT_NE(find_template(all, "mennekes-amtron-professional"), nullptr);
  EXPECT_EQ(find_template(all, "mennekes-amtron-professional")->name, "MENNEKES AMTRON Professional");
  EXPECT_EQ(find_template(all, "Fronius-GEN24"), nullptr);
}

}  // namespace
