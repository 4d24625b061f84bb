#pragma once
// The ENTSO-E route:
//   POST /api/entsoe   {"token", "zone"} sets (tested first) or removes the access token
//                      (integrator only)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace entsoe {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace entsoe
}  // namespace qlm_box
