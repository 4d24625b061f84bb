#pragma once
// Outgoing HTTP of the box: devices' HTTP JSON, prices, forecasts, place search, car portals,
// the update manifest and packages. Every call blocks until the reply is read whole or the
// request has failed; run it on the blocking pool (qlm_core::run_blocking), never on the
// device or HTTP threads.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm_http {

// Header lines or form fields, in the order given.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The extra CA file of the installation: the environment variable QLM_CA_FILE, else "".
std::string default_ca_file();

// What an agent does for each of its requests. Only http and https are spoken, also on redirects;
// no proxy is used.
struct Options {
  // The whole request: name look-up, connecting, every redirect, sending and reading the reply.
  std::chrono::milliseconds timeout{30000};
  // Connecting alone (name look-up, TCP and TLS hand-shake); 0: only the whole limit counts.
  std::chrono::milliseconds connect_timeout{0};
  // Redirects followed per request; 0 hands a redirect reply back as it is.
  int max_redirects = 0;
  // The longest body read; a longer one fails the request with Failure::too_large, or, with
  // cut_at_max_body, is cut there: its first max_body bytes are the reply's body.
  std::size_t max_body = 8u << 20;
  bool cut_at_max_body = false;
  // Sent as User-Agent; empty sends none.
  std::string user_agent;
  // A PEM file of certificates trusted besides the system's; empty: the system's alone.
  std::string ca_file = default_ca_file();
  // Keep the cookies that replies set, those of redirect hops included, for this agent's later
  // requests, and send the matching ones with every request.
  bool cookies = false;
  // The schemes spoken, also on redirects (libcurl's list): "https" keeps passwords and tokens
  // off plain connections.
  std::string protocols = "http,https";
};

enum class Method { get, post };

struct Request {
  Method method = Method::get;
  std::string url;
  Fields headers;
  std::string body;  // POST only
  // This request's body limit instead of the agent's max_body.
  std::optional<std::size_t> max_body;
  // A longer body is cut at the limit (the rest is not read) instead of failing the request.
  bool cut_body = false;
};

struct Response {
  long status = 0;
  std::string url;  // the address of the final reply, after redirects
  std::string body;
};

enum class Failure {
  status,              // a reply with status 400 or above
  bad_url,             // the address cannot be parsed
  unknown_scheme,      // neither http nor https, also as a redirect's target
  dns_failed,          // the host name does not resolve
  connection_failed,   // no connection could be made
  too_many_redirects,  // more than max_redirects
  bad_status,          // a malformed status line or header
  tls,                 // TLS hand-shake or certificate refused
  timeout,             // a time limit ran out
  too_large,           // the body is longer than max_body
  network_error,       // input or output on the connection failed
  aborted,             // the blocking job itself failed (set by callers on the pool)
};

struct Error {
  Failure kind = Failure::network_error;
  long status = 0;     // Failure::status: the reply's status
  std::string body;    // Failure::status: the reply's body (within max_body)
  std::string detail;  // libcurl's own words, for the log
  bool body_begun = false;  // the final reply's body had begun to arrive (a transfer broken off)
  int curl_code = 0;        // libcurl's code (CURLcode) of a transport failure, for finer mappings
};

// A short text for each failure: "HTTP 500" for a status, otherwise "Bad URL", "Unknown Scheme",
// "Dns Failed", "Connection Failed", "Too Many Redirects", "Bad Status" or "Network Error"
// (a time-out, a refused TLS hand-shake and an oversized body read as "Network Error" too).
std::string short_text(const Error& error);

using Result = std::expected<Response, Error>;

// An HTTP client with its settings and, when asked for, its own cookie store. One agent sends
// one request at a time (callers on several threads wait for each other); make one per task.
class Agent {
 public:
  explicit Agent(Options options = {});
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  const Options& options() const;

  Result send(const Request& request) const;
  Result get(std::string url, Fields headers = {}) const;
  // A POST of form fields as application/x-www-form-urlencoded.
  Result post_form(std::string url, const Fields& fields, Fields headers = {}) const;

  // The value of an unexpired cookie in the store that was set for exactly this host (a host
  // cookie, or a domain cookie of this very name) and exactly this path.
  std::optional<std::string> cookie(std::string_view host, std::string_view path, std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Form fields as an application/x-www-form-urlencoded body: letters, digits and "-._~" stay,
// every other byte becomes %XX (upper-case hex).
std::string form_body(const Fields& fields);

}  // namespace qlm_http
