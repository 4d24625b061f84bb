#pragma once
// The money and energy account of one local day from its quarter-hour records: the real grid
// cost, the cost of the whole load without PV, and the part of the saving due to the plan's
// battery interventions (two simulated batteries compared). Pure; never fails.
#include <cstdint>
#include <optional>
#include <span>

#include "qlm_core/json.hpp"

namespace qlm_mod_energy::savings {

// One quarter hour of the day, in time order. Powers are means in W: grid positive imports,
// battery positive discharges.
struct Quarter {
  std::int64_t ts_ms = 0;
  double buy_ct = 0;
  double sell_ct = 0;
  double pv_w = 0;
  double grid_w = 0;
  double battery_w = 0;
  bool intervention = false;  // the plan had control of the battery
};

// The battery as the day account models it.
struct Battery {
  double capacity_wh = 0;
  double reserve_pct = 0;
  double efficiency_pct = 0;  // round trip
  double max_w = 0;
};

// Amounts in ct and kWh rounded to 2 decimals (halves away from zero, never -0).
struct Day {
  double actual_ct = 0;
  double quillmere_ct = 0;
  double nopv_ct = 0;
  double import_kwh = 0;
  double export_kwh = 0;
  double load_kwh = 0;
  double pv_kwh = 0;
  std::uint32_t quarters = 0;
  std::uint32_t interventions = 0;

  bool operator==(const Day&) const = default;

  // Every key required; further keys ignored.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Day", field("actual_ct", &Day::actual_ct, required),
                  field("quillmere_ct", &Day::quillmere_ct, required), field("nopv_ct", &Day::nopv_ct, required),
                  field("import_kwh", &Day::import_kwh, required), field("export_kwh", &Day::export_kwh, required),
                  field("load_kwh", &Day::load_kwh, required), field("pv_kwh", &Day::pv_kwh, required),
                  field("quarters", &Day::quarters, required),
                  field("interventions", &Day::interventions, required));
  }
};

// The day's account. `quillmere_ct` needs the battery, a known start state of charge and at
// least one intervention; it is 0 otherwise.
Day day(std::span<const Quarter> quarters, const std::optional<Battery>& battery, bool soc_known,
        double soc_start_pct);

}  // namespace qlm_mod_energy::savings
