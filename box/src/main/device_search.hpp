#pragma once
// The search for devices on the network: KNX interfaces and Modbus devices at the same
// addresses, each Modbus device tied to a template and, when it is one, to a configured device;
// and its routes:
//   GET /api/suchen          the search (login): DiscoverQuery; {"count", "knx", "modbus", "ranges"}
//   GET /api/suchen/letzte   the Modbus part of the last search, or {"modbus": []}
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/router.hpp"
#include "qlm_core/json.hpp"
#include "qlm_devices/device_config.hpp"
#include "qlm_devices/template.hpp"
#include "scan/scan.hpp"

namespace qlm_box {

struct App;

// {"knx": interfaces found, "modbus": found-device records sorted by address and port}. A record
// at a configured device's host and port gets "configured" {"category", "id", "name",
// "template"} and that template; any other gets the template the matching proposes. Both
// searches run at once in the calling task. `templates` must outlive the search.
boost::asio::awaitable<nlohmann::json> search_devices(scan::AddressList addresses,
                                                      const std::vector<qlm_devices::Template>& templates,
                                                      std::vector<qlm_devices::DeviceConfig> devices);

// The query of GET /api/suchen: typed addresses and ranges; "auto" off only for exactly "0";
// "nur" exactly "knx" searches KNX interfaces only.
struct DiscoverQuery {
  std::optional<std::string> hosts;
  std::optional<std::string> auto_search;
  std::optional<std::string> nur;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("DiscoverQuery", field("hosts", &DiscoverQuery::hosts), field("auto", &DiscoverQuery::auto_search),
                  field("nur", &DiscoverQuery::nur));
  }
};

// The search of the saved ranges, the typed text and (unless switched off) the networks around
// the box; an unreadable range is 400 with its text, and nothing is searched. A search with the
// Modbus part replaces LAST_FOUND.
boost::asio::awaitable<http::Response> api_discover(std::shared_ptr<App> app, DiscoverQuery query);

void add_search_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace qlm_box
