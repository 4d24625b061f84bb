#pragma once
// HTTP JSON reads of devices: one GET, its reply read as JSON, and the dotted-path lookup of a
// value inside it.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace qlm_devices {

// The whole GET, connecting included, must be done within this time.
inline constexpr std::chrono::milliseconds kHttpTimeout{2500};

// GETs the URL on the blocking pool and reads the body as JSON. Errors: "Keine Verbindung (HTTP)"
// for any transport failure (time-out included), "HTTP-Fehler <status>" for an error status,
// "Antwort ist kein gültiges JSON", and "Abfrage abgebrochen" when the blocking task failed.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> http_get_json(std::string url);

// The value under a dotted path of object keys ("Body.Data.Site.P_PV"), or null. Every key must
// name a member of an object; lists are never indexed. "" is one empty key, "a..b" has an
// empty key in the middle.
const nlohmann::json* json_path(const nlohmann::json& value, std::string_view path);

}  // namespace qlm_devices
