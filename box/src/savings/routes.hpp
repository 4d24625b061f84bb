#pragma once
// The savings route:
//   GET /api/savings   the account of this month and year (public)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace savings {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace savings
}  // namespace qlm_box
