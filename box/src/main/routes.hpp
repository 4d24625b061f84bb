#pragma once
// The route table of the box: every route of every feature, added in one place. Handlers that
// need the box's state hold their own counted reference to it.
#include <memory>

#include "http/router.hpp"

namespace qlm_box {

struct App;

http::Router build_router(const std::shared_ptr<App>& app);

}  // namespace qlm_box
