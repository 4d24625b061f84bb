#pragma once
// The ENTSO-E transparency platform: the user's access token in the data folder, the bidding
// zone to ask for, the day-ahead price request, and the route that sets or removes the token.
//
// The platform's address is a setting: the environment variable QLM_ENTSOE_URL (scheme and
// host, no path), by default the platform itself. An extra CA file comes from QLM_CA_FILE.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_core/json.hpp"
#include "qlm_mod_energy/prices.hpp"

namespace qlm_box {

struct App;

namespace entsoe {

// The token file in the data folder; a secret: written with mode 0600, never logged, sent only
// to the platform.
inline constexpr const char* kTokenFile = "entsoe-token";

// The platform's base address: QLM_ENTSOE_URL, else "https://web-api.tp.entsoe.eu".
std::string base_url();

// The stored token, trimmed; none when the file is missing, unreadable or blank.
std::optional<std::string> token();
// Writes the token file whole (mode 0600); the file error otherwise.
std::expected<void, std::string> save(const std::string& token);

// The zone to ask for: the plan's zone when it is in the table and not exactly "AT" (upper
// case), else the default zone of the installation country.
std::string zone(App& app);

// {"token": whether a token is stored, "zones": [[key, name], ...] in table order}.
nlohmann::json state();

// The day-ahead prices of the zone from `start` to `end` (Unix ms), blocking (25 s at most).
std::expected<qlm_mod_energy::prices::PriceSeries, std::string> fetch_blocking(const std::string& token,
                                                                              const std::string& zone,
                                                                              std::int64_t start, std::int64_t end);
// The same with the stored token, on the blocking pool; no token: no request.
boost::asio::awaitable<std::expected<qlm_mod_energy::prices::PriceSeries, std::string>> fetch(std::string zone,
                                                                                             std::int64_t start,
                                                                                             std::int64_t end);

// The body of POST /api/entsoe.
struct TokenReq {
  std::optional<std::string> token;
  std::optional<std::string> zone;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("TokenReq", field("token", &TokenReq::token), field("zone", &TokenReq::zone));
  }
};

// A blank token removes the stored one ({"token": false}); another is tested against the
// platform first and saved only when the test gave prices ({"quarters", "token": true,
// "until", "zone"}).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> set_token(App& app, TokenReq req);

}  // namespace entsoe
}  // namespace qlm_box
