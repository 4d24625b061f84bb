#pragma once
// The search for devices on the network: KNX interfaces and Modbus devices at the same
// addresses, each Modbus device tied to a template and, when it is one, to a configured device.
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_devices/device_config.hpp"
#include "qlm_devices/template.hpp"
#include "scan/scan.hpp"

namespace qlm_box {

// {"knx": interfaces found, "modbus": found-device records sorted by address and port}. A record
// at a configured device's host and port gets "configured" {"category", "id", "name",
// "template"} and that template; any other gets the template the matching proposes.
// `templates` must outlive the search.
boost::asio::awaitable<nlohmann::json> search_devices(scan::AddressList addresses,
                                                      const std::vector<qlm_devices::Template>& templates,
                                                      std::vector<qlm_devices::DeviceConfig> devices);

}  // namespace qlm_box
