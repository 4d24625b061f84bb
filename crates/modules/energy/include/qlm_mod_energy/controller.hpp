#pragma once
// The wallbox controller: one step per control-loop tick. Pure: no clock, no devices; the time
// and the local offset come in with the input, all memory lives in `Controller`.
//
// Signs: grid power positive is import, battery power positive is discharging.
#include <cstdint>
#include <optional>
#include <string>

#include "qlm_mod_energy/params.hpp"

namespace qlm_mod_energy {

// What the controller decided in one step. Only written as JSON (a missing decision as null).
struct Decision {
  std::optional<double> limit_w;  // W; none only for key "off" (the box does not steer)
  int phases = 0;                 // 0, 1 or 3
  std::string key;
  std::string text;
  std::optional<double> surplus_w;  // smoothed PV surplus, >= 0; mode pv only

  bool operator==(const Decision&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Decision", field("limit_w", &Decision::limit_w), field("phases", &Decision::phases),
                  field("key", &Decision::key), field("text", &Decision::text),
                  field("surplus_w", &Decision::surplus_w));
  }
};

// The quarter-hour peak account as last shown. Only written as JSON.
struct PeakStatus {
  std::int64_t window_start_ms = 0;
  double window_wh = 0;
  double projected_w = 0;
  double allowed_w = 0;
  double month_peak_w = 0;
  std::optional<double> last_window_w;

  bool operator==(const PeakStatus&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("PeakStatus", field("window_start_ms", &PeakStatus::window_start_ms),
                  field("window_wh", &PeakStatus::window_wh), field("projected_w", &PeakStatus::projected_w),
                  field("allowed_w", &PeakStatus::allowed_w), field("month_peak_w", &PeakStatus::month_peak_w),
                  field("last_window_w", &PeakStatus::last_window_w));
  }
};

// The live readings of one tick. A reading that is stale, failed or absent is none.
struct Input {
  std::optional<double> grid_w;
  std::optional<double> battery_w;
  std::optional<double> soc_pct;
  std::optional<double> wallbox_w;
  std::int64_t now_ms = 0;
  std::int32_t tz_offset_s = 0;  // local time minus UTC at now_ms
  bool has_storage = false;
  std::optional<bool> vehicle;  // false: no car plugged in; none: the wallbox does not tell
};

// The controller memory. Created with every field zero, false or absent; only `step` changes
// it (the energy runtime may seed `month_id` and `month_peak_w` from the history once).
struct Controller {
  std::optional<std::int64_t> start_since_ms;
  std::optional<std::int64_t> stop_since_ms;
  std::optional<std::int64_t> up_since_ms;
  std::optional<std::int64_t> down_since_ms;
  std::optional<double> smoothed_w;
  bool had_grid = false;
  std::int64_t last_ms = 0;
  std::optional<double> last_window_w;
  PeakStatus peak;
  std::int64_t last_switch_ms = 0;
  std::int64_t window_start_ms = 0;  // 0: none yet
  double window_wh = 0;
  double month_peak_w = 0;
  std::int32_t month_id = 0;  // local year * 100 + month; 0: none yet
  bool released = false;
  bool charging = false;
  std::uint8_t phases = 0;

  Decision step(const Params& p, const Input& in);
};

// Local year * 100 + month of the instant `ms` at the given offset from UTC.
std::int32_t month_key(std::int64_t ms, std::int32_t tz_offset_s);

}  // namespace qlm_mod_energy
