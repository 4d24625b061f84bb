#pragma once
// The bridge routes (a login for each; allow_write for the integrator alone, in the guard):
//   GET    /api/bridge                                   the bridge state, bare
//   POST   /api/bridge/devices                           {"name","host","port","unit"} -> id
//   DELETE /api/bridge/devices/{id}
//   POST   /api/bridge/devices/{id}/allow_write          {"allow"}
//   POST   /api/bridge/devices/{id}/registers            register keys -> id
//   DELETE /api/bridge/devices/{id}/registers/{rid}
//   POST   /api/bridge/test_read                         {"device", register keys} -> value
//   POST   /api/bridge/inbound                           {"ga","dpt","device","register","factor"} -> id
//   DELETE /api/bridge/inbound/{id}
// Actions answer through the envelope: {"ok":true,"result":…} or 400 {"error":…}.
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace bridge {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace bridge
}  // namespace qlm_box
