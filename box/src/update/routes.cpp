#include "update/routes.hpp"

#include "http/api.hpp"
#include "update/install.hpp"
#include "update/update.hpp"

namespace qlm_box::update {

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  // Both behind the login; the page's body ({}) is not looked at.
  router.add("POST", "/api/update/check",
             [](http::Request) -> qlm_core::awaitable<http::Response> { co_return to_api(co_await check_now()); });
  router.add("POST", "/api/update/now", [app](http::Request) -> qlm_core::awaitable<http::Response> {
    auto started = co_await install_now(app, std::string(SOURCE_PAGE));
    co_return to_api(std::move(started));
  });
}

}  // namespace qlm_box::update
