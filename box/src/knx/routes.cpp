/*
 * Connects the HTTP routes to the functions that read and change the KNX settings. Most handlers
 * only pass the decoded body or the path's id on and turn the result or its error text into a
 * reply. The list import differs by decoding two body forms and running on a blocking worker, the
 * export by setting its own headers.
 */
#include "knx/routes.hpp"

#include "auth/reset.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "http/api.hpp"
#include "knx/changes.hpp"
#include "knx/ets.hpp"
#include "knx/gas.hpp"
#include "knx/state.hpp"

namespace qlm_box::knx {

namespace {

using Reply = qlm_core::awaitable<http::Response>;

// The object form first, then the bare array.
std::optional<GasIn> read_gas_in(std::string_view body) {
  // A bare array fails as an object and is tried next; it carries no project name, so the summary
  // gets an empty one.
  if (auto in = qlm_core::json::read<GasIn>(body)) return std::move(*in);
  if (auto list = qlm_core::json::read<std::vector<GaEntry>>(body)) return GasIn{std::move(*list), std::nullopt};
  return std::nullopt;
}

Reply put_gas(std::shared_ptr<App> app, http::Request req) {
  // Parsed once just for the syntax, so that broken JSON gets its own error and well-formed JSON
  // of the wrong shape gets the 422 below.
  if (const auto parsed = qlm_core::json::parse(req.body); !parsed) co_return body_error(parsed.error());
  auto in = read_gas_in(req.body);
  if (!in)
    co_return http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: data did not match any variant of untagged enum GasIn");
  // Files are written and synced: off the server's thread.
  auto job = [app, in = std::move(*in)]() mutable { return set_gas(*app, std::move(in.gas), std::move(in.project)); };
  // The coroutine waits here without holding the thread. The job has its own share in the app and
  // owns the entries, so it depends on nothing in the request.
  const auto kept = co_await qlm_core::run_blocking(std::move(job));
  if (!kept) co_return api_error(400, kept.error());
  co_return to_api(std::expected<nlohmann::json, std::string>(*kept));
}

Reply ets_download(std::shared_ptr<App> app) {
  auto reply = http::Response::text(200, ets_export(*app));
  // Drops what text() has set, so that the reply carries just the three headers below.
  reply.headers.clear();
  reply.with_header("Content-Type", "application/xml; charset=utf-8")
      .with_header("Content-Disposition",
                   "attachment; filename=\"KNX-Quillmere-Gruppenadressen-" + auth::local_today() + ".xml\"")
      .with_header("Cache-Control", "no-store");
  co_return reply;
}

}  // namespace

// Each handler captures the shared pointer by value and so keeps the app alive as long as the
// router holds the handler.
void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  router.add("GET", "/api/knx", [app](http::Request) -> Reply { co_return json_reply(state(*app)); });
  router.add("GET", "/api/knx/gas", [app](http::Request) -> Reply {
    co_return http::Response::json(200, qlm_core::json::write(gas(*app)));
  });
  router.add("PUT", "/api/knx/gas", [app](http::Request req) { return put_gas(app, std::move(req)); }, http::Body::json);
  // The limit belongs to the path and is set apart from the handler; it leaves room for large
  // imported lists.
  router.set_limit("/api/knx/gas", kGasBodyLimit);
  router.add("POST", "/api/knx/interface", json_handler<InterfaceReq>([app](InterfaceReq in, http::Request) -> Reply {
               // Gets the shared pointer and not a reference, because the restarted link's receive
               // loop keeps the app.
               co_return to_api(set_interface(app, in.host, in.port));
             }),
             http::Body::json);
  router.add("POST", "/api/knx/allow_send", json_handler<AllowReq>([app](AllowReq in, http::Request) -> Reply {
               co_return to_api(set_allow_send(*app, in.allow));
             }),
             http::Body::json);
  router.add("POST", "/api/knx/mappings", json_handler<NewMapping>([app](NewMapping in, http::Request) -> Reply {
               co_return to_api(add_mapping(*app, in));
             }),
             http::Body::json);
  router.add("DELETE", "/api/knx/mappings/{id}", [app](http::Request req) -> Reply {
    co_return to_api(remove_mapping(*app, req.captures["id"]));
  });
  // Reads the body by hand instead of through a record, so a missing or mistyped "input" is no
  // error: {}, [] and {"input": 1} all clear the mark. Only broken JSON is refused.
  router.add("POST", "/api/knx/mappings/{id}/input", [app](http::Request req) -> Reply {
               const auto body = qlm_core::json::parse(req.body);
               if (!body) co_return body_error(body.error());
               // A body that is not an object gives end(), which the next line tests before
               // looking at the value.
               const auto it = body->is_object() ? body->find("input") : body->end();
               const bool input = it != body->end() && it->is_boolean() && it->get<bool>();
               // Success carries no value of its own, so a fixed object is sent as the result.
               if (auto r = set_mapping_input(*app, req.captures["id"], input); !r) co_return api_error(400, r.error());
               co_return to_api(std::expected<nlohmann::json, std::string>(nlohmann::json{{"ok", true}}));
             },
             http::Body::json);
  // Not a coroutine itself: it hands on the one from ets_download, which holds its own copy of the
  // pointer.
  router.add("GET", "/api/knx/ets-export", [app](http::Request) { return ets_download(app); });
}

}  // namespace qlm_box::knx
