/*
 * Keeps the route table and finds the route for a request, and builds the replies that handlers
 * return. Patterns and request paths are cut by the same split_path, so they are compared segment
 * by segment. A match first picks the route by path alone, then the method within it, and decodes
 * the captures last; its outcome tells how far it got.
 */
#include <algorithm>

#include "http/router.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::http {
namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  // No segments at all means no match. "/" still gives one empty segment, and "/a/" gives "a" and
  // "", so it differs from "/a".
  if (path.empty() || path.front() != '/') return out;
  std::size_t pos = 1;
  for (;;) {
    const auto next = path.find('/', pos);
    out.emplace_back(path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

// The name must have at least one character: "{}" is a literal segment.
bool is_capture(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

std::optional<std::string> Request::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::json(unsigned status, std::shared_ptr<const std::string> body) {
  Response r = json(status, std::string());
  // The view points into the text that body_shared keeps alive. It is taken before the move, which
  // leaves body null; the caller must pass a pointer that is not null.
  r.body_view = *body;
  r.body_shared = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::file(unsigned status, std::shared_ptr<BodyFile> file) {
  Response r;
  r.status = status;
  r.body_file = std::move(file);
  return r;
}

BodyFile::~BodyFile() { discard(); }

void BodyFile::discard() {
  if (!temporary_) return;
  // Cleared first, so that a second call, such as the destructor's after an explicit discard,
  // removes nothing. The error code keeps a failed removal from throwing.
  temporary_ = false;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A broken escape refuses the whole text, and "+" stays a plus sign, unlike in a query string.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = qlm_core::hex_digit(s[i + 1]), lo = qlm_core::hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Adding a method and setting a limit both come through here, so they can be called in either
// order for a pattern and share one route.
Router::Route& Router::route_for(const std::string& pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) return r;
  Route r;
  r.pattern = pattern;
  r.segments = split_path(pattern);
  routes_.push_back(std::move(r));
  return routes_.back();
}

void Router::add(std::string method, std::string pattern, Handler handler, Body body, Precheck precheck) {
  auto& r = route_for(pattern);
  r.methods.push_back({std::move(method), std::move(handler), body, std::move(precheck)});
}

void Router::set_limit(const std::string& pattern, std::uint64_t limit) { route_for(pattern).limit = limit; }

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match m;
  const auto segs = split_path(raw_path);
  if (segs.empty()) return m;
  // A literal segment beats a capture: of the routes that fit, take the one with the fewest captures.
  const Route* best = nullptr;
  std::size_t best_caps = 0;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    std::size_t caps = 0;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (is_capture(r.segments[i])) {
        // An empty segment does not fill a capture: "/cars/" does not fit "/cars/{id}".
        ok = !segs[i].empty();
        ++caps;
      } else {
        // Literals are compared with the path as sent, before any decoding.
        ok = r.segments[i] == segs[i];
      }
    }
    // For "/cars/list", the pattern "/cars/list" with 0 captures beats "/cars/{id}" with 1. On a
    // tie the route added first stays.
    if (ok && (!best || caps < best_caps)) {
      best = &r;
      best_caps = caps;
    }
  }
  if (!best) return m;
  const Route& r = *best;
  m.limit = r.limit.value_or(DEFAULT_BODY_LIMIT);
  const auto find = [&](std::string_view meth) -> const Route::Method* {
    for (const auto& mm : r.methods)
      if (mm.name == meth) return &mm;
    return nullptr;
  };
  const Route::Method* hb = find(method);
  if (!hb && method == "HEAD") {
    hb = find("GET");
    m.head_of_get = hb != nullptr;
  }
  if (!hb) {
    // The route is settled by now: one with more captures is not tried, even if it has the method.
    // A route with GET and POST allows "GET,HEAD,POST".
    m.outcome = Outcome::no_method;
    for (const auto& mm : r.methods) {
      if (!m.allow.empty()) m.allow += ",";
      m.allow += mm.name;
      if (mm.name == "GET") m.allow += ",HEAD";
    }
    return m;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!is_capture(r.segments[i])) continue;
    const auto name = r.segments[i].substr(1, r.segments[i].size() - 2);
    // Decoded after the path was split, so "%2F" puts a slash into the value without adding a
    // segment.
    auto decoded = percent_decode(segs[i]);
    if (!decoded || !qlm_core::valid_utf8(*decoded)) {
      m.outcome = Outcome::bad_capture;
      m.error = "invalid percent-encoded UTF-8 in path capture `" + name + "`";
      return m;
    }
    m.captures[name] = std::move(*decoded);
  }
  m.outcome = Outcome::found;
  // These point into the route table rather than copy from it, so the router must outlive the
  // match.
  m.handler = &hb->handler;
  m.precheck = &hb->precheck;
  m.body = hb->body;
  return m;
}

}  // namespace qlm_box::http
