/*
 * Searches KNX interfaces and Modbus devices at one address list and turns the result into JSON. A
 * request is first planned into addresses, then both searches run together, or KNX alone; each
 * Modbus record is then tied to a configured device or, failing that, handed to the template
 * matching. Settings are copied out so that no lock is held during a search, and a request with a
 * Modbus part leaves its records in LAST_FOUND for the second route.
 */
#include "main/device_search.hpp"

#include <iterator>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/app.hpp"
#include "http/api.hpp"
#include "http/query.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_devices/matching.hpp"
#include "qlm_knx/device_json.hpp"
#include "qlm_knx/tunnel.hpp"
#include "qlm_modbus/scan.hpp"

namespace qlm_box {
namespace {

using nlohmann::json;
using qlm_devices::DeviceConfig;
using qlm_devices::Template;

// The KNX interface search over the same addresses.
boost::asio::awaitable<json> knx_interfaces(scan::AddressList addresses) {
  co_return qlm_knx::knxip::to_json(co_await qlm_knx::tunnel::search(std::move(addresses)));
}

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
  // List order decides when two devices share host and port. A device whose template is unknown is
  // passed over, so its record can still go to a later device or to mark_found.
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
  // Each search gets its own copy of the addresses: the operands may be evaluated in either order,
  // so moving the list into one could empty it for the other. If one search throws, the other is
  // cancelled.
  auto [knx, found] = co_await (knx_interfaces(addresses) && qlm_modbus::scan(addresses, std::move(ports)));
  for (json& record : found) {
    if (!mark_configured(record, templates, devices)) co_await qlm_devices::mark_found(templates, record);
  }
  co_return json{{"knx", std::move(knx)}, {"modbus", std::move(found)}};
}

boost::asio::awaitable<http::Response> api_discover(std::shared_ptr<App> app, DiscoverQuery query) {
  // An absent parameter also compares unequal to "0", so the automatic search is on by default.
  const bool auto_search = query.auto_search != "0";
  const bool knx_only = query.nur == "knx";
  auto ranges = app->config.lock()->scan_ranges;
  auto plan = co_await scan::plan(query.hosts.value_or(""), std::move(ranges), auto_search);
  if (!plan) co_return api_error(400, plan.error());

  json out;
  if (knx_only) {
    json knx = co_await knx_interfaces(plan->hosts);
    out = json::object();
    out["knx"] = std::move(knx);
    out["modbus"] = json::array();
  } else {
    // Read only now, so devices saved while the plan was made count too.
    auto devices = app->config.lock()->devices;
    out = co_await search_devices(plan->hosts, app->templates, std::move(devices));
  }
  out["ranges"] = plan->ranges;
  out["count"] = plan->hosts.size();
  // The empty Modbus list of a KNX-only search would wipe the last real result.
  if (!knx_only) LAST_FOUND.set(json{{"modbus", out["modbus"]}, {"ts", qlm_core::now_ms()}});
  co_return json_reply(out);
}

void add_search_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  // The captured shared_ptr keeps the App alive as long as the handler exists.
  router.add("GET", "/api/suchen", http::query_handler<DiscoverQuery>([app](DiscoverQuery q, http::Request) -> Reply {
               return api_discover(app, std::move(q));
             }));
  router.add("GET", "/api/suchen/letzte", [](http::Request) -> Reply {
    const auto last = LAST_FOUND.copy();
    // Until a search with a Modbus part has run, the reply carries no ts.
    json reply = json::object();
    reply["modbus"] = json::array();
    co_return json_reply(last.value_or(reply));
  });
}

}  // namespace qlm_box
