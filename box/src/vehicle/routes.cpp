/*
 * Binds the vehicle addresses of the HTTP interface to the operations that do the work. Each
 * handler takes its input from the parsed body, the path or the caller's role, calls one operation
 * and turns the result into a reply.
 */
#include "vehicle/routes.hpp"

#include "auth/guard.hpp"
#include "core/app.hpp"
#include "http/api.hpp"
#include "vehicle/ops.hpp"

namespace qlm_box::vehicle {
namespace {

// The body of POST /api/vehicles/{id}/soc.
struct SocReq {
  double soc = 0;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    // Required, so a body without "soc" is not taken for a charge of 0 %.
    return record("SocReq", field("soc", &SocReq::soc, required));
  }
};

}  // namespace

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/vehicles", [](http::Request req) -> Reply {
    co_return json_reply(list(auth::role(req) == auth::Role::integrator));
  });
  // The handler holds its own shared pointer, which keeps the App alive as long as the handler
  // exists.
  router.add("POST", "/api/vehicles", json_handler<VehicleIn>([app](VehicleIn in, http::Request) -> Reply {
               co_return to_api(upsert(*app, in));
             }),
             http::Body::json);
  router.add("DELETE", "/api/vehicles/{id}", [app](http::Request req) -> Reply {
    // The key must match the "{id}" of the route pattern.
    co_return to_api(remove(*app, req.captures.at("id")));
  });
  router.add("POST", "/api/vehicles/{id}/soc", json_handler<SocReq>([](SocReq in, http::Request req) -> Reply {
               co_return to_api(set_manual(req.captures.at("id"), in.soc));
             }),
             http::Body::json);
  router.add("POST", "/api/vehicles/{id}/refresh", [](http::Request req) -> Reply {
    co_return to_api(refresh_now(req.captures.at("id")));
  });
}

}  // namespace qlm_box::vehicle
