#pragma once
// Settings of the wallbox controller, their checks, and the two text helpers that every energy
// message uses (range complaint and kW text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qlm_core/json.hpp"

namespace qlm_mod_energy {

// Operating mode of the wallbox control; JSON words "off", "pv", "fast".
enum class Mode : std::uint8_t { off, pv, fast };

// What the wallbox does while a measurement is missing; JSON words "pause", "min", "full".
enum class Fallback : std::uint8_t { pause, min, full };

constexpr auto json_enum(std::type_identity<Mode>) {
  return qlm_core::json::words<Mode>({{Mode::off, "off"}, {Mode::pv, "pv"}, {Mode::fast, "fast"}});
}
constexpr auto json_enum(std::type_identity<Fallback>) {
  return qlm_core::json::words<Fallback>(
      {{Fallback::pause, "pause"}, {Fallback::min, "min"}, {Fallback::full, "full"}});
}

// "Off", "Pv", "Fast": how a report of configuration changes names a mode.
std::string_view display_name(Mode m);

// Powers in W, times in s, currents in A per phase, states of charge in %.
// JSON: an object (missing keys keep their defaults, unknown keys are skipped) or an array of
// the values in field order (missing values at its end keep their defaults).
struct Params {
  Mode mode = Mode::off;
  double battery_release_soc = 90;
  double battery_release_hyst = 5;
  double battery_rest_w = 500;
  double max_current_a = 0;  // 0: no limit of its own
  double fast_current_a = 16;  // 0: full wallbox power
  bool customer_fast = true;
  bool customer_reserve = false;
  bool phase_switching = true;
  double min_1ph_w = 1380;
  double max_1ph_w = 3680;
  double min_3ph_w = 4140;
  double max_3ph_w = 11000;
  double start_delay_s = 120;
  double stop_delay_s = 300;
  double switch_delay_s = 180;
  double phase_dwell_s = 600;
  bool peak_enabled = true;
  double peak_limit_w = 10000;
  double grid_max_w = 0;  // 0: no limit
  Fallback fallback = Fallback::min;

  // None when every setting lies in its range, else the complaint about the first one that does not.
  std::optional<std::string> validate() const;

  bool operator==(const Params&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Params", array_form, field("mode", &Params::mode),
                  field("battery_release_soc", &Params::battery_release_soc),
                  field("battery_release_hyst", &Params::battery_release_hyst),
                  field("battery_rest_w", &Params::battery_rest_w), field("max_current_a", &Params::max_current_a),
                  field("fast_current_a", &Params::fast_current_a), field("customer_fast", &Params::customer_fast),
                  field("customer_reserve", &Params::customer_reserve),
                  field("phase_switching", &Params::phase_switching), field("min_1ph_w", &Params::min_1ph_w),
                  field("max_1ph_w", &Params::max_1ph_w), field("min_3ph_w", &Params::min_3ph_w),
                  field("max_3ph_w", &Params::max_3ph_w), field("start_delay_s", &Params::start_delay_s),
                  field("stop_delay_s", &Params::stop_delay_s), field("switch_delay_s", &Params::switch_delay_s),
                  field("phase_dwell_s", &Params::phase_dwell_s), field("peak_enabled", &Params::peak_enabled),
                  field("peak_limit_w", &Params::peak_limit_w), field("grid_max_w", &Params::grid_max_w),
                  field("fallback", &Params::fallback));
  }
};

// None when `value` is finite and lo <= value <= hi, else
// "{label} muss zwischen {lo} und {hi}{unit} liegen." with both bounds divided by `divisor` and
// shown with at most two decimals and a decimal comma. `unit` carries its own leading blank.
std::optional<std::string> check_range(std::string_view label, std::string_view unit, double value, double lo,
                                       double hi, double divisor);

// A power in W as kW text with one decimal and a decimal comma: 1500 -> "1,5 kW".
std::string kw(double w);

}  // namespace qlm_mod_energy
