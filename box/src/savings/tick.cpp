/*
 * Turns the stored quarter-hour means of grid, PV and battery power into a daily account and sums
 * the days by month and year. tick starts fill beside the loop; fill walks back from yesterday,
 * has compute_day work out each missing day and stores the result under a "sav1:" key. api reads
 * those keys and computes the running day afresh without storing it. Missing market prices come
 * from spot_month, which keeps the current month in memory and past months in the store.
 */
#include "savings/tick.hpp"

// g++ 12 reports the coroutine frames' own operator delete as mismatched with their operator
// new (a known false positive of its coroutine lowering); nothing here allocates by hand.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>

#include "core/app.hpp"
#include "entsoe/client.hpp"
#include "planner/outside.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/numbers.hpp"

namespace qlm_box::savings {

using boost::asio::awaitable;
using qlm_mod_energy::prices::PriceSeries;
using qlm_mod_energy::savings::Day;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kLookBackMs = 259'200'000;  // decisions from three days before the day
// Half a quarter hour in milliseconds, added to a quarter's start to reach its middle.
constexpr std::int64_t kQuarterMiddle = 450'000;

// Key, fetch time and prices of the current month. There is one place only, so another source,
// zone or month replaces what was held.
Guarded<std::optional<std::tuple<std::string, std::int64_t, PriceSeries>>> SPOT_NOW;
// When the last fill was started, in Unix ms; zero lets the first tick start one at once.
Guarded<std::int64_t> LAST;

using Means = std::map<std::int64_t, double>;

// A failed read gives the same empty map as a span without data, so callers treat both as nothing
// recorded.
Means means(App& app, const std::string& id, std::int64_t from, std::int64_t to) {
  Means out;
  if (auto rows = app.store.quarters(id, from, to))
    for (const auto& p : *rows) out[p.ts] = p.value;
  return out;
}

// Prefers the same series as compute_day does and falls back to the same second one, so the search
// for days starts where data can be found.
std::optional<std::int64_t> first_grid_quarter(App& app, const std::string& inverter) {
  if (auto t = app.store.first_quarter(inverter + ".grid_power")) return t;
  return app.store.first_quarter(inverter + ".grid_power_api");
}

std::string month_text(int year, int month) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

// "https://api.awattar.at:443/x" → "api.awattar.at:443".
std::string host_of(const std::string& url) {
  std::string_view s = url;
  if (const auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  return std::string(s.substr(0, s.find('/')));
}

// One malformed entry rejects the whole text, and spot_month then fetches the month again. An
// empty array is valid and gives an empty series.
std::optional<PriceSeries> series_from_text(const std::string& text) {
  const auto v = qlm_core::json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  PriceSeries out;
  for (const auto& e : *v) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_number_integer() || !e[1].is_number_integer() || !e[2].is_number())
      return std::nullopt;
    out.push_back({e[0].get<std::int64_t>(), e[1].get<std::int64_t>(), e[2].get<double>()});
  }
  return out;
}

// Writes the form that series_from_text reads, an array of start, end and price; the two must
// change together.
std::string series_text(const PriceSeries& s) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : s) out.push_back(nlohmann::json::array({e.start, e.end, qlm_core::json::number(e.price)}));
  return qlm_core::json::dump(out);
}

awaitable<std::optional<PriceSeries>> fetch_awattar(std::string base, std::int64_t start, std::int64_t end) {
  planner::Get get;
  get.url = base + "/v1/marketdata?start=" + std::to_string(start) + "&end=" + std::to_string(end);
  get.timeout = std::chrono::seconds(20);
  get.user_agent = planner::box_agent();
  const auto reply = co_await planner::fetch(std::move(get));
  if (!reply) co_return std::nullopt;
  co_return qlm_mod_energy::prices::parse_awattar(reply->body);
}

// The market entry that covers t: the last one starting at or before t, when t is before its end.
const qlm_mod_energy::prices::PriceEntry* entry_at(const PriceSeries& s, std::int64_t t) {
  // The search needs entries sorted by start, which spot_month ensures before it keeps or returns
  // a fetched series. With entries from 0 to 60 and from 60 to 120, the time 60 finds the second.
  // A time before the first entry or in a gap finds none.
  const auto it = std::upper_bound(s.begin(), s.end(), t, [](std::int64_t v, const auto& e) { return v < e.start; });
  if (it == s.begin()) return nullptr;
  const auto& e = *std::prev(it);
  return t < e.end ? &e : nullptr;
}

