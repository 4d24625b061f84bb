#pragma once
// POST /api/login, POST /api/logout and GET /api/auth.
#include <string>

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

// The three routes; the guard lets them through without a login.
void add_routes(http::Router& router);

}  // namespace qlm_box::auth
