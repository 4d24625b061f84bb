#pragma once
// GET /app-session: a browser on the box's own computer, sent there by the desktop app with
// the app's token in `t`, gets the token as its session cookie and goes on to the page.
#include "http/router.hpp"
#include "http/query.hpp"

namespace qlm_box::auth {

// Always 303 to "/" (or "/?sl=xx" for a page language of two letters a-z); the cookie only for
// a loopback Host and the right token. Writes and logs nothing.
http::Response app_session(const http::QueryMap& query, const http::Request& req);

}  // namespace qlm_box::auth
