#pragma once
// The update routes of the API that belong to the update itself: POST /api/update/check.
#include "http/router.hpp"

namespace qlm_box::update {

void add_routes(http::Router& router);

}  // namespace qlm_box::update
