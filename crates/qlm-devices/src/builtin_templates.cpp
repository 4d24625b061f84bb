/*
 * Carries one YAML document per device family as text compiled into the program and turns these
 * texts into Template values. The texts go from the table through read_template one after the
 * other, and the order of the table is the order of the resulting list. Reading is all or nothing:
 * the first text that does not read discards the whole list. read_builtin_templates hands that
 * failure back as a message, while builtin_templates prints it and ends the process, so its
 * callers need no error path. The functions change no shared state; the table is constant.
 */
#include "qlm_devices/builtin_templates.hpp"

#include <array>
#include <cstdlib>
#include <iostream>

namespace qlm_devices {
namespace {

// Fronius Symo GEN24 / GEN24 Plus hybrid inverter with battery and Fronius Smart Meter. The five
// power-flow values come from the Solar API (load negated so that house consumption is positive);
// the Modbus values need the inverter's Modbus TCP server, SunSpec model type "int + SF" and the
// meter at unit 200. WChaMax (model 124, offset 0) is the battery capacity in Wh; InWRte and
// OutWRte are percentages of it.
constexpr std::string_view kFroniusGen24 = R"yaml(
id: fronius-gen24
name: "Fronius Symo GEN24"
manufacturer: "Fronius"
category: inverter
match:
  sunspec_manufacturer: "Fronius"
  sunspec_model_contains: "GEN24"
connections:
  modbus: {type: modbus, port: 502}
  solarapi: {type: http, port: 80}
datapoints:
  - {id: pv_power, name: "PV-Leistung", unit: "W",
     source: {conn: solarapi, path: "/solar_api/v1/GetPowerFlowRealtimeData.fcgi", json: "Body.Data.Site.P_PV"}}
  - {id: house_power, name: "Hausverbrauch", unit: "W",
     source: {conn: solarapi, path: "/solar_api/v1/GetPowerFlowRealtimeData.fcgi", json: "Body.Data.Site.P_Load", scale: -1}}
  - {id: grid_power_api, name: "Netzleistung (Solar API)", unit: "W",
     source: {conn: solarapi, path: "/solar_api/v1/GetPowerFlowRealtimeData.fcgi", json: "Body.Data.Site.P_Grid"}}
  - {id: battery_power, name: "Speicherleistung", unit: "W",
     source: {conn: solarapi, path: "/solar_api/v1/GetPowerFlowRealtimeData.fcgi", json: "Body.Data.Site.P_Akku"}}
  - {id: backup_mode, name: "Notstrombetrieb (Stromausfall)", unit: "",
     source: {conn: solarapi, path: "/solar_api/v1/GetPowerFlowRealtimeData.fcgi", json: "Body.Data.Site.BackupMode"},
     labels: {"0": "Netzbetrieb", "1": "Notstrom aktiv"}}
  - {id: battery_soc, name: "Speicher-Ladestand", unit: "%",
     source: {conn: modbus, unit: 1, model: 124, offset: 6, type: uint16, sf_offset: 20}}
  - {id: battery_min_reserve, name: "Speicher-Mindestreserve", unit: "%",
     source: {conn: modbus, unit: 1, model: 124, offset: 5, type: uint16, sf_offset: 19}}
  - {id: battery_capacity, name: "Speicherkapazität (Bezugswert der Lade-/Entladegrenzen)", unit: "Wh",
     source: {conn: modbus, unit: 1, model: 124, offset: 0, type: uint16, sf_offset: 16}}
  - {id: battery_control_mode, name: "Speicher-Steuerung aktiv (StorCtl_Mod, Bit 0 = Ladegrenze, Bit 1 = Entladegrenze)", unit: "",
     source: {conn: modbus, unit: 1, model: 124, offset: 3, type: uint16}}
  - {id: battery_charge_rate, name: "Ladegrenze (InWRte)", unit: "%",
     source: {conn: modbus, unit: 1, model: 124, offset: 11, type: int16, sf_offset: 23}}
  - {id: battery_discharge_rate, name: "Entladegrenze (OutWRte)", unit: "%",
     source: {conn: modbus, unit: 1, model: 124, offset: 10, type: int16, sf_offset: 23}}
  - {id: battery_revert_s, name: "Rückfallzeit der Speichersteuerung (InOutWRte_RvrtTms)", unit: "s",
     source: {conn: modbus, unit: 1, model: 124, offset: 13, type: uint16}}
  - {id: battery_grid_charge, name: "Netzladen am Wechselrichter erlaubt (ChaGriSet)", unit: "",
     source: {conn: modbus, unit: 1, model: 124, offset: 15, type: uint16},
     labels: {"0": "Nein (nur PV)", "1": "Ja"}}
  - {id: inverter_ac_power, name: "Wechselrichter AC-Leistung", unit: "W",
     source: {conn: modbus, unit: 1, model: 103, offset: 12, type: int16, sf_offset: 13}}
  - {id: inverter_state, name: "Wechselrichter-Zustand", unit: "",
     source: {conn: modbus, unit: 1, model: 103, offset: 36, type: uint16}}
  - {id: grid_power, name: "Netzleistung", unit: "W",
     source: {conn: modbus, unit: 200, model: 203, offset: 16, type: int16, sf_offset: 20}}
  - {id: grid_power_l1, name: "Netzleistung L1", unit: "W",
     source: {conn: modbus, unit: 200, model: 203, offset: 17, type: int16, sf_offset: 20}}
  - {id: grid_power_l2, name: "Netzleistung L2", unit: "W",
     source: {conn: modbus, unit: 200, model: 203, offset: 18, type: int16, sf_offset: 20}}
  - {id: grid_power_l3, name: "Netzleistung L3", unit: "W",
     source: {conn: modbus, unit: 200, model: 203, offset: 19, type: int16, sf_offset: 20}}
# Hold, charge from the grid or normal operation through SunSpec model 124; with a revert time of
# 900 s the inverter returns to normal operation by itself when the box stops writing.
storage: {conn: modbus, unit: 1, model: 124, revert_s: 900, grid_charge_datapoint: battery_grid_charge}
checks:
  - id: found
    label: "Gerät gefunden"
    ok_text: "Die Solar API antwortet."
    test: {kind: conn_ok, conn: solarapi}
    guide:
      - "Wechselrichter und Box müssen im selben Netz sein. IP-Adresse des Wechselrichters prüfen (Router oder Fronius Solar.web)."
      - "In der Weboberfläche des Wechselrichters muss die Solar API aktiv sein (Kommunikation → Solar API). Bei älteren Firmware-Ständen ist sie standardmäßig aus."
  - id: modbus_read
    label: "Modbus lesend"
    ok_text: "Modbus TCP ist aktiv, Wechselrichter, Speicher und Zähler liefern Werte."
    test: {kind: datapoints_ok, datapoints: [battery_soc, inverter_ac_power, grid_power]}
    guide:
      - "In der Weboberfläche des Wechselrichters anmelden (Benutzer „Techniker“ oder Kunde, je nach Firmware)."
      - "Kommunikation → Modbus → „Modbus-Server über TCP“ aktivieren, Port 502."
      - "„SunSpec Model Type“ auf „int + SF“ stellen."
      - "Zähleradresse bei 200 belassen."
      - "Speichern. Nach etwa einer Minute sollte diese Stufe grün werden."
  - id: foreign_control
    label: "Keine fremde Speichersteuerung"
    ok_text: "Derzeit setzt kein anderes System Lade- oder Entladegrenzen."
    unless_control: true
    test:
      kind: storage_free
      mode: battery_control_mode
      charge_rate: battery_charge_rate
      discharge_rate: battery_discharge_rate
      warn_text: "Ein anderes System (oder eine Regel im Wechselrichter) setzt gerade Lade- oder Entladegrenzen für den Speicher. Bevor die Box den Speicher steuert, muss diese Steuerung abgeschaltet sein, sonst arbeiten zwei Regler gegeneinander."
    guide:
      - "Prüfen, ob ein Energiemanagementsystem, eine Wallbox-Steuerung oder ein Skript per Modbus auf den Wechselrichter zugreift, und dessen Speichersteuerung abschalten."
      - "In der Weboberfläche des Wechselrichters unter Energiemanagement → Batteriemanagement prüfen, ob zeitabhängige Regeln aktiv sind."
  - id: modbus_write
    label: "Speichersteuerung durch die Box freigegeben"
    ok_text: "Die Box darf den Speicher nach dem Fahrplan steuern (Halten, Netzladen)."
    test: {kind: control_allowed}
    guide:
      - "Erst freigeben, wenn kein anderes System den Speicher steuert (siehe Stufe oben). Freigabe unter Quillmere Energy › Einstellungen › Wechselrichter › „Speicher steuern (Fahrplan)“."
      - "Kommunikation → Modbus → „Wechselrichter-Steuerung über Modbus“ aktivieren."
      - "Energiemanagement → Batteriemanagement → zeitabhängige Batteriesteuerung - dort dürfen keine Regeln aktiv sein, die gegen die Box arbeiten."
      - "Wenn der Speicher aus dem Netz geladen werden soll, „Batterieladung aus dem öffentlichen Netz erlauben“ aktivieren."
      - "Menübezeichnungen können je nach Firmware abweichen."
  - id: grid_charge
    label: "Netzladen am Wechselrichter erlaubt"
    ok_text: "Der Speicher darf aus dem Netz geladen werden, wenn es sich rechnet."
    test:
      kind: datapoint_equals
      datapoint: battery_grid_charge
      value: 1
      warn_text: "Netzladen ist am Wechselrichter gesperrt. Der Planer nutzt dann nur Halten und Normalbetrieb."
    guide:
      - "In der Weboberfläche des Wechselrichters unter Energiemanagement → Batteriemanagement „Batterieladung aus dem öffentlichen Netz erlauben“ aktivieren (Menübezeichnung je nach Firmware)."
)yaml";

// MENNEKES AMTRON 4You 500 / 4Business 700 after its Modbus TCP data-point list 1.5: unit 1, holding
// registers, 32-bit values high word first; reads with function 3, writes with 6 and 16.
// Register 2002 is the HEMS power limit in W: 0 pauses, from 1380 W one phase, from 4140 W three;
// with dynamic phase switching (2020 = 2) the wallbox picks the phases from the limit. Registers
// 131/132 (current and time after a communication loss) never take effect while the box reads, so
// on hand-back the box writes the wallbox's own maximum power (release_datapoint).
constexpr std::string_view kAmtron4You = R"yaml(
id: mennekes-amtron-4you
name: "MENNEKES AMTRON 4You"
manufacturer: "MENNEKES"
category: wallbox
match:
  probe: {unit: 1, address: 141, count: 1, ascii: "AM"}
connections:
  modbus: {type: modbus, port: 502}
datapoints:
  - {id: ocpp_status, name: "Ladepunkt-Status", unit: "", source: {conn: modbus, unit: 1, address: 104, type: uint16},
     labels: {"0": "Unbekannt", "1": "Bereit", "2": "Vorbereitung", "3": "Lädt", "4": "Pausiert (Wallbox)",
              "5": "Pausiert (Fahrzeug)", "6": "Beendet", "7": "Reserviert", "8": "Nicht verfügbar", "9": "Fehler"}}
  - {id: vehicle_state, name: "Fahrzeugstatus", unit: "", source: {conn: modbus, unit: 1, address: 122, type: int16},
     labels: {"1": "Kein Fahrzeug", "2": "Fahrzeug angesteckt", "3": "Fahrzeug lädt", "4": "Lädt (Belüftung nötig)", "5": "Fehler"}}
  - {id: relay, name: "Laderelais", unit: "", source: {conn: modbus, unit: 1, address: 140, type: uint16},
     labels: {"0": "Aus", "1": "Ein"}}
  - {id: charge_power, name: "Ladeleistung", unit: "W", source: {conn: modbus, unit: 1, address: 220, type: int32}}
  - {id: power_l1, name: "Ladeleistung L1", unit: "W", source: {conn: modbus, unit: 1, address: 206, type: int32}}
  - {id: power_l2, name: "Ladeleistung L2", unit: "W", source: {conn: modbus, unit: 1, address: 208, type: int32}}
  - {id: power_l3, name: "Ladeleistung L3", unit: "W", source: {conn: modbus, unit: 1, address: 210, type: int32}}
  - {id: current_l1, name: "Strom L1", unit: "A", source: {conn: modbus, unit: 1, address: 212, type: int32, scale: 0.001}}
  - {id: current_l2, name: "Strom L2", unit: "A", source: {conn: modbus, unit: 1, address: 214, type: int32, scale: 0.001}}
  - {id: current_l3, name: "Strom L3", unit: "A", source: {conn: modbus, unit: 1, address: 216, type: int32, scale: 0.001}}
  - {id: voltage_l1, name: "Spannung L1", unit: "V", source: {conn: modbus, unit: 1, address: 222, type: int32}}
  - {id: energy_total, name: "Zählerstand", unit: "Wh", source: {conn: modbus, unit: 1, address: 218, type: int32}}
  - {id: session_energy, name: "Energie dieser Ladung", unit: "Wh", source: {conn: modbus, unit: 1, address: 716, type: uint32}}
  - {id: session_duration, name: "Dauer dieser Ladung", unit: "s", source: {conn: modbus, unit: 1, address: 718, type: uint32}}
  - {id: signaled_current, name: "Signalisierter Ladestrom", unit: "A", source: {conn: modbus, unit: 1, address: 706, type: uint16}}
  - {id: max_ev_current, name: "Max. Strom des Fahrzeugs", unit: "A", source: {conn: modbus, unit: 1, address: 715, type: uint16}}
  - {id: hems_current_limit, name: "HEMS-Stromgrenze", unit: "A", source: {conn: modbus, unit: 1, address: 2000, type: uint16}}
  - {id: hems_power_limit, name: "HEMS-Leistungsgrenze", unit: "W", source: {conn: modbus, unit: 1, address: 2002, type: uint16}}
  - {id: hems_power_min, name: "Min. Ladeleistung", unit: "W", source: {conn: modbus, unit: 1, address: 2012, type: uint16}}
  - {id: hems_power_max, name: "Max. Ladeleistung", unit: "W", source: {conn: modbus, unit: 1, address: 2013, type: uint16}}
  - {id: safe_current, name: "Strom bei Kommunikationsausfall", unit: "A", source: {conn: modbus, unit: 1, address: 131, type: uint16}}
  - {id: comm_timeout, name: "Zeit bis Kommunikationsausfall", unit: "s", source: {conn: modbus, unit: 1, address: 132, type: uint16}}
  - {id: hems_mode, name: "Modbus/HEMS-Modus", unit: "", source: {conn: modbus, unit: 1, address: 2010, type: uint16},
     labels: {"0": "Aus", "1": "Nur lesen", "2": "Lesen und schreiben"}}
  - {id: hems_comm_status, name: "HEMS-Kommunikation", unit: "", source: {conn: modbus, unit: 1, address: 2011, type: uint16},
     labels: {"0": "In Ordnung", "1": "Zeitüberschreitung (Safe Current aktiv)"}}
  - {id: phase_switch_mode, name: "Phasenumschaltung", unit: "", source: {conn: modbus, unit: 1, address: 2020, type: uint16},
     labels: {"0": "Nur einphasig", "1": "Nur dreiphasig", "2": "Dynamisch", "3": "Nur ohne Fahrzeug"}}
  - {id: assigned_phases, name: "Genutzte Phasen", unit: "", source: {conn: modbus, unit: 1, address: 2023, type: uint16},
     labels: {"0": "Keine", "1": "Einphasig", "2": "Dreiphasig"}}
  - {id: authorization, name: "Freigabe (RFID)", unit: "", source: {conn: modbus, unit: 1, address: 2030, type: uint16},
     labels: {"0": "Nicht nötig (Autostart)", "1": "Freigegeben", "2": "Nicht freigegeben"}}
controls:
  - id: power_limit
    name: "Ladeleistungs-Grenze"
    unit: "W"
    target: {conn: modbus, unit: 1, address: 2002, type: uint16}
    min: 0
    max: 22080
    refresh_s: 30
    release: 11040
    release_datapoint: hems_power_max
    requires:
      datapoint: hems_mode
      value: 2
      text: "Die Wallbox nimmt keine Vorgaben an: Modbus/HEMS steht nicht auf „Lesen und Schreiben“."
checks:
  - id: found
    label: "Modbus lesend"
    ok_text: "Die Wallbox antwortet per Modbus TCP."
    test: {kind: datapoints_ok, datapoints: [ocpp_status, charge_power, hems_mode]}
    guide:
      - "In der Weboberfläche der Wallbox (Installateur-Anmeldung) unter Modbus/HEMS den Modbus-TCP-Server aktivieren."
      - "Die Wallbox erlaubt meist nur eine Modbus-Verbindung. Ist ein anderes System verbunden (Energiemanager, Visualisierung), dieses trennen."
      - "Firmware mindestens 1.5 (siehe Weboberfläche), sonst fehlen Teile der Register."
  - id: phase_switch
    label: "Dynamische Phasenumschaltung"
    ok_text: "Die Wallbox wechselt selbst zwischen einphasig und dreiphasig, je nach Leistungsgrenze der Box."
    test:
      kind: datapoint_equals
      datapoint: phase_switch_mode
      value: 2
      warn_text: "Die Phasenumschaltung ist nicht auf „dynamisch“ gestellt. Laden mit wenig PV-Überschuss (einphasig ab 1,4 kW) ist dann nicht möglich."
    guide:
      - "In der Weboberfläche der Wallbox die Phasenumschaltung auf „Dynamische Phasenumschaltung“ stellen."
      - "Die Wallbox braucht dafür ein Umschaltschütz bzw. die passende Ausstattung (laut Datenblatt prüfen)."
  - id: hems_write
    label: "Steuerung durch die Box möglich"
    ok_text: "Modbus ist auf „Lesen und Schreiben“ gestellt."
    test:
      kind: datapoint_equals
      datapoint: hems_mode
      value: 2
      warn_text: "Modbus ist nur zum Lesen freigegeben. Für die Ladesteuerung (ab M5) muss „HEMS Lesen und Schreiben“ eingestellt sein."
    guide:
      - "In der Weboberfläche der Wallbox den HEMS-Modus auf „Lesen und Schreiben“ stellen."
      - "„Safe Current“ festlegen, also den Strom, mit dem die Wallbox lädt, wenn die Box ausfällt (0 A = Pause, sonst 6–16 A)."
  - id: control
    label: "Steuerung durch die Box freigegeben"
    ok_text: "Die Box darf die Ladeleistung vorgeben."
    test: {kind: control_allowed}
    guide:
      - "Unter Quillmere Energy › Einstellungen › Wallbox › „Wallbox steuern“ freigeben, wenn kein anderes System (Energiemanager, Wechselrichter-Lastmanagement) die Wallbox steuert."
)yaml";

