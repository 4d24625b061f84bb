/*
 * Builds the redirect first and adds the session cookie only after the Host, the presence, length
 * and equality of the token have all passed. A failed condition shows only as a missing cookie.
 */
#include "auth/app_session.hpp"

#include "auth/crypto.hpp"
#include "auth/login_file.hpp"
#include "auth/guard.hpp"

namespace qlm_box::auth {
namespace {

bool local_host(const http::Request& req) {
  const auto host = req.header("host");
  if (!host || !header_text(*host)) return false;
  return host->starts_with("127.0.0.1") || host->starts_with("localhost") || host->starts_with("[::1]");
}

// The value goes into the Location header, so just two lowercase letters pass: "de" gives
// "/?sl=de", while "DE" or "deu" gives "/".
bool page_language(const std::string& sl) {
  return sl.size() == 2 && sl[0] >= 'a' && sl[0] <= 'z' && sl[1] >= 'a' && sl[1] <= 'z';
}

}  // namespace

http::Response app_session(const http::QueryMap& query, const http::Request& req) {
  const auto sl = query.find("sl");
  auto reply = http::Response::empty(303);
  reply.with_header("Location", sl != query.end() && page_language(sl->second) ? "/?sl=" + sl->second : "/");
  const auto t = query.find("t");
  const auto token = app_token();
  if (local_host(req) && t != query.end() && token && token->size() >= 32 && eq(t->second, *token)) {
    const std::string cookie = "qlm_session=" + *token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";
    if (header_text(cookie)) reply.with_header("Set-Cookie", cookie);
  }
  return reply;
}

}  // namespace qlm_box::auth
