#pragma once
// The planner's routes:
//   GET /api/plan          the plan, its problem and notes, the battery command (public)
//   GET /api/geocode?q=…   place search within the installation country (login)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace planner {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace planner
}  // namespace qlm_box