// MENNEKES AMTRON Professional (also AMTRON Charge Control, AMEDIO Professional; charge controllers
// ECU-BRx and ECU-BBx) from controller software 5.12, model text and voltages from 5.22. Register
// 1000 is the HEMS current limit in A for all phases: 0 pauses, else 6 to 32 A. The wallbox cannot
// switch phases over Modbus, so the power limit becomes a three-phase current at 690 W per ampere,
// fraction dropped, and 0 below 6 A. The model text begins with "CC612" from software 5.22 on.
constexpr std::string_view kAmtronProfessional = R"yaml(
id: mennekes-amtron-professional
name: "MENNEKES AMTRON Professional"
manufacturer: "MENNEKES"
category: wallbox
match:
  probe: {unit: 1, address: 142, count: 3, ascii: "CC612"}
connections:
  modbus: {type: modbus, port: 502}
datapoints:
  - {id: ocpp_status, name: "Ladepunkt-Status", unit: "", source: {conn: modbus, unit: 1, address: 104, type: uint16},
     labels: {"0": "Bereit", "1": "Belegt", "2": "Reserviert", "3": "Nicht verfügbar", "4": "Fehler", "5": "Vorbereitung",
              "6": "Lädt", "7": "Pausiert (Wallbox)", "8": "Pausiert (Fahrzeug)", "9": "Beendet"}}
  - {id: vehicle_state, name: "Fahrzeugstatus", unit: "", source: {conn: modbus, unit: 1, address: 122, type: uint16},
     labels: {"1": "Kein Fahrzeug", "2": "Fahrzeug angesteckt", "3": "Fahrzeug lädt", "4": "Lädt (Belüftung nötig)", "5": "Fehler"}}
  - {id: charge_power, name: "Ladeleistung", unit: "W", source: {conn: modbus, unit: 1, address: 220, type: uint32}}
  - {id: power_l1, name: "Ladeleistung L1", unit: "W", source: {conn: modbus, unit: 1, address: 206, type: uint32}}
  - {id: power_l2, name: "Ladeleistung L2", unit: "W", source: {conn: modbus, unit: 1, address: 208, type: uint32}}
  - {id: power_l3, name: "Ladeleistung L3", unit: "W", source: {conn: modbus, unit: 1, address: 210, type: uint32}}
  - {id: current_l1, name: "Strom L1", unit: "A", source: {conn: modbus, unit: 1, address: 212, type: uint32, scale: 0.001}}
  - {id: current_l2, name: "Strom L2", unit: "A", source: {conn: modbus, unit: 1, address: 214, type: uint32, scale: 0.001}}
  - {id: current_l3, name: "Strom L3", unit: "A", source: {conn: modbus, unit: 1, address: 216, type: uint32, scale: 0.001}}
  - {id: voltage_l1, name: "Spannung L1", unit: "V", source: {conn: modbus, unit: 1, address: 222, type: uint32}}
  - {id: energy_total, name: "Zählerstand", unit: "Wh", source: {conn: modbus, unit: 1, address: 218, type: uint32}}
  - {id: session_energy, name: "Energie dieser Ladung", unit: "Wh", source: {conn: modbus, unit: 1, address: 705, type: uint16}}
  - {id: session_duration, name: "Dauer dieser Ladung", unit: "s", source: {conn: modbus, unit: 1, address: 709, type: uint16}}
  - {id: signaled_current, name: "Signalisierter Ladestrom", unit: "A", source: {conn: modbus, unit: 1, address: 706, type: uint16}}
  - {id: min_current, name: "Min. Ladestrom", unit: "A", source: {conn: modbus, unit: 1, address: 712, type: uint16}}
  - {id: hems_current_limit, name: "HEMS-Stromgrenze", unit: "A", source: {conn: modbus, unit: 1, address: 1000, type: uint16}}
  - {id: safe_current, name: "Strom bei Kommunikationsausfall", unit: "A", source: {conn: modbus, unit: 1, address: 131, type: uint16}}
  - {id: comm_timeout, name: "Zeit bis Kommunikationsausfall", unit: "s", source: {conn: modbus, unit: 1, address: 132, type: uint16}}
  - {id: operator_limit, name: "Betreiber-Stromgrenze", unit: "A", source: {conn: modbus, unit: 1, address: 134, type: uint16}}
