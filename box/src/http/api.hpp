#pragma once
// The reply envelope of the JSON API: an action answers {"ok":true,"result":…}, an error
// {"error":"…"} with a status the handler chooses.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box {

http::Response api_error(std::uint16_t status, const std::string& message);

http::Response to_api(std::expected<nlohmann::json, std::string> outcome);
http::Response to_api(std::expected<std::string, std::string> outcome);
http::Response to_api(std::expected<void, std::string> outcome);

// A read answers the bare value, compact, keys as the value holds them.
http::Response json_reply(const nlohmann::json& value, unsigned status = 200);

// The server's own plain-text reply for a JSON body that cannot be read: 400 when it is no
// JSON at all, 422 when it does not fit the handler's request type.
http::Response body_error(const qlm_core::json::Error& e);

// A route handler whose request body is read into T first (the route takes http::Body::json).
// `f` is called as f(T, http::Request) and returns qlm_core::awaitable<http::Response>.
template <class T, class F>
http::Handler json_handler(F f) {
  return [f = std::move(f)](http::Request req) -> qlm_core::awaitable<http::Response> {
    auto in = qlm_core::json::read<T>(req.body);
    if (!in) co_return body_error(in.error());
    co_return co_await f(std::move(*in), std::move(req));
  };
}

}  // namespace qlm_box
