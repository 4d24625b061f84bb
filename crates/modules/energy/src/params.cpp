/*
 * Checks the energy settings against their ranges and words the first failure as a German
 * sentence. Params::validate walks a table of checks and leaves test and message to check_range,
 * so an empty optional means that all checks passed.
 */
#include "qlm_mod_energy/params.hpp"

#include <cmath>

#include "qlm_core/numbers.hpp"

namespace qlm_mod_energy {

std::string_view display_name(Mode m) {
  switch (m) {
    case Mode::pv:
      return "Pv";
    case Mode::fast:
      return "Fast";
    case Mode::off:
      // Leaves the switch for the shared return, which also covers a value outside the
      // enumerators.
      break;
  }
  return "Off";
}

// Both limits are inclusive, and NaN or infinity fails. divisor scales only the limits in the
// message, not the test: 500 W against 1000 to 7400 with divisor 1000 fails and names 1 and 7.4.
// It must not be 0.
std::optional<std::string> check_range(std::string_view label, std::string_view unit, double value, double lo,
                                       double hi, double divisor) {
  if (std::isfinite(value) && lo <= value && value <= hi) return std::nullopt;
  std::string msg(label);
  msg += " muss zwischen ";
  msg += qlm_core::decimal_comma_trimmed(lo / divisor, 2);
  msg += " und ";
  msg += qlm_core::decimal_comma_trimmed(hi / divisor, 2);
  msg += unit;
  msg += " liegen.";
  return msg;
}

std::string kw(double w) { return qlm_core::decimal_comma(w / 1000, 1) + " kW"; }

std::optional<std::string> Params::validate() const {
  struct Check {
    const char* label;
    const char* unit;
    double value, lo, hi, divisor;
    bool skip_zero;
  };
  // In this order, the first failing check is reported. The fast current is checked before the
  // highest current on purpose, although the fields stand the other way round.
  const Check checks[] = {
      {"Auto lädt ab", " %", battery_release_soc, 10, 100, 1, false},
      {"Hysterese", " %", battery_release_hyst, 1, 30, 1, false},
      {"Sofortladen mit", " A", fast_current_a, 6, 32, 1, true},
      {"Höchster Ladestrom", " A", max_current_a, 6, 32, 1, true},
      {"Speicher lädt beim Autoladen weiter mit", " kW", battery_rest_w, 0, 20000, 1000, false},
      {"Einphasig von", " kW", min_1ph_w, 1000, 7400, 1000, false},
      {"Einphasig bis", " kW", max_1ph_w, min_1ph_w, 7400, 1000, false},
      {"Dreiphasig von", " kW", min_3ph_w, 3000, 22000, 1000, false},
      {"Dreiphasig bis", " kW", max_3ph_w, min_3ph_w, 22000, 1000, false},
      {"Start nach", " s", start_delay_s, 0, 3600, 1, false},
      {"Stopp nach", " s", stop_delay_s, 0, 3600, 1, false},
      {"Umschalten nach", " s", switch_delay_s, 0, 3600, 1, false},
      {"Zurück auf 3-phasig frühestens", " s", phase_dwell_s, 0, 7200, 1, false},
      {"Grenze (15 Minuten)", " kW", peak_limit_w, 1000, 200000, 1000, false},
      {"Hausanschluss höchstens", " kW", grid_max_w, 0, 500000, 1000, false},
  };
  for (const auto& c : checks) {
    // Lets a current of exactly 0 pass although its range starts at 6. The order also matters for
    // the phase limits: min_1ph_w has passed its own check before it serves as lower limit for
    // max_1ph_w.
    if (c.skip_zero && c.value == 0) continue;
    if (auto msg = check_range(c.label, c.unit, c.value, c.lo, c.hi, c.divisor)) return msg;
  }
  return std::nullopt;
}

}  // namespace qlm_mod_energy