controls:
  - id: power_limit
    name: "Ladeleistungs-Grenze"
    unit: "W"
    target: {conn: modbus, unit: 1, address: 1000, type: uint16, scale: 690}
    min: 0
    max: 22080
    refresh_s: 30
    release: 11040
    zero_below: 6
checks:
  - id: found
    label: "Modbus lesend"
    ok_text: "Die Wallbox antwortet per Modbus TCP."
    test: {kind: datapoints_ok, datapoints: [ocpp_status, vehicle_state, hems_current_limit]}
    guide:
      - "In der Weboberfläche der Wallbox (Installateur-Anmeldung) „Modbus TCP Server“ einschalten, Port 502."
      - "ECU-Software mindestens 5.12, für Leistung und Spannungen 5.22 oder neuer (siehe Weboberfläche)."
      - "Ist ein anderer Energiemanager per Modbus verbunden, diesen trennen."
  - id: control
    label: "Steuerung durch die Box freigegeben"
    ok_text: "Die Box darf den Ladestrom vorgeben."
    test: {kind: control_allowed}
    guide:
      - "Unter Quillmere Energy › Einstellungen › Wallbox › „Wallbox steuern“ freigeben, wenn kein anderes System die Wallbox steuert."
      - "In der Weboberfläche der Wallbox „Safe Current“ festlegen (Strom, mit dem sie lädt, wenn die Box ausfällt)."
)yaml";

