#pragma once
// The box's HTTP/1.1 server: a route table with path captures, per-route body limits, an
// outermost guard that sees every request before any body byte is read, and a graceful stop
// that lets requests in progress finish.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qlm_core/runtime.hpp"

namespace qlm_box::http {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target
  std::string path;    // the raw path, before '?'
  std::string query;   // the raw query, after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::map<std::string, std::string> captures;  // percent-decoded

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
  static Response empty(unsigned status);
  Response& with_header(std::string name, std::string value);
};

using Handler = std::function<qlm_core::awaitable<Response>(Request)>;

// What the server does with a request body before the handler runs.
enum class Body {
  none,  // the handler reads nothing of it (it is read and dropped within the limit)
  json,  // a JSON body: needs a JSON content type (else 415), read whole within the limit
  raw,   // read whole within the limit, handed over as it is
};

inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 2'097'152;

class Router {
 public:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::pair<Handler, Body>>> methods;
    std::optional<std::uint64_t> limit;
  };

  enum class Outcome { found, no_path, no_method, bad_capture };
  struct Match {
    Outcome outcome = Outcome::no_path;
    const Handler* handler = nullptr;
    Body body = Body::none;
    std::uint64_t limit = DEFAULT_BODY_LIMIT;
    bool head_of_get = false;
    std::map<std::string, std::string> captures;
    std::string allow;  // for no_method: the path's methods, GET listing HEAD too
    std::string error;  // for bad_capture: the reason
  };

  void add(std::string method, std::string pattern, Handler handler, Body body = Body::none);
  // A body limit that covers every method of the path.
  void set_limit(const std::string& pattern, std::uint64_t limit);
  Match match(std::string_view method, std::string_view raw_path) const;

 private:
  Route& route_for(const std::string& pattern);
  std::vector<Route> routes_;
};

// Sees every request (its head only) first; answers it or lets it pass.
using Guard = std::function<std::optional<Response>(const Request&)>;

struct Timeouts {
  int idle_s = 75;   // waiting for (the head of) the next request on a connection
  int body_s = 600;  // reading a body, writing a reply
};

class Server {
 public:
  Server(Router router, Guard guard, Timeouts timeouts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and port with address reuse and a backlog of 128; the system's text on failure.
  std::expected<void, std::string> bind(const std::string& address, std::uint16_t port);
  std::uint16_t local_port() const;
  // Serves until stop(); then accepts nothing more, lets requests in progress finish, closes
  // idle connections and returns once the last connection has closed.
  qlm_core::awaitable<void> run();
  // Safe from any thread, any number of times.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-decoding of one path segment; none when an escape is broken.
std::optional<std::string> percent_decode(std::string_view s);
bool valid_utf8(std::string_view s);

}  // namespace qlm_box::http
