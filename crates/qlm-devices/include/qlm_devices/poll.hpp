#pragma once
// The device poll: every datapoint of a configured device read through its template into the
// registry, one read at a time, and the device's commissioning checks evaluated after it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qlm_core/registry.hpp"
#include "qlm_devices/device_config.hpp"
#include "qlm_devices/template.hpp"
#include "qlm_modbus/sunspec.hpp"

namespace qlm_devices {

// Time-out of every Modbus read of the poll.
inline constexpr std::chrono::milliseconds kPollReadTimeout{2500};

// Error text of a value that a device reports as missing.
inline constexpr std::string_view kNotAvailable = "Wert nicht verfügbar";

// The poll state of one device, kept by the control loop across ticks.
struct DeviceState {
  // Unit id -> the unit's SunSpec model map; filled on first use, dropped when a model is
  // missing from it or a block read on the unit fails.
  std::map<std::uint8_t, qlm_modbus::ModelMap> models;
  // Connection name -> none when its reads of the last poll that used it all succeeded, else
  // the first error of that poll.
  std::map<std::string, std::optional<std::string>> status;
  // The address the state was filled from. When the device's host or port changes, models and
  // status belong to another device and are dropped before the next poll.
  std::string host;
  std::optional<std::uint16_t> port;
};

// Device id -> its poll state; owned by the control loop.
using DeviceStates = std::map<std::string, DeviceState>;

// The integer at position `at` of `regs` read as `type` (32-bit values high word first); none
// when the value is the type's not-available marker or the registers end before it.
std::optional<std::int64_t> decode_register(std::span<const std::uint16_t> regs, std::size_t at, RegType type);

// Reads every datapoint of the device, in template order, into the registry and updates the
// state. Never fails: every error goes to the registry.
boost::asio::awaitable<void> poll(const DeviceConfig& device, const Template& tmpl, DeviceState& state,
                                  qlm_core::Registry& registry);

// Receives a device's check results after its poll (the shared state keeps them per device).
using StoreChecks = std::function<void(const std::string& device_id, std::vector<CheckResult> results)>;

// One device pass of a tick, over a copy of the configured devices in their order: drops the
// states of devices no longer configured, polls every device whose template is known and hands
// its check results to `store`. Devices with an unknown template are left alone.
boost::asio::awaitable<void> poll_devices(std::vector<DeviceConfig> devices, const std::vector<Template>& templates,
                                          DeviceStates& states, qlm_core::Registry& registry, StoreChecks store);

}  // namespace qlm_devices
