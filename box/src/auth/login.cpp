/*
 * Answers login, logout and status and registers the routes of the login layer. A login runs in
 * three stages: begin_login takes the login file and a place in the failure count, check_password
 * runs the key derivations through run_blocking, and login then settles the attempt as succeeded
 * or failed. A match gets a cookie whose token role() in the guard verifies on later requests; a
 * miss waits in pause_after_wrong_guess before its 401.
 */
#include "auth/login.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/app_session.hpp"
#include "auth/crypto.hpp"
#include "auth/guard.hpp"
#include "auth/login_file.hpp"
#include "auth/password.hpp"
#include "http/api.hpp"
#include "http/query.hpp"
#include "qlm_core/clock.hpp"

namespace qlm_box::auth {
namespace {

constexpr std::chrono::seconds kWrongPasswordDelay{1};

// A login that passed the first two steps: the file it checks against and its place in the
// failure count. Kept on the heap, so the coroutine's frame stays small.
struct Pending {
  // A copy of its own, so the check and the new token use the same secret and credentials even if
  // the stored file changes meanwhile.
  AuthFile file;
  Attempt attempt;
};

std::expected<std::shared_ptr<Pending>, http::Response> begin_login() {
  auto file = current();
  if (!file) return std::unexpected(err(400, "Es ist noch kein Kennwort festgelegt."));
  // The place in the failure count is taken before the check runs.
  auto attempt = begin_attempt();
  // A request refused here costs no key derivation.
  if (!attempt) return std::unexpected(err(429, "Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal."));
  return std::make_shared<Pending>(Pending{std::move(*file), std::move(*attempt)});
}

// The integrator's credential first; the customer's only in customer mode. A check that ends
// without a result (it threw) counts as a wrong password.
Role check_password(const std::string& password, const AuthFile& file) noexcept {
  try {
    if (check(password, file.salt, file.hash, file.iterations)) return Role::integrator;
    if (file.managed && file.customer &&
        check(password, file.customer->salt, file.customer->hash, file.customer->iterations))
      return Role::customer;
  } catch (const std::exception&) {
  }
  // Guest stands for no match; login turns it into the 401.
  return Role::guest;
}

http::Response logged_in(Pending& p, Role r) {
  p.attempt.succeeded();
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["role"] = name(r);
  if (r == Role::integrator) return with_cookie(body, new_token(p.file.secret));
  const auto expiry = qlm_core::now_ms() + kTokenLifetimeMs;
  // The "k." after the expiry tells role() to check the signature against customer_msg instead of
  // the bare expiry; the token reads expiry, ".k.", signature.
  return with_cookie(body, std::to_string(expiry) + ".k." + sign(p.file.secret, customer_msg(p.file, expiry)));
}

}  // namespace

qlm_core::awaitable<http::Response> login(LoginReq req) {
  auto begun = begin_login();
  if (!begun) co_return std::move(begun.error());
  const auto pending = std::move(*begun);
  // The job shares ownership of pending, so the file lives as long as the check needs it; it can
  // be noexcept because check_password turns exceptions into guest.
  auto job = [pending, password = std::move(req.password)]() noexcept { return check_password(password, pending->file); };
  const Role r = co_await qlm_core::run_blocking(std::move(job));
  if (r != Role::guest) co_return logged_in(*pending, r);
  // Reported before the pause, so the failure does not wait for the timer to be counted.
  pending->attempt.failed();
  co_await pause_after_wrong_guess();
  co_return err(401, "Kennwort falsch.");
}

qlm_core::awaitable<void> pause_after_wrong_guess() {
  boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, kWrongPasswordDelay);
  co_await wait.async_wait(boost::asio::use_awaitable);
}

http::Response logout() { return with_cookie(nlohmann::json{{"ok", true}}, std::nullopt); }

// Without a login file role() gives integrator, so edit and integrator are true while configured
// is false. For a customer, edit follows the same condition as customer_may_edit.
http::Response status(const http::Request& req) {
  const auto file = current();
  const Role r = role(req);
  const auto presented = presented_token(req);
  const auto app = app_token();
  nlohmann::json body = nlohmann::json::object();
  body["configured"] = file.has_value();
  body["customer_edit"] = file && file->customer_edit;
  body["customer_password"] = file && file->customer.has_value();
  body["edit"] = r == Role::integrator || (r == Role::customer && file && file->managed && file->customer_edit);
  body["integrator"] = r == Role::integrator;
  body["managed"] = file && file->managed;
  body["role"] = name(r);
  // The same minimum of 32 characters as in app_session.
  body["this_device"] = app && app->size() >= 32 && presented && eq(*presented, *app);
  return json_reply(body);
}

namespace {

// PUT /api/access: the change, and the new mode in the decision log after every success.
qlm_core::awaitable<http::Response> put_access(AccessReq req) {
  auto result = co_await set_access(std::move(req));
  if (result) {
    // A missing or non-boolean flag reads as false. The log entry is written before to_api moves
    // the result away, and is skipped when there is no context or no decide callback.
    const auto flag = [&](const char* key) { return result->contains(key) && result->at(key).is_boolean() && result->at(key).get<bool>(); };
    if (const auto ctx = attached(); ctx && ctx->decide)
      ctx->decide("system", "Betriebsart geändert", std::string(access_mode_text(flag("managed"), flag("customer_edit"))));
  }
  co_return to_api(std::move(result));
}

}  // namespace

void add_routes(http::Router& router, const ResetKey& reset_key) {
  router.add("POST", "/api/login",
             json_handler<LoginReq>([](LoginReq in, http::Request) { return login(std::move(in)); }), http::Body::json);
  router.add("POST", "/api/logout", [](http::Request) -> qlm_core::awaitable<http::Response> { co_return logout(); });
  router.add("GET", "/api/auth",
             [](http::Request req) -> qlm_core::awaitable<http::Response> { co_return status(req); });
  // The body stays raw for set_password, with its own precheck and size limit; login, reset and
  // access get records parsed by json_handler.
  router.add("POST", "/api/password", set_password, http::Body::raw, password_precheck);
  router.set_limit("/api/password", kPasswordBodyLimit);
  // The key is captured by copy, since the handler outlives the reference passed to this call.
  router.add("POST", "/api/password/reset", json_handler<ResetReq>([reset_key](ResetReq in, http::Request) {
               return reset_password(std::move(in), reset_key);
             }),
             http::Body::json);
  router.add("PUT", "/api/access",
             json_handler<AccessReq>([](AccessReq in, http::Request) { return put_access(std::move(in)); }),
             http::Body::json);
  router.add("GET", "/app-session", http::query_map_handler([](http::QueryMap q, http::Request req) -> qlm_core::awaitable<http::Response> {
               co_return app_session(q, req);
             }));
}

}  // namespace qlm_box::auth