double r2(double x) { return qlm_core::round_half_away(x, 2); }

nlohmann::json unavailable() {
  nlohmann::json out = nlohmann::json::object();
  out["available"] = false;
  return out;
}

}  // namespace

void reset_for_tests() {
  SPOT_NOW.set(std::nullopt);
  LAST.set(0);
}

Date date_of(std::int64_t ms) {
  const auto lt = qlm_core::to_local(ms);
  return {lt.year, lt.month, lt.day};
}

Date today() { return date_of(qlm_core::now_ms()); }

Date add_days(Date d, int n) {
  using namespace std::chrono;
  // The date is counted in whole days and converted back, so month ends, leap years and year ends
  // come out right: 31 December plus 1 is 1 January of the next year.
  const year_month_day ymd{sys_days(year_month_day{year{d.year}, month{static_cast<unsigned>(d.month)},
                                                  day{static_cast<unsigned>(d.day)}}) +
                           days{n}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

std::string text(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::int64_t day_start(Date d) { return qlm_core::from_local(d.year, d.month, d.day); }

std::vector<std::pair<std::int64_t, std::int64_t>> interventions(App& app, std::int64_t from, std::int64_t to) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  // Reads from before the span, so that a hold or charge begun earlier and still running at its
  // start is seen.
  const auto rows = app.store.decisions_range("plan", from - kLookBackMs, to);
  if (!rows) return out;
  std::optional<std::int64_t> open;
  // Does nothing when no intervention is open, so repeated ends are harmless.
  const auto close = [&](std::int64_t at) {
    if (open) out.emplace_back(*open, at);
    open.reset();
  };
  for (const auto& r : *rows) {
    // The planner logs under "plan (Vorschau)" when it may not command the battery; such a row
    // ends the intervention.
    if (r.module != "plan") {
      close(r.ts);
    } else if (r.action.starts_with("Speicher: halten") || r.action.starts_with("Speicher: Netzladen")) {
      // A charge that follows a hold continues the same intervention, so the first start is kept.
      if (!open) open = r.ts;
    } else if (r.action.starts_with("Speicher: Normalbetrieb") || r.action.starts_with("Speicher: Steuerung abgegeben")) {
      close(r.ts);
    }
  }
  // An intervention still running at the end of the span is cut there.
  close(to);
  return out;
}

awaitable<std::optional<PriceSeries>> spot_month(App& app, std::string country,
                                                 qlm_mod_energy::prices::PriceSource source, int year, int month,
                                                 FailedMonths* failed) {
  const std::string when = month_text(year, month);
  const bool entsoe = source == qlm_mod_energy::prices::PriceSource::entsoe;
  const std::string zone = entsoe ? entsoe::zone(app) : "";
  const std::string awattar = planner::service_url(country == "DE" ? "QLM_AWATTAR_DE_URL" : "QLM_AWATTAR_AT_URL",
                                                   country == "DE" ? "https://api.awattar.de" : "https://api.awattar.at");
  // The key names the source and its zone or host besides the month, so changing the supplier or
  // the country does not pick up prices stored for the other one.
  const std::string key = entsoe ? "spot:entsoe:" + zone + ":" + when : "spot:" + host_of(awattar) + ":" + when;
  const std::int64_t now = qlm_core::now_ms();
  const Date t = today();
  const bool current = t.year == year && t.month == month;
  // A month that has already failed in this run is given up at once, since each of its days would
  // otherwise wait for the same request again.
  if (failed && std::ranges::find(*failed, key) != failed->end()) co_return std::nullopt;
  if (current) {
    auto held = SPOT_NOW.lock();
    // The current month still grows, so its copy is used only for a limited time; the lock ends
    // with this branch, before the fetch.
    if (*held && std::get<0>(**held) == key && now - std::get<1>(**held) < kSpotNowKeepMs) co_return std::get<2>(**held);
  } else if (const auto stored = app.store.get_kv(key)) {
    // Stored text that cannot be read is passed over, and the fetch below replaces it.
    if (auto s = series_from_text(*stored)) co_return s;
  }
  const std::int64_t start = day_start({year, month, 1});
  // The end is the first moment of the next month, which for December lies in the next year.
  const std::int64_t end = day_start(month == 12 ? Date{year + 1, 1, 1} : Date{year, month + 1, 1});
  std::optional<PriceSeries> series;
  if (entsoe) {
    // A past month keeps its full end, while the running one is asked for up to 24 hours from now
    // at most.
    auto got = co_await entsoe::fetch(zone, start, std::min(end, now + kDayMs));
    if (got) series = std::move(*got);
  } else {
    series = co_await fetch_awattar(awattar, start, end);
  }
  if (!series) {
    if (failed) failed->push_back(key);
    co_return std::nullopt;
  }
  // entry_at searches by halves and would find wrong entries in an unsorted series.
  std::ranges::stable_sort(*series, {}, &qlm_mod_energy::prices::PriceEntry::start);
  if (current) {
    SPOT_NOW.set(std::tuple{key, now, *series});
  } else if (!series->empty()) {
    (void)app.store.set_kv(key, series_text(*series));
  }
  co_return series;
}

awaitable<Computed> compute_day(App& app, std::string inverter, Date date, FailedMonths* failed) {
  using qlm_mod_energy::prices::Buy;
  using qlm_mod_energy::prices::Feedin;
  const std::int64_t from = day_start(date);
  // The end is the next day's own start, not 24 hours later, because a local day has 23 or 25
  // hours when the clocks change.
  const std::int64_t to = day_start(add_days(date, 1));
  Means grid = means(app, inverter + ".grid_power", from, to);
  if (grid.empty()) grid = means(app, inverter + ".grid_power_api", from, to);
  // Without grid means there is nothing to account for, and the caller gets a result without a
  // day.
  if (grid.empty()) co_return Computed{};
  Means pv = means(app, "quillmere.pv_power", from, to);
  if (pv.empty()) pv = means(app, inverter + ".pv_power", from, to);
  const Means battery = means(app, inverter + ".battery_power", from, to);
  const auto soc = app.store.quarters(inverter + ".battery_soc", from, to);
  const Means buy_rec = means(app, "quillmere.price_buy", from, to);
  const Means sell_rec = means(app, "quillmere.price_sell", from, to);

  qlm_mod_energy::plan::PlanParams p;
  std::string country;
  std::optional<double> soc_min;
  {
    auto cfg = app.config.lock();
    p = cfg->energy.plan;
    country = cfg->country;
    soc_min = cfg->energy.soc_min_pct;
  }
  std::optional<PriceSeries> series;
  if (p.buy == Buy::spot || p.feedin == Feedin::spot) {
    // Recorded prices are preferred, so the market is asked only if a quarter with a grid mean
    // lacks one of its two prices.
    const bool lacking = std::ranges::any_of(grid, [&](const auto& g) {
      return !buy_rec.contains(g.first) || !sell_rec.contains(g.first);
    });
    if (lacking) series = co_await spot_month(app, country, p.price_source, date.year, date.month, failed);
  }
  const auto intervals = interventions(app, from, to);

  std::vector<qlm_mod_energy::savings::Quarter> quarters;
  quarters.reserve(grid.size());
  // The grid means decide which quarters count; a quarter without one is left out even if PV or
  // battery values exist.
  for (const auto& [t, g] : grid) {
    std::optional<double> market_buy, market_sell;
    if (series) {
      if (const auto* e = entry_at(*series, t)) {
        // Dividing by 10 turns EUR per MWh into ct per kWh. A price of 85 gives 8.5 ct; with a
        // surcharge of 1.5 ct and 20 % VAT the purchase costs 12 ct, and with a fee of 1 ct the
        // feed-in earns 7.5 ct.
        const double s = e->price / 10;
        market_buy = r2((s + p.surcharge_ct) * (1 + p.vat_pct / 100));
        market_sell = r2(s - p.feedin_fee_ct);
      }
    }
    std::optional<double> buy, sell;
    // The recorded price comes first, then the market price under a spot tariff, else the fixed
    // price. Under a spot tariff the value can stay empty.
    if (const auto it = buy_rec.find(t); it != buy_rec.end()) buy = it->second;
    else if (p.buy == Buy::spot) buy = market_buy;
    else buy = p.buy_fixed_ct;
    if (const auto it = sell_rec.find(t); it != sell_rec.end()) sell = it->second;
    else if (p.feedin == Feedin::spot) sell = market_sell;
    else sell = p.feedin_ct;
    // A quarter without a price: the day waits for prices (market prices not to be had yet).
    if (!buy || !sell) co_return Computed{std::nullopt, true};
    qlm_mod_energy::savings::Quarter q;
    q.ts_ms = t;
    q.buy_ct = *buy;
    q.sell_ct = *sell;
    q.grid_w = g;
    const auto pv_it = pv.find(t);
    // A missing PV mean counts as zero, and so does a negative one.
    q.pv_w = pv_it == pv.end() ? 0 : std::max(pv_it->second, 0.0);
    const auto b_it = battery.find(t);
    q.battery_w = b_it == battery.end() ? 0 : b_it->second;
    const std::int64_t middle = t + kQuarterMiddle;
    // The middle decides for the whole quarter: an intervention from 10:05 to 10:20 covers
    // 10:07:30 and marks the quarter from 10:00, but not the one from 10:15, whose middle is
    // 10:22:30.
    q.intervention = std::ranges::any_of(intervals, [&](const auto& iv) { return iv.first <= middle && middle < iv.second; });
    quarters.push_back(q);
  }

  std::optional<qlm_mod_energy::savings::Battery> params;
  double capacity = p.capacity_wh;
  // A positive capacity reported by the device replaces the configured one.
  if (const auto c = app.registry.number(inverter + ".battery_capacity"); c && *c > 0) capacity = *c;
  // Without a capacity or any battery means, the day is computed without battery parameters.
  if (capacity > 0 && !battery.empty()) {
    double reserve = p.reserve_pct;
    // The device's own reserve comes first, then the configured minimum charge, then the plan's
    // reserve.
    if (const auto r = app.registry.number(inverter + ".battery_min_reserve")) reserve = *r;
    else if (soc_min) reserve = *soc_min;
    params = qlm_mod_energy::savings::Battery{capacity, reserve, p.efficiency_pct, p.battery_max_w};
  }
  // The day's first recorded charge level is the starting level; without one, the flag tells the
  // calculation that the zero beside it is not a reading.
  const bool soc_known = soc && !soc->empty();
  co_return Computed{qlm_mod_energy::savings::day(quarters, params, soc_known, soc_known ? soc->front().value : 0), false};
}

namespace {

// Up to 40 missing days before today computed, newest first. A day that waits for prices is
// left for a later run and does not count: forty waiting recent days (prices not to be had)
// must not keep older days from being computed. The walk itself is bounded by `lower` (at most
// two years of dates), and a month whose prices failed is not fetched again within the run.
awaitable<void> fill(App& app, std::string inverter) {
  const auto first = first_grid_quarter(app, inverter);
  if (!first) co_return;
  const Date t = today();
  // The walk ends at 1 January of last year or at the first day with grid data, whichever is
  // later.
  const Date lower = std::max(Date{t.year - 1, 1, 1}, date_of(*first));
  FailedMonths failed;
  int computed = 0;
  for (Date d = add_days(t, -1); d >= lower && computed < kDaysPerRun; d = add_days(d, -1)) {
    // api builds the same key to find the day, so the two forms must stay equal.
    const std::string key = "sav1:" + inverter + ":" + text(d);
    if (app.store.get_kv(key)) continue;
    const auto c = co_await compute_day(app, inverter, d, &failed);
    if (c.retry) continue;
    (void)app.store.set_kv(key, c.day ? qlm_core::json::dump(qlm_core::json::to_value(*c.day)) : "null");
    ++computed;
  }
}

}  // namespace

awaitable<void> tick(App& app) {
  const std::int64_t now = qlm_core::now_ms();
  {
    auto last = LAST.lock();
    if (now - *last <= kEveryMs - 1) co_return;
    // Checked before the time is noted, so a tick that meets a running fill does not use up the
    // interval and the next one can start as soon as the run has ended.
    if (app.savings_run.running()) co_return;
    *last = now;
  }
  const auto inverter = app.config.lock()->energy.inverter;
  if (!inverter) co_return;
  // A day may wait for a month of market prices: the run goes beside the loop.
  app.savings_run.start(fill(app, *inverter));
}

// Amounts are added unrounded and rounded only in json, so rounding errors do not pile up over the
// days.
void Sum::add(const Day& d) {
  actual_ct += d.actual_ct;
  quillmere_ct += d.quillmere_ct;
  nopv_ct += d.nopv_ct;
  import_kwh += d.import_kwh;
  export_kwh += d.export_kwh;
  load_kwh += d.load_kwh;
  pv_kwh += d.pv_kwh;
  ++days;
  if (d.interventions != 0) ++intervention_days;
}

nlohmann::json Sum::json() const {
  using qlm_core::json::number;
  // Rounds to whole cents before converting: 1234.6 ct becomes 12.35 EUR. Adding 0.0 turns a
  // negative zero into a plain one.
  const auto eur = [](double ct) { return number(qlm_core::round_half_away(ct, 0) / 100 + 0.0); };
  const auto kwh = [](double x) { return number(qlm_core::round_half_away(x, 1)); };
  nlohmann::json out = nlohmann::json::object();
  out["actual_eur"] = eur(actual_ct);
  out["quillmere_eur"] = eur(quillmere_ct);
  out["nopv_eur"] = eur(nopv_ct);
  // The saving is rounded from the exact difference and can be a cent off the displayed amounts:
  // 100.4 and 50.6 ct show as 1.00 and 0.51, while the total shows 0.50.
  out["total_eur"] = eur(nopv_ct - actual_ct);
  out["import_kwh"] = kwh(import_kwh);
  out["export_kwh"] = kwh(export_kwh);
  out["load_kwh"] = kwh(load_kwh);
  out["pv_kwh"] = kwh(pv_kwh);
  out["days"] = days;
  out["intervention_days"] = intervention_days;
  return out;
}

awaitable<nlohmann::json> api(App& app) {
  const auto inverter = app.config.lock()->energy.inverter;
  if (!inverter) co_return unavailable();
  const Date d = today();
  Sum month, year;
  std::array<Sum, 12> months{};
  std::optional<Date> first_day;
  std::int64_t pending = 0;
  std::map<std::string, std::string> stored;
  // The stored days are read in one go, so the walk through the year needs no store access for
  // each day.
  for (auto& [k, v] : app.store.kv_with_prefix("sav1:" + *inverter + ":")) stored.emplace(std::move(k), std::move(v));
  for (Date x{d.year, 1, 1}; x < d; x = add_days(x, 1)) {
    const auto it = stored.find("sav1:" + *inverter + ":" + text(x));
    if (it == stored.end()) {
      ++pending;
      continue;
    }
    const auto day = qlm_core::json::read<Day>(it->second);
    // A day marked "null" ends here and does not count as pending.
    if (!day) continue;
    if (!first_day) first_day = x;
    year.add(*day);
    months[static_cast<std::size_t>(x.month - 1)].add(*day);
    // Comparing the month is enough, because the walk stays within the current year.
    if (x.month == d.month) month.add(*day);
  }
  // Today is added only if it could be computed; while its prices are lacking, the sums end with
  // yesterday.
  if (const auto now_day = (co_await compute_day(app, *inverter, d)).day) {
    if (!first_day) first_day = d;
    month.add(*now_day);
    year.add(*now_day);
    months[static_cast<std::size_t>(d.month - 1)].add(*now_day);
  }
  bool estimated = false;
  if (first_day) {
    auto t = app.store.first_quarter("quillmere.price_buy");
    if (!t) t = app.store.first_quarter("quillmere.price_sell");
    // Prices count as estimated if the first day in the sums begins before the first recorded
    // price, or if none was ever recorded.
    estimated = !t || day_start(*first_day) < *t;
  }
  if (const auto first = first_grid_quarter(app, *inverter)) {
    using namespace std::chrono;
    const auto to_days = [](Date x) {
      return sys_days(year_month_day{std::chrono::year{x.year}, std::chrono::month{static_cast<unsigned>(x.month)},
                                     std::chrono::day{static_cast<unsigned>(x.day)}});
    };
    // Days of this year before the first grid data cannot be computed, so they are taken off the
    // pending count. Data from 10 January on removes 9 days; data from an earlier year gives a
    // negative number, which becomes 0.
    const std::int64_t n = std::max<std::int64_t>((to_days(date_of(*first)) - to_days(Date{d.year, 1, 1})).count(), 0);
    pending = std::max<std::int64_t>(pending - n, 0);
  }
  nlohmann::json out = nlohmann::json::object();
  out["available"] = true;
  out["year_label"] = d.year;
  out["month_label"] = d.month;
  out["month"] = month.json();
  out["year"] = year.json();
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < months.size(); ++i) {
    // Months without a computed day are left out of the list, so each entry carries its own month
    // number, counted from 1.
    if (months[i].days == 0) continue;
    auto m = months[i].json();
    m["month"] = i + 1;
    list.push_back(std::move(m));
  }
  out["months"] = std::move(list);
  out["first_day"] = first_day ? nlohmann::json(text(*first_day)) : nlohmann::json(nullptr);
  out["estimated_prices"] = estimated;
  out["pending_days"] = pending;
  co_return out;
}

}  // namespace qlm_box::savings
