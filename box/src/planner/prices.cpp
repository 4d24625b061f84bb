#include "planner/prices.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string_view>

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

Guarded<LastPrices> LAST;
Guarded<std::vector<std::pair<std::int64_t, double>>> CURVE;

void reset_for_tests() {
  LAST.set({});
  CURVE.set({});
}

namespace {

constexpr std::string_view kLog = "qlm_box";
constexpr std::string_view kSource = "Quillmere Energy";
constexpr std::int64_t kDayMs = 86'400'000;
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

awaitable<Series> fetch_awattar(bool germany, std::int64_t now) {
  const std::string base = germany ? service_url("QLM_AWATTAR_DE_URL", "https://api.awattar.de")
                                   : service_url("QLM_AWATTAR_AT_URL", "https://api.awattar.at");
  const auto body = co_await get_text(base + "/v1/marketdata?start=" + std::to_string(now - 93'600'000) +
                                      "&end=" + std::to_string(now + 172'800'000));
  auto series = body ? qlm_mod_energy::prices::parse_awattar(*body) : std::nullopt;
  if (!series) co_return std::unexpected(std::string("aWATTar nicht erreichbar."));
  co_return std::move(*series);
}

double round2(double x) { return qlm_core::round_half_away(x, 2); }

nlohmann::json number(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

}  // namespace

awaitable<Spot> spot(App& app, std::int64_t now) {
  qlm_mod_energy::prices::PriceSource source{};
  std::string country;
  {
    auto cfg = app.config.lock();
    source = cfg->energy.plan.price_source;
    country = cfg->country;
  }
  Spot out;
  std::string key;
  std::string zone;
  if (source == qlm_mod_energy::prices::PriceSource::entsoe) {
    zone = entsoe::zone(app);
    key = "entsoe:" + zone;
    out.label = "ENTSO-E (Zone " + zone + ")";
  } else {
    key = "awattar:" + country;
    out.label = std::string("aWATTar (") + (country == "DE" ? "Deutschland" : "Österreich") + ")";
  }
  {
    auto rt = app.plan.lock();
    if (rt->spot && rt->spot->key == key) {
      const bool series = std::holds_alternative<PriceSeries>(rt->spot->outcome);
      if (now - rt->spot->fetched_ms < (series ? kSpotKeepMs : kSpotErrorKeepMs)) {
        if (series) {
          out.result = std::get<PriceSeries>(rt->spot->outcome);
        } else {
          out.result = std::unexpected(std::get<std::string>(rt->spot->outcome));
        }
        co_return out;
      }
    }
  }
  if (source == qlm_mod_energy::prices::PriceSource::entsoe) {
    const std::int64_t day = now / kDayMs;
    out.result = co_await entsoe::fetch(zone, (day - 1) * kDayMs, day * kDayMs + 176'400'000);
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
  {
    auto rt = app.plan.lock();
    if (rt->oemag && now - rt->oemag->fetched_ms < kOemagKeepMs)
      co_return std::pair{rt->oemag->label, rt->oemag->ct_kwh};
  }
  const auto body = co_await get_text(service_url("QLM_OEMAG_URL", "https://www.oem-ag.at") + "/marktpreis");
  const auto price = body ? qlm_mod_energy::prices::parse_oemag(*body) : std::nullopt;
  if (!price) co_return std::nullopt;
  app.plan.lock()->oemag = OemagCache{price->label, now, price->ct_kwh};
  co_return std::pair{price->label, price->ct_kwh};
}

void forget_spot(App& app) {
  app.plan.lock()->spot.reset();
  app.plan.lock()->rebuild = true;
}

awaitable<void> publish_prices(App& app) {
  using qlm_mod_energy::prices::Buy;
  using qlm_mod_energy::prices::Feedin;
  const std::int64_t now = qlm_core::now_ms();
  LastPrices last = LAST.copy();
  // Also at a new quarter hour: the price recorded for a quarter is that quarter's.
  const bool due = now - last.time >= kPriceEveryMs || now / kQuarterMs != last.time / kQuarterMs;
  if (due) {
    const auto p = app.config.lock()->energy.plan;
    std::optional<PriceSeries> series;
    std::optional<double> spot_price;
    if (p.buy == Buy::spot || p.feedin == Feedin::spot) {
      auto s = co_await spot(app, now);
      if (s.result) {
        spot_price = qlm_mod_energy::prices::spot_at(*s.result, now);
        series = std::move(*s.result);
      }
    }
    std::optional<std::pair<std::string, double>> oemag_price;
    if (p.feedin == Feedin::oemag) oemag_price = co_await oemag(app, now);
    const double s = spot_price ? *spot_price / 10 : 0;
    last = LastPrices{};
    last.time = now;
    if (p.buy == Buy::fixed) last.buy = round2(p.buy_fixed_ct);
    if (p.buy == Buy::spot && spot_price) last.buy = round2((s + p.surcharge_ct) * (1 + p.vat_pct / 100));
    if (p.feedin == Feedin::spot && spot_price) last.sell = round2(s - p.feedin_fee_ct);
    if (p.feedin == Feedin::oemag) last.sell = round2(oemag_price ? oemag_price->second : p.feedin_ct);
    if (p.feedin == Feedin::fixed) last.sell = round2(p.feedin_ct);
    std::vector<std::pair<std::int64_t, double>> curve;
    if (p.buy == Buy::spot && series) {
      for (std::int64_t q = now / kQuarterMs * kQuarterMs; q < now + kDayMs; q += kQuarterMs) {
        const auto hit = std::ranges::find_if(*series, [q](const auto& e) { return e.start <= q && q < e.end; });
        if (hit == series->end()) break;
        curve.emplace_back(q, round2((p.surcharge_ct + hit->price / 10) * (1 + p.vat_pct / 100)));
      }
    }
    CURVE.set(std::move(curve));
    LAST.set(last);
  }
  if (last.buy) app.registry.set("quillmere.price_buy", "Strompreis jetzt", "ct/kWh", kSource, number(*last.buy));
  if (last.sell) app.registry.set("quillmere.price_sell", "Einspeisepreis jetzt", "ct/kWh", kSource, number(*last.sell));
}

}  // namespace qlm_box::planner
