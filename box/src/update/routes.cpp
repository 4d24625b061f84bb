#include "update/routes.hpp"

#include "http/api.hpp"
#include "update/update.hpp"

namespace qlm_box::update {

void add_routes(http::Router& router) {
  // Behind the login; the page's body ({}) is not looked at.
  router.add("POST", "/api/update/check",
             [](http::Request) -> qlm_core::awaitable<http::Response> { co_return to_api(co_await check_now()); });
}

}  // namespace qlm_box::update
