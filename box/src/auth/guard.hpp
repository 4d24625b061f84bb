#pragma once
// Roles of a request (integrator, customer, guest) from its session cookie or the desktop
// app's header, the session cookie itself, and the access guard in front of every route.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace qlm_box::auth {

enum class Role { integrator, customer, guest };
std::string_view name(Role role);

// Without any login file every request is the integrator's.
Role role(const http::Request& req);
// The value of `qlm_session` in the first Cookie header (it may be empty), or none.
std::optional<std::string> cookie_value(const http::Request& req);
// Visible ASCII (0x20 to 0x7E) and tabs only, as header values the box reads must be.
bool header_text(std::string_view s);

// The session cookie, else the `x-qlm-app` header when it is visible ASCII and tabs only.
std::optional<std::string> presented_token(const http::Request& req);

// 200 with the JSON value and a Set-Cookie header: the session for a token, its removal without.
http::Response with_cookie(const nlohmann::json& body, const std::optional<std::string>& token);
// The status and {"error": message}.
http::Response err(unsigned status, const std::string& message);

// Paths are the raw request paths (no query, no percent-decoding), as the router matches them.
bool is_public(std::string_view method, std::string_view path);
bool integrator_only(std::string_view method, std::string_view path);
// Paths that any customer login passes, with or without the right to change settings.
bool customer_login(std::string_view method, std::string_view path);
// A login file exists with both "managed" and "customer_edit" set.
bool customer_may_edit();

// The access guard: none lets the request pass, else the refusal. Without a login file every
// request is the integrator's, so every request but reads (GET, HEAD) of the page, its files,
// "/api/health", "/api/state" and "/api/auth" must come from a page opened on the box itself:
// its Host an IP address literal, "localhost" or a ".local" name (a name of another site's DNS
// could be rebound to the box by a page of that site), its Origin, when sent, that same host
// and port; else 403.
std::optional<http::Response> middleware(const http::Request& req);

}  // namespace qlm_box::auth