// The order matters to a search, because match_template and probe_template both return the first
// template that fits. The Fronius text is matched by its SunSpec names alone and has no probe. The
// two wallbox texts have only a probe, so they are told apart by registers: first one register at
// 141 that must begin with "AM", then three at 142, which hold six characters, of which the first
// five must be "CC612". A new text needs an entry here and a larger array size; a size raised
// without an entry would leave an empty view at the end of the list.
constexpr std::array<std::string_view, 3> kTexts = {kFroniusGen24, kAmtron4You, kAmtronProfessional};

}  // namespace

// The array becomes a span without copying. The array and the string literals behind its views
// have static storage, so the span and the views stay valid as long as the program runs. The ids
// inside these texts are also used outside them: a configured device names its template by exactly
// this id, and live values are stored under the device id and the datapoint id. After a change of
// a template id, devices configured with the old one count as having an unknown template, and
// poll_devices leaves them alone.
std::span<const std::string_view> builtin_template_texts() { return kTexts; }

// Works on whatever list it is given, so the failure path can be reached with a broken text
// without ending the process; builtin_templates passes the compiled-in table. On success the
// result holds exactly one template per text, at the same position. The texts need to live only
// during the call as far as the result goes, since Template keeps its words in std::string
// members. Ids are not compared with each other here: if two texts carried the same id, both would
// be in the list and find_template would return the earlier one.
std::expected<std::vector<Template>, std::string> read_builtin_templates(std::span<const std::string_view> texts) {
  std::vector<Template> out;
  // Each text that reads adds exactly one template, so this capacity is enough for the whole loop.
  // With the three built-in texts the vector allocates once for three templates and does not move
  // earlier ones to a larger block while it is filled.
  out.reserve(texts.size());
  // The loop variable is a copy of the view, a pointer and a length, not of the YAML text, which
  // runs to many lines per template. An empty list skips the loop and gives an empty vector as a
  // success, not an error.
  for (const std::string_view text : texts) {
    // Each text must hold exactly one YAML document. References inside a text go by name: the
    // checks, the storage section and the `requires` and `release_datapoint` of a control name
    // datapoints of the same template, and each source names one of its connections. Whoever
    // renames hems_power_max in the AMTRON 4You text, for example, has to follow it in the
    // release_datapoint of power_limit. The raw strings begin with a line break right after the
    // opening parenthesis, so the first line of each text is empty and `id` stands on the second.
    auto t = read_template(text);
    // The first failure ends the reading; templates already in `out` are destroyed with it and
    // later texts are not looked at, so one run reports one broken text. The explicit std::string
    // is needed because a string_view cannot be joined to a literal with + before C++26. If the
    // reader's message were "x", the result would be "eingebaute Vorlage ist gültig: x". Nothing
    // added here tells which text of the list was being read; the place named in the reader's
    // message counts within that one text.
    if (!t) return std::unexpected(std::string(kBuiltinBroken) + ": " + t.error());
    // Moving takes over the strings, maps and vectors of the template instead of copying every
    // datapoint, check and guide line. `t` is a fresh object in each round and is not used after
    // this line, so its emptied state does no harm. Appending at the end is what keeps the order
    // of the texts.
    out.push_back(std::move(*t));
  }
  // The vector is a local, so it is moved into the expected and not copied. Reaching this line
  // means that every text has been read.
  return out;
}

