#pragma once
// Settings of the wallbox controller, their checks, and the two text helpers that every energy
// message uses (range complaint and kW text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlm_mod_energy {

// Operating mode of the wallbox control; JSON words "off", "pv", "fast".
enum class Mode : std::uint8_t { off, pv, fast };

// What the wallbox does while a measurement is missing; JSON words "pause", "min", "full".
enum class Fallback : std::uint8_t { pause, min, full };

std::string_view to_word(Mode m);
std::string_view to_word(Fallback f);
std::optional<Mode> mode_from_word(std::string_view w);
std::optional<Fallback> fallback_from_word(std::string_view w);
// "Off", "Pv", "Fast": how a report of configuration changes names a mode.
std::string_view display_name(Mode m);

// Powers in W, times in s, currents in A per phase, states of charge in %.
// Field order is the order of the JSON form.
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
};

// None when `value` is finite and lo <= value <= hi, else
// "{label} muss zwischen {lo} und {hi}{unit} liegen." with both bounds divided by `divisor` and
// shown with at most two decimals and a decimal comma. `unit` carries its own leading blank.
std::optional<std::string> check_range(std::string_view label, std::string_view unit, double value, double lo,
                                       double hi, double divisor);

// A power in W as kW text with one decimal and a decimal comma: 1500 -> "1,5 kW".
std::string kw(double w);

}  // namespace qlm_mod_energy
