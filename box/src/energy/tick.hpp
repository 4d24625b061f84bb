#pragma once
// The energy runtime's steps in the control loop's tick: the wallbox control step and the
// box's own energy datapoints.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "energy/config.hpp"
#include "energy/runtime.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_mod_energy/controller.hpp"
#include "qlm_mod_energy/params.hpp"

namespace qlm_box {

struct App;

namespace energy {

// The box's own energy values in the registry.
inline constexpr std::string_view kWallboxMode = "quillmere.wallbox_mode";
inline constexpr std::string_view kWallboxFast = "quillmere.wallbox_fast";
inline constexpr std::string_view kWallboxMaxCurrent = "quillmere.wallbox_max_current";
inline constexpr std::string_view kBatteryReserve = "quillmere.battery_reserve";
inline constexpr std::string_view kExtraPvPower = "quillmere.extra_pv_power";
inline constexpr std::string_view kPvPower = "quillmere.pv_power";
inline constexpr std::string_view kHousePower = "quillmere.house_power";

// "Aus", "PV-Überschuss", "Sofort": a wallbox mode as the setting datapoint shows it.
std::string_view mode_label(qlm_mod_energy::Mode m);

// Puts the previous wallbox mode back once the car has been unplugged for 60 s after fast
// charging. Reports no failure to the loop.
void fast_return_watch(App& app);
// Keeps the registry's PV and house totals with the additional PV plant in step with the settings.
void publish_extra_pv(App& app);
// Writes the box's setting datapoints ("quillmere.wallbox_mode" ...) from the configuration.
void publish_virtual(App& app);
// A group write or response from the bus on `ga` (main/middle/sub): the power of the extra PV
// plant when its source is KNX and the settings name this group address (reads carry no value).
void extra_pv_telegram(App& app, std::string_view ga, const qlm_knx::knxip::Telegram& telegram);
// The wallbox control step: reads the registry, runs the controller, writes the wallbox limit
// or hands control back, logs changed decisions. Always returns to the loop.
boost::asio::awaitable<void> tick(App& app);

// The box's own rules on a controller decision, in this order: the backup-power override
// (a fresh "backup_mode" of the inverter of at least 0.5 pauses the wallbox, except in mode
// off), the fast-charging current, the highest charging current (with a sentence on it).
void apply_rules(App& app, const EnergyConfig& cfg, qlm_mod_energy::Decision& d);
// Whether a decision goes to the decision log (`mono`: monotonic ms); notes it in the runtime
// when it does. A decision equal in key and phases to the last one logged never does, nor do
// pv_wait and pv_hold; a key logged less than 300 s ago only when it is no_data or off.
bool log_decision(EnergyRuntime& rt, const qlm_mod_energy::Decision& d, std::int64_t mono);

// The local midnight that starts the current month (a midnight that the clock skips: the first
// instant of that day; one that occurs twice: the earlier), Unix ms.
std::int64_t month_start_ms();
// The controller's peak of this month, W.
double month_peak_w(App& app);
// The quarter-hour import the grid may see: the larger of the peak limit of the settings and
// the month peak, W; none when that is not above 0.
std::optional<double> peak_allowed_w(App& app);

}  // namespace energy
}  // namespace qlm_box
