#pragma once
// The reply envelope of the JSON API: an action answers {"ok":true,"result":…}, an error
// {"error":"…"} with a status the handler chooses.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace qlm_box {

http::Response api_error(std::uint16_t status, const std::string& message);

http::Response to_api(std::expected<nlohmann::json, std::string> outcome);
http::Response to_api(std::expected<std::string, std::string> outcome);
http::Response to_api(std::expected<void, std::string> outcome);

// A read answers the bare value, compact, keys as the value holds them.
http::Response json_reply(const nlohmann::json& value, unsigned status = 200);

}  // namespace qlm_box
