#pragma once
// The car makers' EU Data Act portals: log in with the owner's account the way a browser does
// (OpenID Connect at the identity service, its HTML login forms), find the car's data request,
// list the packages delivered for it and decode the newest usable one. Blocking: run it on the
// blocking pool. Each call stands alone with its own agent and cookie store.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qlm_http/client.hpp"
#include "vehicle/reading.hpp"
#include "vehicle/records.hpp"

namespace qlm_box::vehicle {

// Where the portals are: installation settings (build defaults, overridden by QLM_CAR_* in the
// environment), not user settings.
struct PortalSettings {
  std::string identity_base;  // https origin of the identity service, no final "/"
  std::string portal_base_cupra, portal_base_audi;
  std::string client_id_cupra, client_id_audi;  // "<uuid>@<application>"
  std::string ca_file;                          // extra CA file for the outgoing HTTPS
  std::chrono::milliseconds timeout{25000};     // per request

  const std::string& portal_base(Brand b) const { return b == Brand::cupra ? portal_base_cupra : portal_base_audi; }
  const std::string& client_id(Brand b) const { return b == Brand::cupra ? client_id_cupra : client_id_audi; }
};

// The settings of this installation.
PortalSettings portal_settings();

// A reading (its `package` set), nothing new (none), or the German failure text.
using FetchResult = std::expected<std::optional<Reading>, std::string>;

// The newest reading of the car from its portal. `password` is used unchanged; of `last` only
// its package name is looked at.
FetchResult fetch(const VehicleConfig& car, const std::string& password, const std::optional<Reading>& last);
FetchResult fetch(const VehicleConfig& car, const std::string& password, const std::optional<Reading>& last,
                  const PortalSettings& settings);

// The login form of a page: where it posts to and its fields in page order.
struct LoginForm {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
};
std::optional<LoginForm> parse_form(std::string_view page, std::string_view page_url);

// A GET of a portal address with the access token: Authorization, Accept, a fresh traceId and
// "type: partial", in this order; the caller may add headers.
qlm_http::Request api(std::string_view token, std::string url);

// n bytes of system randomness as 2n lower-case hex digits.
std::string random_hex(std::size_t n);
// A query value: letters, digits and "-._~" stay, every other byte becomes %XX.
std::string enc(std::string_view text);
// Scheme and host of an address: up to the first "/" behind "://".
std::string url_origin(std::string_view url);
// The short text of a failed request: "HTTP 500", "Connection Failed", "Network Error" ...
std::string short_err(const qlm_http::Error& error);

}  // namespace qlm_box::vehicle