// Every call parses all texts again and returns a separate list, so it is meant to be called once
// at start and the list kept. find_template, match_template and probe_template hand out pointers
// to templates of the list they were given; the list must therefore outlive those pointers and
// must not grow or be reordered while they are in use. A caller gets either the complete list or
// no return at all, so it need not check for a partly filled one.
std::vector<Template> builtin_templates() {
  // The input is fixed when the program is built: no file, setting or device reply takes part. A
  // failure here thus comes back on each start of the same program, and trying again would not
  // help.
  auto templates = read_builtin_templates(builtin_template_texts());
  // Past this block the expected is known to hold a list, because the branch does not return. That
  // is what allows the dereference in the return statement without a second test.
  if (!templates) {
    std::cerr << templates.error() << std::endl;
    // std::exit runs the handlers registered with atexit and destroys static objects, but it does
    // not unwind the stack: locals of this function and of its callers are not destroyed. Anything
    // a caller must release in a destructor is therefore not released on this path, which speaks
    // for calling this function early, before such resources are held. Status 1 lets whatever
    // started the process see that the start failed.
    std::exit(1);
  }
  // The dereferenced expected is an lvalue, so returning it without std::move would copy the whole
  // list with all its texts; the automatic move of a returned local applies to `templates` itself,
  // not to the vector inside it.
  return std::move(*templates);
}

}  // namespace qlm_devices
