/*
 * Turns interface descriptions into JSON objects; the list form calls the single form for each
 * entry.
 */
#include "qlm_knx/device_json.hpp"

namespace qlm_knx::knxip {

nlohmann::json to_json(const DeviceInfo& info) {
  return {{"host", info.host},     {"mac", info.mac},       {"medium", info.medium},
          {"name", info.name},     {"pa", info.pa},         {"port", info.port},
          {"routing", info.routing}, {"serial", info.serial}, {"tunnelling", info.tunnelling},
          {"tunnelling_version", info.tunnelling_version}};
}

nlohmann::json to_json(const std::vector<DeviceInfo>& infos) {
  // Made an array explicitly, so an empty list comes out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& info : infos) out.push_back(to_json(info));
  return out;
}

}  // namespace qlm_knx::knxip
