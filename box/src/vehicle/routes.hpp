#pragma once
// The car routes:
//   GET    /api/vehicles               the car list (the integrator's with vin, account, brand_id
//                                      and has_password)
//   POST   /api/vehicles               add or change a car (integrator)
//   DELETE /api/vehicles/{id}          remove a car (integrator)
//   POST   /api/vehicles/{id}/soc      a state of charge typed in by hand (everyone)
//   POST   /api/vehicles/{id}/refresh  poll the car at the next pass (a login that may edit)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace vehicle {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace vehicle
}  // namespace qlm_box
