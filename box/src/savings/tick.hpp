#pragma once
// The daily savings account: each finished local day computed once from the history and the
// prices and stored in the history store's key-value table ("sav1:<inverter>:<date>"), the
// market prices of months without recorded prices ("spot:…"), and GET /api/savings.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "qlm_mod_energy/prices.hpp"
#include "qlm_mod_energy/savings.hpp"

namespace qlm_box {

struct App;

namespace savings {

// A back-fill run starts at most this often (ms) and computes at most this many days.
inline constexpr std::int64_t kEveryMs = 600'000;
inline constexpr int kDaysPerRun = 40;
// The current month's market prices are kept this long (ms).
inline constexpr std::int64_t kSpotNowKeepMs = 21'600'000;

// A local calendar date.
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  auto operator<=>(const Date&) const = default;
};

// Today's local date; the local date of an instant.
Date today();
Date date_of(std::int64_t ms);
// The date n days later (n may be negative).
Date add_days(Date d, int n);
// "2024-03-31".
std::string text(Date d);
// The first instant of the local day (where the clock skips midnight, the first instant that
// exists on that day; where midnight occurs twice, the earlier).
std::int64_t day_start(Date d);

// The day's account. None without grid history; `retry` when prices are missing (for example
// market prices that cannot be fetched yet): the day stays open for a later run.
struct Computed {
  std::optional<qlm_mod_energy::savings::Day> day;
  bool retry = false;
};
// Months whose market prices failed in this run are not asked again within it.
using FailedMonths = std::vector<std::string>;
boost::asio::awaitable<Computed> compute_day(App& app, std::string inverter, Date date, FailedMonths* failed = nullptr);

// A month of day-ahead market prices: the current month from memory (6 h), other months from
// the key-value table, else fetched (ENTSO-E or aWATTar) and kept.
boost::asio::awaitable<std::optional<qlm_mod_energy::prices::PriceSeries>> spot_month(
    App& app, std::string country, qlm_mod_energy::prices::PriceSource source, int year, int month,
    FailedMonths* failed = nullptr);

// The intervals in which the plan had control of the battery, from its decision rows.
std::vector<std::pair<std::int64_t, std::int64_t>> interventions(App& app, std::int64_t from, std::int64_t to);

// The back-fill step of the control loop: at most every 600 s, up to 40 missing days, newest
// first, computed beside the loop (never waited for); days still waiting for prices are passed
// over without counting. Always returns to the loop.
boost::asio::awaitable<void> tick(App& app);

// Days summed.
struct Sum {
  double actual_ct = 0, quillmere_ct = 0, nopv_ct = 0;
  double import_kwh = 0, export_kwh = 0, load_kwh = 0, pv_kwh = 0;
  std::uint32_t days = 0;
  std::uint32_t intervention_days = 0;

  void add(const qlm_mod_energy::savings::Day& d);
  nlohmann::json json() const;
};

// GET /api/savings.
boost::asio::awaitable<nlohmann::json> api(App& app);

// The current month's prices and the last run, forgotten as at a new start. Tests only.
void reset_for_tests();

}  // namespace savings
}  // namespace qlm_box
