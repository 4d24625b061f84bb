#pragma once
// POST /api/login, POST /api/logout and GET /api/auth.
#include <string>

#include "auth/reset.hpp"
#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box::auth {

struct LoginReq {
  std::string password;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("LoginReq", field("password", &LoginReq::password, required));
  }
};

// Checks the password against the integrator's, then (in customer mode) the customer's
// credential; sets the session cookie. At most 10 failures in 600 s; a wrong password is
// answered after 1 s.
qlm_core::awaitable<http::Response> login(LoginReq req);
http::Response logout();
// Whether a password exists, the request's role and rights, the access mode, and whether the
// request carries the desktop app's token.
http::Response status(const http::Request& req);

// The 1-s pause before a wrong password or reset code is answered: a timer, no thread held.
qlm_core::awaitable<void> pause_after_wrong_guess();

// The routes of the login layer: login, logout and status, password, password reset with codes
// checked against `reset_key`, access mode, and the desktop app's browser session.
void add_routes(http::Router& router, const ResetKey& reset_key);

}  // namespace qlm_box::auth
