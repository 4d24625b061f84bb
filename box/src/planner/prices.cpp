/*
 * Works out the current buy and sell prices and a curve of quarter-hour buy prices, and puts the
 * two prices in the registry. publish_prices computes only from what the caches already hold; when
 * a needed cache is stale it starts a fetch beside the loop, and new data resets the time in LAST
 * so that the next call computes again. The spot outcome and the OeMAG price sit in the planner
 * runtime behind its lock, LAST and CURVE behind their own. No lock is held across a network wait.
 */
#include "planner/prices.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/version.hpp"
#include "entsoe/client.hpp"
#include "planner/outside.hpp"
#include "planner/tick.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"
#include "qlm_http/client.hpp"

namespace qlm_box::planner {

using boost::asio::awaitable;
using qlm_mod_energy::prices::PriceSeries;
using Series = std::expected<PriceSeries, std::string>;

// Its time doubles as a signal: fetch_prices sets it to 0 to force a new computation, while the
// prices stay readable.
Guarded<LastPrices> LAST;
Guarded<std::vector<std::pair<std::int64_t, double>>> CURVE;

void reset_for_tests() {
  LAST.set({});
  CURVE.set({});
}

namespace {

constexpr std::string_view kLog = "qlm_box";
constexpr std::string_view kSource = "Quillmere Energy";
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kQuarterMs = 900'000;
constexpr std::chrono::milliseconds kTimeout{10'000};

// One GET of an outside page on the blocking pool: the body when it came with a status below
// 400 and reads as text; none for every failure.
awaitable<std::optional<std::string>> get_text(std::string url) {
  Get get;
  get.url = std::move(url);
  get.timeout = kTimeout;
  get.user_agent = box_agent();
  auto reply = co_await fetch(std::move(get));
  if (!reply || !qlm_core::valid_utf8(reply->body)) co_return std::nullopt;
  co_return std::move(reply->body);
}

// The window runs from 26 h before `now` (93,600,000 ms) to 48 h after it (172,800,000 ms).
// Looking back 26 h reaches the start of the local day even when that day has 25 hours.
awaitable<Series> fetch_awattar(bool germany, std::int64_t now) {
  const std::string base = germany ? service_url("QLM_AWATTAR_DE_URL", "https://api.awattar.de")
                                   : service_url("QLM_AWATTAR_AT_URL", "https://api.awattar.at");
  const auto body = co_await get_text(base + "/v1/marketdata?start=" + std::to_string(now - 93'600'000) +
                                      "&end=" + std::to_string(now + 172'800'000));
  // A failed request and a body that cannot be parsed end in the same error text.
  auto series = body ? qlm_mod_energy::prices::parse_awattar(*body) : std::nullopt;
  if (!series) co_return std::unexpected(std::string("aWATTar nicht erreichbar."));
  co_return std::move(*series);
}

double round_ct(double x) { return qlm_core::round_half_away(x, 2); }

// JSON has no form for NaN or infinity, so such a price is published as null.
nlohmann::json number(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

// What the configured spot source is asked for, and its cache key.
struct SpotAsk {
  bool entsoe = false;
  std::string country;
  std::string zone;
  // Holds the source with its zone or country, so after a change of settings the old cache entry
  // no longer matches and is not used. `zone` is filled for ENTSO-E only.
  std::string key;
  std::string label;
};

SpotAsk spot_ask(App& app) {
  SpotAsk ask;
  {
    // The lock ends with this block, before entsoe::zone is given the app, so it cannot clash with
    // a lock taken there.
    auto cfg = app.config.lock();
    ask.entsoe = cfg->energy.plan.price_source == qlm_mod_energy::prices::PriceSource::entsoe;
    ask.country = cfg->country;
  }
  if (ask.entsoe) {
    ask.zone = entsoe::zone(app);
    ask.key = "entsoe:" + ask.zone;
    ask.label = "ENTSO-E (Zone " + ask.zone + ")";
  } else {
    ask.key = "awattar:" + ask.country;
    // Every country but DE counts as Austria, here and in the choice of service in spot.
    ask.label = std::string("aWATTar (") + (ask.country == "DE" ? "Deutschland" : "Österreich") + ")";
  }
  return ask;
}

// The cached series or error for `key` while it is kept.
std::optional<Series> spot_cached(App& app, const std::string& key, std::int64_t now) {
  auto rt = app.plan.lock();
  if (!rt->spot || rt->spot->key != key) return std::nullopt;
  const bool series = std::holds_alternative<PriceSeries>(rt->spot->outcome);
  // An entry is stale at exactly its limit: a series at 30 min, an error at 5 min. In the result,
  // the optional tells whether an entry is kept, and the expected inside it whether that is a
  // series or an error.
  if (now - rt->spot->fetched_ms >= (series ? kSpotKeepMs : kSpotErrorKeepMs)) return std::nullopt;
  if (series) return std::get<PriceSeries>(rt->spot->outcome);
  return std::unexpected(std::get<std::string>(rt->spot->outcome));
}

bool oemag_cached(App& app, std::int64_t now) {
  auto rt = app.plan.lock();
  return rt->oemag && now - rt->oemag->fetched_ms < kOemagKeepMs;
}

}  // namespace

awaitable<Spot> spot(App& app, std::int64_t now) {
  const SpotAsk ask = spot_ask(app);
  Spot out;
  out.label = ask.label;
  if (auto cached = spot_cached(app, ask.key, now)) {
    out.result = std::move(*cached);
    co_return out;
  }
  const std::string& key = ask.key;
  const std::string& zone = ask.zone;
  const std::string& country = ask.country;
  if (ask.entsoe) {
    const std::int64_t day = now / kDay;
    // `day` counts UTC days. The window runs from yesterday 00:00 UTC to 49 h after today's start
    // (176,400,000 ms), which is 01:00 UTC on the day after tomorrow.
    out.result = co_await entsoe::fetch(zone, (day - 1) * kDay, day * kDay + 176'400'000);
  } else {
    out.result = co_await fetch_awattar(country == "DE", now);
  }
  if (out.result) {
    // A document may list its hours in any order; every look-up expects ascending starts.
    std::ranges::stable_sort(*out.result, {}, &qlm_mod_energy::prices::PriceEntry::start);
  } else {
    qlm_core::log::warn(kLog, "Börsenpreise: " + out.result.error());
  }
  {
    auto rt = app.plan.lock();
    // The entry carries the key that was asked for. If the settings change during the fetch, the
    // new key misses this entry and gets its own fetch. Errors are stored too, so a failing source
    // is not asked on every call.
    SpotCache entry{now, key, {}};
    if (out.result) {
      entry.outcome = *out.result;
    } else {
      entry.outcome = out.result.error();
    }
    rt->spot = std::move(entry);
  }
  co_return out;
}

awaitable<std::optional<std::pair<std::string, double>>> oemag(App& app, std::int64_t now) {
  if (oemag_cached(app, now)) {
    auto rt = app.plan.lock();
    co_return std::pair{rt->oemag->label, rt->oemag->ct_kwh};
  }
  const auto body = co_await get_text(service_url("QLM_OEMAG_URL", "https://www.oem-ag.at") + "/marktpreis");
  const auto price = body ? qlm_mod_energy::prices::parse_oemag(*body) : std::nullopt;
  // A failure leaves the cache as it was, so the price stays due and a later computation asks
  // again.
  if (!price) co_return std::nullopt;
  app.plan.lock()->oemag = OemagCache{price->label, now, price->ct_kwh};
  co_return std::pair{price->label, price->ct_kwh};
}

namespace {

bool wants_spot(const qlm_mod_energy::plan::PlanParams& p) {
  return p.buy == qlm_mod_energy::prices::Buy::spot || p.feedin == qlm_mod_energy::prices::Feedin::spot;
}

// The prices of `now` and the curve, computed anew from what the caches hold: without a spot
// series no spot price, without an OeMAG price the fixed feed-in tariff.
void compute_prices(App& app, std::int64_t now) {
  using qlm_mod_energy::prices::Buy;
  using qlm_mod_energy::prices::Feedin;
  const auto p = app.config.lock()->energy.plan;
  std::optional<PriceSeries> series;
  std::optional<double> spot_price;
  if (wants_spot(p)) {
    if (auto cached = spot_cached(app, spot_ask(app).key, now); cached && *cached) {
      // Must come before the next line, which moves the series out of the cached copy.
      spot_price = qlm_mod_energy::prices::spot_at(**cached, now);
      series = std::move(**cached);
    }
  }
  std::optional<double> oemag_ct;
  if (p.feedin == Feedin::oemag && oemag_cached(app, now)) oemag_ct = app.plan.lock()->oemag->ct_kwh;
  // Spot prices are in EUR/MWh; a tenth of that is ct/kWh, so 80 becomes 8.
  const double s = spot_price ? *spot_price / 10 : 0;
  LastPrices last;
  last.time = now;
  if (p.buy == Buy::fixed) last.buy = round_ct(p.buy_fixed_ct);
  // VAT is charged on the surcharge as well: with 8 ct spot, 1.5 ct surcharge and 20 % VAT the
  // price is 9.5 * 1.2 = 11.4 ct. The spot feed-in price below carries no VAT and turns negative
  // when the fee exceeds the spot price.
  if (p.buy == Buy::spot && spot_price) last.buy = round_ct((s + p.surcharge_ct) * (1 + p.vat_pct / 100));
  if (p.feedin == Feedin::spot && spot_price) last.sell = round_ct(s - p.feedin_fee_ct);
  if (p.feedin == Feedin::oemag) last.sell = round_ct(oemag_ct.value_or(p.feedin_ct));
  if (p.feedin == Feedin::fixed) last.sell = round_ct(p.feedin_ct);
  std::vector<std::pair<std::int64_t, double>> curve;
  if (p.buy == Buy::spot && series) {
    // The division rounds `now` down to its quarter. Between two quarter starts this gives up to
    // 97 steps, as the last one begins just before `now` + 24 h; exactly on a start it gives 96.
    for (std::int64_t q = now / kQuarterMs * kQuarterMs; q < now + kDay; q += kQuarterMs) {
      // The end is exclusive, so an entry for a full hour serves four quarters and the next hour's
      // start belongs to the next entry.
      const auto hit = std::ranges::find_if(*series, [q](const auto& e) { return e.start <= q && q < e.end; });
      if (hit == series->end()) break;
      curve.emplace_back(q, round_ct((p.surcharge_ct + hit->price / 10) * (1 + p.vat_pct / 100)));
    }
  }
  CURVE.set(std::move(curve));
  LAST.set(last);
}

// Fills the caches the prices need; when one got something new (a series, a spot error, an
// OeMAG price), the next tick computes the prices again.
awaitable<void> fetch_prices(App& app, std::int64_t now, bool spot_due, bool oemag_due) {
  bool changed = false;
  if (spot_due) {
    (void)co_await spot(app, now);
    changed = true;
  }
  // A failed OeMAG request brings nothing new and so triggers no computation by itself.
  if (oemag_due && co_await oemag(app, now)) changed = true;
  // With time 0 the age test in publish_prices holds at the next call.
  if (changed) LAST.lock()->time = 0;
}

}  // namespace

awaitable<void> publish_prices(App& app) {
  const std::int64_t now = qlm_core::now_ms();
  const LastPrices last = LAST.copy();
  // Also at a new quarter hour: the price recorded for a quarter is that quarter's.
  if (now - last.time >= kPriceEveryMs || now / kQuarterMs != last.time / kQuarterMs) {
    const auto p = app.config.lock()->energy.plan;
    // A kept error counts as cached here, so a failing source is due again only after its 5 min.
    const bool spot_due = wants_spot(p) && !spot_cached(app, spot_ask(app).key, now);
    const bool oemag_due = p.feedin == qlm_mod_energy::prices::Feedin::oemag && !oemag_cached(app, now);
    // The price services are asked beside the loop; the prices are computed from what is known.
    if (spot_due || oemag_due) app.price_run.start(fetch_prices(app, now, spot_due, oemag_due));
    // Does not wait for the fetch just started: on the first call after a start there is no spot
    // price yet, and a later call picks it up.
    compute_prices(app, now);
  }
  const LastPrices known = LAST.copy();
  // An unknown price is not set at all, so the registry entry is left alone.
  if (known.buy) app.registry.set("quillmere.price_buy", "Strompreis jetzt", "ct/kWh", kSource, number(*known.buy));
  if (known.sell) app.registry.set("quillmere.price_sell", "Einspeisepreis jetzt", "ct/kWh", kSource, number(*known.sell));
  co_return;
}

}  // namespace qlm_box::planner
