#pragma once
// The energy routes:
//   GET  /api/energy                     the energy state (public)
//   PUT  /api/energy                     the whole `energy` section (login with the right to change settings)
//   POST /api/battery/reserve            {"pct": number} (public; the handler decides by role)
//   POST /api/wallbox/fast               {"on": boolean} (public; the handler decides by role)
//   POST /api/devices/{id}/allow_control {"allow": boolean} (integrator)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace energy {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace energy
}  // namespace qlm_box
