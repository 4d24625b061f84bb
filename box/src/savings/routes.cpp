/*
 * Registers one GET route, whose handler waits for the savings account to be worked out and sends
 * it as JSON.
 */
#include "savings/routes.hpp"

#include "core/app.hpp"
#include "http/api.hpp"
#include "savings/tick.hpp"

namespace qlm_box::savings {

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/savings", [app](http::Request) -> Reply { co_return json_reply(co_await api(*app)); });
}

}  // namespace qlm_box::savings
