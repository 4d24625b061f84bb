/*
 * Validates the planner's settings and returns the first problem as a German sentence, or nothing
 * if all pass. PlanParams::validate looks up the price zone, then runs two groups of range checks
 * with the main roof plane between them, and ends with the additional planes. Groups and planes go
 * through first_failing, which hands each row to check_range.
 */
#include "qlm_mod_energy/plan_params.hpp"

#include "qlm_mod_energy/params.hpp"

namespace qlm_mod_energy::plan {

namespace {

struct RangeCheck {
  const char* label;
  const char* unit;
  double value, lo, hi, divisor;
};

// Row order decides which message the user sees, since later rows are not tested after a failure.
std::optional<std::string> first_failing(std::initializer_list<RangeCheck> checks) {
  for (const RangeCheck& c : checks) {
    if (auto msg = check_range(c.label, c.unit, c.value, c.lo, c.hi, c.divisor)) return msg;
  }
  return std::nullopt;
}

// The checks of a roof plane; the main plane uses the same labels and ranges.
std::optional<std::string> check_plane(double kwp, double tilt, double azimuth) {
  return first_failing({
      {"PV-Leistung", " kWp", kwp, 0, 1000, 1},
      {"Neigung", "°", tilt, 0, 90, 1},
      {"Ausrichtung", "°", azimuth, -180, 180, 1},
  });
}

}  // namespace

std::optional<std::string> PlanParams::validate() const {
  // An empty zone passes; any other must be in the zone table, where ASCII case does not matter.
  if (!zone.empty() && !prices::entsoe_eic(zone)) return "Unbekannte Gebotszone " + zone + ".";
  // The range checks run in their own order, not in field order: it decides which message wins.
  if (auto msg = first_failing({
          {"Aufschlag (netto)", " ct/kWh", surcharge_ct, 0, 100, 1},
          {"Arbeitspreis (brutto)", " ct/kWh", buy_fixed_ct, 0, 200, 1},
          {"Umsatzsteuer", " %", vat_pct, 0, 30, 1},
          {"Vergütung (fix)", " ct/kWh", feedin_ct, -50, 100, 1},
          {"Abschlag (Spot)", " ct/kWh", feedin_fee_ct, 0, 50, 1},
          {"Wirkungsgrad", " %", efficiency_pct, 50, 100, 1},
          {"Abnutzung", " ct/kWh", wear_ct, 0, 50, 1},
          {"Reserve", " %", reserve_pct, kReserveMinPct, kReserveMaxPct, 1},
          {"Lade-/Entladeleistung", " kW", battery_max_w, 500, 100000, 1000},
          {"Kapazität", " kWh", capacity_wh, 0, 1000000, 1000},
      })) {
    return msg;
  }
  if (auto msg = check_plane(pv_kwp, tilt, azimuth)) return msg;
  if (auto msg = first_failing({
          {"Breitengrad", "°", lat, -90, 90, 1},
          {"Längengrad", "°", lon, -180, 180, 1},
          {"Sicherheitsabschlag", " %", pv_safety_pct, 0, 80, 1},
          {"Grundlast", " kW", base_load_w, 0, 50000, 1000},
      })) {
    return msg;
  }
  // Tested before the loop, so too many planes are reported ahead of a bad value in one of them.
  // The text carries its own number and must change together with kMaxPvFields.
  if (pv_fields.size() > kMaxPvFields) return "Höchstens 6 Dachflächen.";
  for (const PvField& f : pv_fields) {
    if (auto msg = check_plane(f.kwp, f.tilt, f.azimuth)) return msg;
  }
  return std::nullopt;
}

}  // namespace qlm_mod_energy::plan
