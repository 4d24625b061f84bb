#pragma once
// The energy routes:
//   PUT /api/energy   the whole `energy` section (login with the right to change settings)
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace energy {

void add_routes(http::Router& router, const std::shared_ptr<App>& app);

}  // namespace energy
}  // namespace qlm_box
