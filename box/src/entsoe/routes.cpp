/*
 * Connects POST /api/entsoe to set_token; the handler holds a shared_ptr to the App, because
 * set_token takes it by reference and suspends during the platform test.
 */
#include "entsoe/routes.hpp"

#include "core/app.hpp"
#include "entsoe/client.hpp"
#include "http/api.hpp"

namespace qlm_box::entsoe {

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("POST", "/api/entsoe", json_handler<TokenReq>([app](TokenReq in, http::Request) -> Reply {
               co_return to_api(co_await set_token(*app, std::move(in)));
             }),
             http::Body::json);
}

}  // namespace qlm_box::entsoe
