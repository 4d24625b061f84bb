#pragma once
// The planner's prices: the spot series (ENTSO-E or aWATTar) and the OeMAG market price with
// their caches in the planner runtime, and the current buy and sell prices published on every
// tick with the buy-price curve of the next 24 h.
//
// The aWATTar and OeMAG addresses are settings: the environment variables QLM_AWATTAR_AT_URL,
// QLM_AWATTAR_DE_URL and QLM_OEMAG_URL (scheme and host, no path), by default the services
// themselves. An extra CA file comes from QLM_CA_FILE.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/guarded.hpp"
#include "qlm_mod_energy/prices.hpp"

namespace qlm_box {

struct App;

namespace planner {

// A spot series is kept 30 min, a failed fetch 5 min; the OeMAG price 12 h.
inline constexpr std::int64_t kSpotKeepMs = 1'800'000;
inline constexpr std::int64_t kSpotErrorKeepMs = 300'000;
inline constexpr std::int64_t kOemagKeepMs = 43'200'000;
// Prices are computed anew at most every 60 s, and at every new quarter hour.
inline constexpr std::int64_t kPriceEveryMs = 60'000;

struct Spot {
  std::string label;  // "ENTSO-E (Zone DE-LU)", "aWATTar (Österreich)"
  std::expected<qlm_mod_energy::prices::PriceSeries, std::string> result;
};

// The spot series of the configured source, from the cache when fresh; sorted by start.
boost::asio::awaitable<Spot> spot(App& app, std::int64_t now);
// The OeMAG market price (label, ct/kWh), from the cache when younger than 12 h.
boost::asio::awaitable<std::optional<std::pair<std::string, double>>> oemag(App& app, std::int64_t now);

// The last computed prices (ct/kWh).
struct LastPrices {
  std::optional<double> buy;
  std::optional<double> sell;
  std::int64_t time = 0;  // Unix ms of the computation; 0: none yet
};
extern Guarded<LastPrices> LAST;
// The buy price of each quarter hour of the next 24 h (quarter start in Unix ms, ct/kWh), up to
// the first quarter without a spot price; empty without spot buying.
extern Guarded<std::vector<std::pair<std::int64_t, double>>> CURVE;

// Forgets LAST and CURVE, as at a new start. Tests only.
void reset_for_tests();

}  // namespace planner
}  // namespace qlm_box
