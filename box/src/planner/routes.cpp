/*
 * Serves the planner's stored state and its place search as JSON. Each handler captures the shared
 * App pointer by value, so the App stays alive as long as the router holds the handlers.
 */
#include "planner/routes.hpp"

#include <optional>
#include <string>

#include "core/app.hpp"
#include "http/api.hpp"
#include "http/query.hpp"
#include "planner/build.hpp"
#include "planner/geocode.hpp"

namespace qlm_box::planner {

namespace {

// The query of GET /api/geocode.
struct GeoQuery {
  std::optional<std::string> q;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("GeoQuery", field("q", &GeoQuery::q));
  }
};

}  // namespace

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/plan", [app](http::Request) -> Reply { co_return json_reply(state(*app)); });
  router.add("GET", "/api/geocode", http::query_handler<GeoQuery>([app](GeoQuery query, http::Request) -> Reply {
               // The country is copied out while the lock is held; the lock ends with this
               // statement and is not kept across the wait below.
               const std::string country = app->config.lock()->country;
               co_return to_api(co_await geocode_in(query.q.value_or(""), country));
             }));
}

}  // namespace qlm_box::planner
