#pragma once
// The update routes of the API that belong to the update itself: POST /api/update/check and
// POST /api/update/now.
#include <memory>

#include "http/router.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::update {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace qlm_box::update
