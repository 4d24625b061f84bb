#pragma once
// The box's route table: requests and replies, handlers per method on path patterns with
// captures ("/api/devices/{id}"), and per-route body limits.
#include <cstdint>
#include <filesystem>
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
  // For a route of Body::file: the file that holds the body, removed after the handler.
  std::filesystem::path body_file;
  // A body the handler reads itself (Body::raw) that is longer than the route's limit: it is
  // not read, and `body` stays empty.
  bool body_too_long = false;
  std::map<std::string, std::string> captures;  // percent-decoded

  std::optional<std::string> header(std::string_view lower_name) const;
};

// A file whose bytes are a reply's body.
class BodyFile {
 public:
  // A temporary file belongs to the reply: the server removes its name as soon as it has
  // opened it (the open file stays readable until the reply has gone out or the client has
  // left); a reply dropped unsent removes it when the last copy goes.
  BodyFile(std::filesystem::path path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes a temporary file now (once); nothing for a file that is not the reply's own.
  void discard();

 private:
  std::filesystem::path path_;
  bool temporary_;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Constant bytes that outlive the server (the built-in page and its files), or the bytes of
  // body_shared, sent in place of body without a copy.
  std::string_view body_view;
  // A text shared with other replies (kept for the next ones), held until this reply has gone.
  std::shared_ptr<const std::string> body_shared;
  // A file sent in place of body, read piece by piece while it goes out, never held whole.
  std::shared_ptr<BodyFile> body_file;
  // A body made piece by piece as it goes out, never held whole: each call gives the next
  // piece, an empty text once the body is complete; a call that throws cuts the reply off. Sent
  // chunked (to an HTTP/1.0 client: until the connection closes), so its length is not said.
  std::function<qlm_core::awaitable<std::string>()> body_stream;

  static Response json(unsigned status, std::string body);
  static Response json(unsigned status, std::shared_ptr<const std::string> body);
  static Response text(unsigned status, std::string body);
  static Response empty(unsigned status);
  static Response file(unsigned status, std::shared_ptr<BodyFile> file);
  Response& with_header(std::string name, std::string value);
};

using Handler = std::function<qlm_core::awaitable<Response>(Request)>;
// Looks at a request's head once it has matched its route, before any body byte is read; a
// reply ends the request there.
using Precheck = std::function<std::optional<Response>(const Request&)>;

// What the server does with a request body before the handler runs.
enum class Body {
  none,  // the handler reads nothing of it (it is read and dropped within the limit)
  json,  // a JSON body: needs a JSON content type (else 415), read whole within the limit
  raw,   // read whole within the limit, handed over as it is; a longer one is not read and is
         // handed over marked as too long (Request::body_too_long)
  file,  // streamed within the limit into a new owner-only file "upload-….tmp" in the router's
         // spool folder, handed over as Request::body_file and removed after the handler
};

inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 2'097'152;

class Router {
 public:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    struct Method {
      std::string name;
      Handler handler;
      Body body = Body::none;
      Precheck precheck;
    };
    std::vector<Method> methods;
    std::optional<std::uint64_t> limit;
  };

  enum class Outcome { found, no_path, no_method, bad_capture };
  struct Match {
    Outcome outcome = Outcome::no_path;
    const Handler* handler = nullptr;
    const Precheck* precheck = nullptr;  // null or empty: none
    Body body = Body::none;
    std::uint64_t limit = DEFAULT_BODY_LIMIT;
    bool head_of_get = false;
    std::map<std::string, std::string> captures;
    std::string allow;  // for no_method: the path's methods, GET listing HEAD too
    std::string error;  // for bad_capture: the reason
  };

  void add(std::string method, std::string pattern, Handler handler, Body body = Body::none, Precheck precheck = {});
  // A body limit that covers every method of the path.
  void set_limit(const std::string& pattern, std::uint64_t limit);
  Match match(std::string_view method, std::string_view raw_path) const;
  // Where bodies of Body::file routes are spooled; the system's temporary folder by default.
  void set_spool_dir(std::filesystem::path dir) { spool_dir_ = std::move(dir); }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }
  // Whether a spooled upload from this client (its request head, its address as text) still
  // passes when every slot is held by other addresses; none: no upload does.
  using SpoolPriority = std::function<bool(const Request&, const std::string& address)>;
  void set_spool_priority(SpoolPriority p) { spool_priority_ = std::move(p); }
  const SpoolPriority& spool_priority() const { return spool_priority_; }

 private:
  Route& route_for(const std::string& pattern);
  std::vector<Route> routes_;
  std::filesystem::path spool_dir_;  // empty: the system's temporary folder
  SpoolPriority spool_priority_;
};

// "application/json" or any application type with the suffix "+json", parameters aside.
bool is_json_type(std::string_view content_type);

// Percent-decoding of one path segment; none when an escape is broken.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace qlm_box::http
