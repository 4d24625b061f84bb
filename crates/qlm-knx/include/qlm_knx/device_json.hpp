#pragma once
// JSON of KNXnet/IP interface descriptions, keys in byte order.
#include <vector>

#include <nlohmann/json.hpp>

#include "qlm_knx/knxip.hpp"

namespace qlm_knx::knxip {

nlohmann::json to_json(const DeviceInfo& info);
// One object per entry, in list order.
nlohmann::json to_json(const std::vector<DeviceInfo>& infos);

}  // namespace qlm_knx::knxip
