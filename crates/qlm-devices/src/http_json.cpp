#include "qlm_devices/http_json.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include "qlm_core/json.hpp"
#include "qlm_core/runtime.hpp"

namespace qlm_devices {

namespace {

constexpr std::string_view kNoConnection = "Keine Verbindung (HTTP)";
constexpr std::string_view kNotJson = "Antwort ist kein gültiges JSON";
constexpr std::string_view kAborted = "Abfrage abgebrochen";

// A device answers with a few kilobytes; a body beyond this is cut off as a transport failure
// so that a broken device cannot fill the box's memory.
constexpr std::size_t kMaxBody = 8u << 20;

struct Body {
  std::string text;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (body.text.size() + len > kMaxBody) return 0;  // curl ends the transfer with a write error
  body.text.append(data, len);
  return len;
}

std::expected<nlohmann::json, std::string> get_blocking(const std::string& url) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string(kNoConnection));
  Body body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kHttpTimeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::unexpected(std::string(kNoConnection));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return std::unexpected("HTTP-Fehler " + std::to_string(status));
  auto value = qlm_core::json::parse(body.text);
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
