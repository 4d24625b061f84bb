/*
 * Connects the bridge's HTTP paths to the functions that do the work. A handler takes its input
 * from the path captures, the JSON body or both, calls one function and turns the returned
 * expected into a reply through to_api. Only the bridge state is sent without that step, as plain
 * JSON with status 200. The handlers keep nothing of their own beyond the shared App.
 */
#include "bridge/routes.hpp"

#include <cmath>

#include "bridge/api.hpp"
#include "core/app.hpp"
#include "http/api.hpp"

namespace qlm_box::bridge {

namespace {

struct AllowReq {
  bool allow = false;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    // Required, so a body without the key is not taken as "false".
    return record("AllowReq", field("allow", &AllowReq::allow, required));
  }
};

// Two overloads let the handlers treat functions that return a new id and those that return
// nothing alike.
http::Response done(std::expected<std::string, std::string> r) { return to_api(std::move(r)); }
http::Response done(std::expected<void, std::string> r) { return to_api(std::move(r)); }

}  // namespace

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  using http::Body;
  using http::Request;
  // Each handler captures the shared_ptr by value, so the App lives at least as long as the
  // handlers do.
  router.add("GET", "/api/bridge", [app](Request) -> Reply {
    co_return http::Response::json(200, qlm_core::json::dump(state(*app)));
  });
  router.add("POST", "/api/bridge/devices", json_handler<NewDevice>([app](NewDevice in, Request) -> Reply {
               co_return done(add_device(*app, in));
             }),
             Body::json);
  router.add("DELETE", "/api/bridge/devices/{id}", [app](Request req) -> Reply {
    // The capture name must match the one in braces in the path above.
    co_return done(remove_device(*app, req.captures.at("id")));
  });
  router.add("POST", "/api/bridge/devices/{id}/allow_write", json_handler<AllowReq>([app](AllowReq in, Request req) -> Reply {
               co_return done(set_allow_write(*app, req.captures.at("id"), in.allow));
             }),
             Body::json);
  router.add("POST", "/api/bridge/devices/{id}/registers",
             json_handler<RegisterSpec>([app](RegisterSpec in, Request req) -> Reply {
               co_return done(add_register(*app, req.captures.at("id"), in));
             }),
             Body::json);
  router.add("DELETE", "/api/bridge/devices/{id}/registers/{rid}", [app](Request req) -> Reply {
    co_return done(remove_register(*app, req.captures.at("id"), req.captures.at("rid")));
  });
  router.add("POST", "/api/bridge/test_read", json_handler<TestRead>([app](TestRead in, Request) -> Reply {
               // The one handler here that waits on a device, so it is the one that awaits its
               // function.
               const auto value = co_await test_read(*app, std::move(in));
               using Result = std::expected<nlohmann::json, std::string>;
               if (!value) co_return to_api(Result(std::unexpected(value.error())));
               // A factor large enough to overflow gives no number: null.
               co_return to_api(Result(std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr)));
             }),
             Body::json);
  router.add("POST", "/api/bridge/inbound", json_handler<NewInbound>([app](NewInbound in, Request) -> Reply {
               co_return done(add_inbound(*app, in));
             }),
             Body::json);
  router.add("DELETE", "/api/bridge/inbound/{id}", [app](Request req) -> Reply {
    co_return done(remove_inbound(*app, req.captures.at("id")));
  });
}

}  // namespace qlm_box::bridge
