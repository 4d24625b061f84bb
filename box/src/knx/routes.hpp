#pragma once
// The KNX routes:
//   GET /api/knx   the KNX state (login)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace knx {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace knx
}  // namespace qlm_box
