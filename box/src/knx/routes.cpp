#include "knx/routes.hpp"

#include "core/app.hpp"
#include "http/api.hpp"
#include "knx/state.hpp"

namespace qlm_box::knx {

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/knx", [app](http::Request) -> Reply { co_return json_reply(state(*app)); });
}

}  // namespace qlm_box::knx
