#pragma once
// The box's writes to the devices: a control of a template (the wallbox's power limit), a
// battery command through the SunSpec storage model, and the hand-back of a wallbox. Each write
// that changes a value, fails at the device or is forced goes into the command log.
//
// A write needs the device's permission (`allow_control`), except a forced one: a forced write
// hands control back, which must also reach a device whose permission was just withdrawn.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qlm_devices/control.hpp"

namespace qlm_box {

struct App;

namespace energy {

// Two values of a control closer than this (in the control's unit) count as the same.
inline constexpr double kControlStep = 50;
// Two charge commands of the battery closer than this (W) count as the same.
inline constexpr double kStorageStepW = 300;
// An unchanged battery command is sent again after more than this many whole seconds.
inline constexpr std::int64_t kStorageRepeatS = 299;

// Writes `value` to the control `control_id` of the device: checks the device, the control,
// the permission, the template's precondition and bounds; then writes unless the value only
// repeats the last one within the control's refresh time (a forced write always goes out).
boost::asio::awaitable<std::expected<void, std::string>> command(App& app, std::string device_id,
                                                                 std::string control_id, double value, bool force);

// Gives the device's battery a command: checks the device, its battery control and the
// permission; then writes unless it only repeats the last command within 300 s.
boost::asio::awaitable<std::expected<void, std::string>> storage_command(App& app, std::string device_id,
                                                                         qlm_devices::StorageCmd cmd, bool force);

// Hands the wallbox back: writes the value at which it runs on its own settings (its fresh
// `release_datapoint` within the bounds, else the control's `release`), records the hand-back
// or its failure in the decision log with `reason`, and forgets that the box controls it.
// A device without template or without a control "power_limit" is left alone entirely.
boost::asio::awaitable<void> release(App& app, std::string device_id, std::string reason);

// The planner's hand-back: gives the battery back when `id` is the storage the plan is
// steering, with `reason` in the decision log, and does nothing otherwise. The planner sits
// above the energy control and puts its own in place before the server starts; without one no
// plan steers a battery.
using PlanRelease = std::function<boost::asio::awaitable<void>(App& app, std::string id, std::string reason)>;
void set_plan_release(PlanRelease release);
// Runs the planner's hand-back, when there is one.
boost::asio::awaitable<void> release_plan(App& app, std::string id, std::string reason);

// "Normalbetrieb", "Halten (nicht entladen)", "Netzladen 3,0 kW".
std::string storage_label(const qlm_devices::StorageCmd& cmd);

// The number that stands for a battery command in the log and the repeat rule: auto 0,
// hold -1, charge its power but at least 1 W.
double storage_value(const qlm_devices::StorageCmd& cmd);

}  // namespace energy
}  // namespace qlm_box
