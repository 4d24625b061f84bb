#include "qlm_devices/http_json.hpp"

#include <cstddef>
#include <exception>
#include <utility>

#include "qlm_core/json.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_http/client.hpp"

namespace qlm_devices {

namespace {

constexpr std::string_view kNoConnection = "Keine Verbindung (HTTP)";
constexpr std::string_view kNotJson = "Antwort ist kein gültiges JSON";
constexpr std::string_view kAborted = "Abfrage abgebrochen";

// A device answers with a few kilobytes; a longer body is a transport failure, so that a broken
// device cannot fill the box's memory.
constexpr std::size_t kMaxBody = 8u << 20;

std::expected<nlohmann::json, std::string> get_blocking(const std::string& url) {
  qlm_http::Options options;
  options.timeout = kHttpTimeout;
  options.max_redirects = 10;
  options.max_body = kMaxBody;
  const auto reply = qlm_http::Agent(std::move(options)).get(url);
  if (!reply) {
    if (reply.error().kind == qlm_http::Failure::status)
      return std::unexpected("HTTP-Fehler " + std::to_string(reply.error().status));
    return std::unexpected(std::string(kNoConnection));  // a body beyond the cap counts here too
  }
  auto value = qlm_core::json::parse(reply->body);
  if (!value) return std::unexpected(std::string(kNotJson));
  return std::move(*value);
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> http_get_json(std::string url) {
  auto job = [&url] { return get_blocking(url); };
  try {
    co_return co_await qlm_core::run_blocking(job);
  } catch (const std::exception&) {
    // A failed or cancelled blocking task is this device's error, not the end of the tick.
    co_return std::unexpected(std::string(kAborted));
  }
}

const nlohmann::json* json_path(const nlohmann::json& value, std::string_view path) {
  const nlohmann::json* at = &value;
  for (;;) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace qlm_devices
