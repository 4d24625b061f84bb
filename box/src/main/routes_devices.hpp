#pragma once
// The devices of the site and the box's own settings file:
//   POST   /api/devices            a device from a template at an IPv4 address
//   DELETE /api/devices/{id}       control handed back, the device and its live values gone
//   POST   /api/config/external    an outside change of "config.json" accepted or discarded
//   POST   /api/mac/service        the desktop app asked to run the box as a background service
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box {

struct AddDevice {
  std::string template_id;
  std::string host;
  std::optional<std::string> id;
  std::optional<std::uint16_t> port;  // 0 is stored as no port
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("AddDevice", field("template", &AddDevice::template_id, required),
                  field("host", &AddDevice::host, required), field("id", &AddDevice::id),
                  field("port", &AddDevice::port));
  }
};

// Adds the device under a free id made from the wanted id or the template's; the first
// inverter and the first wallbox become the energy management's devices. Saves. A wanted id
// must be 1 to 40 letters, digits, "-" or "_", and not the box's own "quillmere".
http::Response api_add_device(App& app, AddDevice req);
// Hands back any control the box holds over the device, removes it from the configuration and
// the energy choice, saves, and forgets its live values (not those of a configured device
// whose id begins with this one's and a point) and its check results.
qlm_core::awaitable<http::Response> api_remove_device(std::shared_ptr<App> app, std::string id);

// The four routes above.
void add_device_routes(http::Router& router, std::shared_ptr<App> app);

}  // namespace qlm_box
