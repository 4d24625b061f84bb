#pragma once
// Company-car charging records: the settings and the home-charging sessions, held together in
// STORE for the life of the process and kept in "fleet.json"; the yearly rates (the user's,
// else the official flat rate of the installation's country).
//
// Lock order: STORE may be held while the car store's lock is taken (through the car list) and
// then LAST (tick.hpp); the configuration lock is released before STORE is taken; the decision
// log is written with no fleet lock held.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box::fleet {

struct FleetConfig {
  bool enabled = false;          // sessions are recorded
  bool company_enabled = false;  // company-car billing is on
  std::vector<std::string> company_vehicles;  // car ids, stored as sent
  std::optional<std::string> default_vehicle;
  std::string vehicle;   // licence plate or description, for the CSV head
  std::string employee;  // for the CSV head
  std::string employer;  // for the CSV head
  qlm_core::json::LastWinsMap<double> rates;  // "2026" → ct/kWh; the later of a year given twice

  bool operator==(const FleetConfig&) const = default;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using C = FleetConfig;
    return record("FleetConfig", field("enabled", &C::enabled), field("company_enabled", &C::company_enabled),
                  field("company_vehicles", &C::company_vehicles), field("default_vehicle", &C::default_vehicle),
                  field("vehicle", &C::vehicle), field("employee", &C::employee), field("employer", &C::employer),
                  field("rates", &C::rates));
  }
};

struct Session {
  std::string id;  // "s" and the start in Unix ms
  std::int64_t start = 0;
  std::optional<std::int64_t> end;  // none while the car is plugged in
  double energy_wh = 0;
  bool company = false;
  std::string note;
  std::optional<std::string> vehicle;  // car id
  std::optional<double> meter_start;   // the wallbox's meter at the start, Wh

  bool operator==(const Session&) const = default;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using S = Session;
    return record("Session", field("id", &S::id, required), field("start", &S::start, required),
                  field("end", &S::end), field("energy_wh", &S::energy_wh, required),
                  field("company", &S::company, required), field("note", &S::note), field("vehicle", &S::vehicle),
                  field("meter_start", &S::meter_start));
  }
};

struct Store {
  FleetConfig config;
  std::vector<Session> sessions;  // in the order they were opened, the newest last

  bool operator==(const Store&) const = default;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Store", field("config", &Store::config), field("sessions", &Store::sessions));
  }
};

// The store, loaded by the first holder that finds it empty and never reloaded.
extern Guarded<std::optional<Store>> STORE;
// The store of a locked STORE, loaded first when absent: "fleet.json", or the default store
// when the file is missing (silently) or does not read (set aside as
// "fleet.json.unlesbar-<ms>" with a warning).
Store& loaded(std::optional<Store>& slot);

std::filesystem::path path();
// The text of "fleet.json": pretty, two blanks per level, no final line break.
std::string file_text(const Store& store);
// Writes "fleet.json" whole. A failure is logged at warn and returned as
// "Dienstwagen-Daten nicht gespeichert: <the system's text>"; the store keeps the change.
std::expected<void, std::string> save(const Store& store);

// Replaces the settings after the rates are checked in key order; the sessions stay.
std::expected<void, std::string> set_config(const FleetConfig& config);

// What a session edit does to the car: none leaves it, an empty inner value clears it.
using VehicleEdit = std::optional<std::optional<std::string>>;
// Edits one session; "Ladung nicht gefunden" when no session has the id (then nothing is saved).
std::expected<void, std::string> set_session(const std::string& id, std::optional<bool> company,
                                             const std::optional<std::string>& note, const VehicleEdit& vehicle);

// The official flat rates for charging a company car at home, by country and year.
struct OfficialRate {
  std::string_view country;
  std::string_view year;
  double ct;
  std::string_view source;
};
inline constexpr OfficialRate OFFICIAL[] = {
    {"AT", "2026", 32.806, "BMF, Sachbezugswerteverordnung"},
    {"DE", "2026", 34.0, "BMF-Schreiben 11.11.2025"},
};

struct Official {
  double ct = 0;
  bool provisional = false;  // an earlier year's rate stands in
};
// The country's row of this year, else its newest earlier one (provisional), else none.
std::optional<Official> official_for(std::string_view year);
// The user's rate of the local year of `ms`, else the official one, else none.
std::optional<double> rate_for(const FleetConfig& config, std::int64_t ms);
// "country" of "config.json", read on every call; "AT" when there is none.
std::string country();
// "YYYY-MM" of `ms` in local time.
std::string month_of(std::int64_t ms);

// For tests: STORE absent again, so the next holder reads the file.
void reset_for_tests();

}  // namespace qlm_box::fleet
