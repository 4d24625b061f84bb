#include "main/device_search.hpp"

#include <iterator>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qlm_devices/matching.hpp"
#include "qlm_modbus/scan.hpp"

namespace qlm_box {
namespace {

using nlohmann::json;
using qlm_devices::DeviceConfig;
using qlm_devices::Template;

// The KNX interface search over the same addresses; it finds nothing until the box speaks
// KNXnet/IP.
boost::asio::awaitable<json> knx_interfaces(scan::AddressList) { co_return json::array(); }

// The Modbus port of a configured device: its own, else that of its template's first Modbus
// connection (by name), else 502.
std::uint16_t modbus_port(const DeviceConfig& d, const Template& t) {
  if (d.port) return *d.port;
  for (const auto& [name, conn] : t.connections) {
    if (conn.is_modbus()) return conn.port();
  }
  return 502;
}

// Marks the record with the first configured device at its host and port; false when none is.
bool mark_configured(json& record, const std::vector<Template>& templates, const std::vector<DeviceConfig>& devices) {
  for (const DeviceConfig& d : devices) {
    const Template* t = qlm_devices::find_template(templates, d.template_id);
    if (!t || record["host"] != d.host || record["port"] != modbus_port(d, *t)) continue;
    record["configured"] = {{"id", d.id}, {"template", t->id}, {"name", t->name}, {"category", t->category}};
    // The configured template names the device, whatever the device reports of itself.
    record.erase("manufacturer");
    qlm_devices::mark_with(*t, record);
    return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<json> search_devices(scan::AddressList addresses, const std::vector<Template>& templates,
                                            std::vector<DeviceConfig> devices) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::uint16_t> ports(std::begin(qlm_modbus::kScanPorts), std::end(qlm_modbus::kScanPorts));
  auto [knx, found] = co_await (knx_interfaces(addresses) && qlm_modbus::scan(addresses, std::move(ports)));
  for (json& record : found) {
    if (!mark_configured(record, templates, devices)) co_await qlm_devices::mark_found(templates, record);
  }
  co_return json{{"knx", std::move(knx)}, {"modbus", std::move(found)}};
}

}  // namespace qlm_box
