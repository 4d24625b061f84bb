#pragma once
// The route table of the box: every route of every feature, added in one place. Handlers that
// need the box's state hold their own counted reference to it.
#include <memory>

#include "auth/reset.hpp"
#include "http/router.hpp"

namespace qlm_box {

struct App;

// `reset_key` is the public key that password reset codes must be signed for.
http::Router build_router(const std::shared_ptr<App>& app, const auth::ResetKey& reset_key);

}  // namespace qlm_box
