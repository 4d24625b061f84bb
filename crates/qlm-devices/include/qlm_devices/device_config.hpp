#pragma once
// A configured device: one entry of the `devices` list of "config.json".
#include <cstdint>
#include <optional>
#include <string>

#include "qlm_core/json.hpp"

namespace qlm_devices {

struct DeviceConfig {
  std::string id;        // live values are stored under "<id>.<datapoint>"
  std::string template_id;  // JSON key "template": id of a built-in template, compared exactly
  std::string host;      // as the user gave it; used as is for Modbus and HTTP
  bool allow_control = false;
  // Replaces the port of every modbus connection of the template; http connections keep theirs.
  std::optional<std::uint16_t> port;

  bool operator==(const DeviceConfig&) const = default;

  // Written as {"id", "template", "host", "allow_control"[, "port"]}: the port only when set.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("DeviceConfig", field("id", &DeviceConfig::id, required),
                  field("template", &DeviceConfig::template_id, required),
                  field("host", &DeviceConfig::host, required),
                  field("allow_control", &DeviceConfig::allow_control),
                  field("port", &DeviceConfig::port, omit_none));
  }
};

}  // namespace qlm_devices
