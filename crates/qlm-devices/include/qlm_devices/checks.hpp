#pragma once
// Commissioning checks: the steps of a template evaluated from what the last poll left behind.
// Reads only; never talks to the device and never fails.
#include <string_view>
#include <vector>

#include "qlm_core/registry.hpp"
#include "qlm_devices/device_config.hpp"
#include "qlm_devices/poll.hpp"
#include "qlm_devices/template.hpp"

namespace qlm_devices {

// Joins the problems of a "datapoints_ok" step: blank, middle dot, blank.
inline constexpr std::string_view kProblemJoin = " \u00B7 ";

// One result per check of the template, in its order.
std::vector<CheckResult> checks(const DeviceConfig& device, const Template& tmpl, const DeviceState& state,
                                const qlm_core::Registry& registry);

}  // namespace qlm_devices
