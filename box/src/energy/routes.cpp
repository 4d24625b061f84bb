/*
 * Registers the energy HTTP routes and turns each request into a call to the state, settings or
 * input functions. The two operator actions take a raw body, work out by role and settings whether
 * the caller may act, and pass on the name of the view that the log will show. The other two
 * writing routes get a typed body from json_handler. A refusal or failed action is answered with a
 * German message, a success of the operator actions with a small object holding "ok".
 */
#include "energy/routes.hpp"

#include "auth/guard.hpp"
#include "core/app.hpp"
#include "energy/inputs.hpp"
#include "energy/settings.hpp"
#include "energy/state.hpp"
#include "http/api.hpp"

namespace qlm_box::energy {

namespace {

// The operator actions read at most this much of a body; a longer one counts as empty.
constexpr std::size_t kActionBodyMax = 4096;

struct AllowReq {
  bool allow = false;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    // Required, so a body without "allow" is not read as the default false, which would mean a
    // withdrawal.
    return record("AllowReq", field("allow", &AllowReq::allow, required));
  }
};

// The body of an operator action as a free JSON value; none when it is no JSON or too long.
std::optional<nlohmann::json> action_body(const http::Request& req) {
  // A body of exactly 4096 bytes is still parsed.
  if (req.body.size() > kActionBodyMax) return std::nullopt;
  auto v = qlm_core::json::parse(req.body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The view an action came from, and whether the caller may take it.
struct Caller {
  std::string from;
  bool permitted = false;
};

// `flag` picks the customer permission that applies to this action. An integrator passes whatever
// its value; everyone else passes only while the flag is set in the current settings.
Caller caller(App& app, const http::Request& req, bool qlm_mod_energy::Params::*flag) {
  if (auth::role(req) == auth::Role::integrator) return {"der Integratoransicht", true};
  return {"der Kundenansicht", app.config.lock()->energy.params.*flag};
}

// Gives {"ok": true, "what": "Speicher-Reserve: 20 %"} with a text and just {"ok": true} without;
// the key is left out, not set to null.
nlohmann::json done_with(std::optional<std::string> what) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  if (what) out["what"] = std::move(*what);
  return out;
}

}  // namespace

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("GET", "/api/energy", [app](http::Request) -> Reply { co_return json_reply(state(*app)); });
  router.add("PUT", "/api/energy", json_handler<EnergyConfig>([app](EnergyConfig in, http::Request) -> Reply {
               co_return to_api(set_config(*app, std::move(in)));
             }),
             http::Body::json);
  router.add(
      "POST", "/api/battery/reserve",
      [app](http::Request req) -> Reply {
        const Caller who = caller(*app, req, &qlm_mod_energy::Params::customer_reserve);
        const auto body = action_body(req);
        // Points into `body`, which must outlive it. The contains() test has to come first, as []
        // on a const JSON object must not be used with a missing key.
        const auto pct = body && body->is_object() && body->contains("pct") ? &(*body)["pct"] : nullptr;
        // The body is checked before the permission, so a caller without the right still gets 400
        // when the number is missing.
        if (!pct || !pct->is_number()) co_return api_error(400, "Reserve fehlt.");
        if (!who.permitted) co_return api_error(403, "Die Reserve ist hier nicht freigegeben.");
        auto done = set_reserve(*app, who.from, pct->get<double>());
        if (!done) co_return api_error(400, done.error());
        co_return to_api(std::expected<nlohmann::json, std::string>(done_with(*done)));
      },
      http::Body::raw);
  router.add(
      "POST", "/api/wallbox/fast",
      [app](http::Request req) -> Reply {
        const Caller who = caller(*app, req, &qlm_mod_energy::Params::customer_fast);
        const auto body = action_body(req);
        // Only a JSON true switches on. A missing key, another type such as 1 or "true", or an
        // unreadable body counts as off.
        const bool on = body && body->is_object() && body->contains("on") && (*body)["on"].is_boolean() &&
                        (*body)["on"].get<bool>();
        if (!who.permitted) co_return api_error(403, "Sofortladen ist hier nicht freigegeben.");
        auto done = set_fast(*app, on, who.from);
        if (!done) co_return api_error(400, done.error());
        co_return to_api(std::expected<nlohmann::json, std::string>(done_with(std::nullopt)));
      },
      http::Body::raw);
  router.add("POST", "/api/devices/{id}/allow_control",
             json_handler<AllowReq>([app](AllowReq in, http::Request req) -> Reply {
               co_return to_api(co_await set_allow_control(*app, req.captures["id"], in.allow));
             }),
             http::Body::json);
}

}  // namespace qlm_box::energy
