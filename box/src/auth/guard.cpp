#include "auth/guard.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address_v6.hpp>

#include "auth/crypto.hpp"
#include "auth/login_file.hpp"
#include "http/api.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/ipv4.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::auth {
namespace {

// A signed 64-bit decimal with an optional "+" or "-" and at least one digit, nothing else.
std::optional<std::int64_t> parse_expiry(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_one_of(std::string_view path, std::initializer_list<std::string_view> list) {
  for (const auto p : list)
    if (path == p) return true;
  return false;
}

// A TCP port in decimal: 1 to 5 digits, at most 65535.
bool port_text(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned value = 0;
  for (const char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// One label of a host name: 1 to 63 letters, digits and hyphens, neither first nor last a hyphen.
bool host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A host name the box is reached by on the LAN without any name server of another site: an IP
// address literal, "localhost" or an mDNS ".local" name, the last two also in their fully
// qualified form with a final dot.
bool lan_name(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
    return !ec;
  }
  if (qlm_core::Ipv4::parse(name)) return true;
  std::string lower = qlm_core::to_lower(name);
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost") return true;
  if (!lower.ends_with(".local") || lower.size() > 253) return false;
  std::string_view labels = std::string_view(lower).substr(0, lower.size() - 6);
  for (;;) {
    const auto dot = labels.find('.');
    if (!host_label(labels.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    labels.remove_prefix(dot + 1);
  }
}

// A Host header of a LAN name with an optional numeric port ("[::1]:8790", "box-1.local").
bool lan_host(std::string_view host) {
  std::size_t end = host.size();  // of the name
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    end = close + 1;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    end = colon;
  }
  if (end < host.size() && (host[end] != ':' || !port_text(host.substr(end + 1)))) return false;
  return lan_name(host.substr(0, end));
}

// The check of a changing request to a box without a login file: a LAN host and, when sent, an
// Origin of exactly that host and port.
std::optional<http::Response> unclaimed_check(const http::Request& req) {
  const auto host = req.header("host");
  bool ok = host && lan_host(*host);
  if (ok) {
    if (const auto origin = req.header("origin")) {
      const std::string o = qlm_core::to_lower(*origin);
      const std::string h = qlm_core::to_lower(*host);
      ok = o == "http://" + h || o == "https://" + h;
    }
  }
  if (ok) return std::nullopt;
  return err(403,
             "Anfrage abgelehnt: Die Box ist noch nicht eingerichtet. Bitte die Box im Browser direkt über ihre "
             "IP-Adresse öffnen (z. B. http://192.168.1.20:8790).");
}

// What an unclaimed box answers whatever the Host: the page and its files, and the reads it
// polls before anyone has logged in. Nothing of them is worth reading from another site.
bool open_read(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  return path == "/" || path.starts_with("/vendor/") || path == "/api/health" || path == "/api/state" ||
         path == "/api/auth";
}

}  // namespace

bool header_text(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

std::string_view name(Role role) {
  switch (role) {
    case Role::integrator: return "integrator";
    case Role::customer: return "customer";
    case Role::guest: break;
  }
  return "guest";
}

std::optional<std::string> cookie_value(const http::Request& req) {
  const auto header = req.header("cookie");
  if (!header || !header_text(*header)) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    const auto semi = rest.find(';');
    const auto piece = qlm_core::trim_space_tab(rest.substr(0, semi));
    if (piece.starts_with("qlm_session=")) return std::string(piece.substr(12));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<std::string> presented_token(const http::Request& req) {
  if (auto c = cookie_value(req)) return c;
  auto app = req.header("x-qlm-app");
  if (app && header_text(*app)) return app;
  return std::nullopt;
}

Role role(const http::Request& req) {
  const auto file = current();
  const auto token = presented_token(req);
  if (!file) return Role::integrator;
  if (!token) return Role::guest;
  if (const auto app = app_token(); app && eq(*token, *app)) return file->managed ? Role::customer : Role::integrator;
  const auto dot = token->find('.');
  if (dot == std::string::npos) return Role::guest;
  const auto expiry = parse_expiry(std::string_view(*token).substr(0, dot));
  if (!expiry || *expiry <= qlm_core::now_ms()) return Role::guest;
  const std::string_view rest = std::string_view(*token).substr(dot + 1);
  if (rest.starts_with("k.")) {
    if (!file->managed || !file->customer) return Role::guest;
    return eq(rest.substr(2), sign(file->secret, customer_msg(*file, *expiry))) ? Role::customer : Role::guest;
  }
  return eq(rest, sign(file->secret, std::to_string(*expiry))) ? Role::integrator : Role::guest;
}

http::Response with_cookie(const nlohmann::json& body, const std::optional<std::string>& token) {
  auto r = json_reply(body);
  r.with_header("Set-Cookie", token ? "qlm_session=" + *token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"
                                    : "qlm_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return r;
}

http::Response err(unsigned status, const std::string& message) {
  return api_error(static_cast<std::uint16_t>(status), message);
}

bool is_public(std::string_view method, std::string_view path) {
  if (path == "/" || path == "/app-session" || path.starts_with("/vendor/")) return true;
  if (method == "GET")
    return is_one_of(path, {"/api/auth", "/api/plan", "/api/state", "/api/embed", "/api/fleet", "/api/health",
                            "/api/energy", "/api/savings", "/api/history", "/api/branding", "/api/vehicles",
                            "/api/fleet/export"});
  if (method == "POST")
    return is_one_of(path, {"/api/login", "/api/logout", "/api/password", "/api/password/reset", "/api/wallbox/fast",
                            "/api/battery/reserve"}) ||
           (path.starts_with("/api/vehicles/") && path.ends_with("/soc"));
  return false;
}

bool customer_login(std::string_view method, std::string_view path) {
  // The company flags decide the employer's refund: the customer marks them, a guest may not.
  return method == "POST" && path.starts_with("/api/fleet/sessions/");
}

bool integrator_only(std::string_view method, std::string_view path) {
  if (path.starts_with("/api/access") || path.starts_with("/api/config/") || path.starts_with("/api/mac/") ||
      path.starts_with("/api/backup") || path.ends_with("/allow_control") || path.ends_with("/allow_write") ||
      path == "/api/knx/allow_send")
    return true;
  if (method == "GET") return false;
  return path == "/api/updates" || path == "/api/branding" || path == "/api/entsoe" ||
         (path.starts_with("/api/vehicles") && !path.ends_with("/soc") && !path.ends_with("/refresh"));
}

bool customer_may_edit() {
  const auto file = current();
  return file && file->managed && file->customer_edit;
}

std::optional<http::Response> middleware(const http::Request& req) {
  // An unclaimed box takes every request as the integrator's: nothing is read from it or
  // changed on it unless the request comes from a page opened on the box itself, by an address
  // of the LAN (a page of another site whose name was rebound to the box has another Host).
  if (!open_read(req.method, req.path) && !current())
    if (auto refused = unclaimed_check(req)) return refused;
  if (is_public(req.method, req.path)) return std::nullopt;
  const Role r = role(req);
  if (r == Role::integrator) return std::nullopt;
  if (r == Role::customer && customer_login(req.method, req.path)) return std::nullopt;
  const bool may_edit = r == Role::customer && customer_may_edit();
  if (may_edit && !integrator_only(req.method, req.path)) return std::nullopt;
  nlohmann::json body = nlohmann::json::object();
  body["error"] = may_edit ? "Das darf nur Ihr Integrator ändern." : "Bitte anmelden.";
  body["login"] = true;
  return json_reply(body, 401);
}

}  // namespace qlm_box::auth
