/*
 * Turns prices, a PV forecast and the recorded house load into quarter-hour slots for make_plan,
 * and renders the planner runtime as JSON. A run first settles what can refuse it, state of charge
 * and capacity, then awaits prices and forecasts, where a failure only changes the numbers used
 * and leaves a note. The slot loop joins all of it by time. The runtime behind app.plan is shared
 * with the fetch functions, which lock it themselves, so build locks it for single assignments and
 * holds it over no co_await.
 */
#include "planner/build.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "energy/tick.hpp"
#include "planner/forecast.hpp"
#include "planner/prices.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_mod_energy/params.hpp"

namespace qlm_box::planner {

using boost::asio::awaitable;
using qlm_mod_energy::forecast::ForecastSource;
using qlm_mod_energy::plan::Plan;
using qlm_mod_energy::plan::PlanParams;
using qlm_mod_energy::prices::Buy;
using qlm_mod_energy::prices::Feedin;

namespace {

constexpr std::int64_t kQ = 900'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHistoryMs = 1'209'600'000;  // 14 days

// Rounds toward negative infinity, where the division of C++ truncates toward zero: -1 by 900000
// gives -1 here, not 0. An instant before 1970 thus still lands in the quarter that began before
// it. The divisor must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Second of the local day of an instant: (ms / 1000, truncated) + tz, made non-negative.
std::int64_t local_second(std::int64_t ms, std::int32_t tz) {
  // The remainder takes the sign of the dividend: ms 0 with an offset of -3600 gives -3600, which
  // the next line turns into 82800, 23:00 of the day before.
  const std::int64_t s = (ms / 1000 + tz) % 86'400;
  return s < 0 ? s + 86'400 : s;
}

// Hours and minutes only, without a date: second 45000 of the day gives 12:30, and the same time
// tomorrow reads the same.
std::string clock_text(std::int64_t ms, std::int32_t tz) {
  const std::int64_t s = local_second(ms, tz);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s % 3600 / 60));
  return buf;
}

double round2(double x) { return qlm_core::round_half_away(x, 2); }

struct Plane {
  double kwp, tilt, azimuth;
};

// Configured fields replace the single kwp, tilt and azimuth set entirely. The result has at least
// one entry, and its order matters: build pairs forecast maps with planes by index.
std::vector<Plane> planes_of(const PlanParams& p) {
  std::vector<Plane> out;
  if (!p.pv_fields.empty()) {
    for (const auto& f : p.pv_fields) out.push_back({f.kwp, f.tilt, f.azimuth});
  } else {
    out.push_back({p.pv_kwp, p.tilt, p.azimuth});
  }
  return out;
}

// Whether the inverter accepts charging from the grid: its template's grid-charge datapoint,
// when it has one, must not read anything but 1.
bool grid_charge_allowed(App& app, const std::string& inverter) {
  // Copied out so that the configuration lock is released before the registry is asked.
  std::optional<std::string> datapoint;
  {
    auto cfg = app.config.lock();
    const auto dev = std::ranges::find(cfg->devices, inverter, &qlm_devices::DeviceConfig::id);
    // An unknown device, a missing template or a template without such a datapoint gives no reason
    // to forbid, so all of them count as allowed.
    if (dev == cfg->devices.end()) return true;
    const auto* t = qlm_devices::find_template(app.templates, dev->template_id);
    if (!t || !t->storage || !t->storage->grid_charge_datapoint) return true;
    datapoint = *t->storage->grid_charge_datapoint;
  }
  // A datapoint without a value allows charging too; a reading of 0, 2 or NaN forbids it.
  const auto v = app.registry.number(inverter + "." + *datapoint);
  return !v || *v == 1;
}

}  // namespace

// The inverter and the parameters come by value because the coroutine must own them across its
// awaits; app is a reference and has to outlive the run. Both refusals stand before the first
// await, so they cost no request.
awaitable<std::expected<Plan, std::string>> build(App& app, std::string inverter, std::int64_t now, PlanParams p) {
  // The offset in force at now serves all slots and the history alike.
  const auto tz = static_cast<std::int32_t>(qlm_core::to_local(now).utc_offset_s);
  const auto soc = app.registry.number(inverter + ".battery_soc");
  if (!soc) co_return std::unexpected(std::string("Ladestand des Speichers fehlt oder ist veraltet."));
  double capacity = 0;
  // The inverter's own reading wins over the setting. Zero, a negative number and NaN fail the
  // comparison and count as no reading.
  if (const auto c = app.registry.number(inverter + ".battery_capacity"); c && *c > 0) {
    capacity = *c;
  } else if (p.capacity_wh > 0) {
    capacity = p.capacity_wh;
  } else {
    co_return std::unexpected(std::string("Speicherkapazität unbekannt. Bitte im Planer eintragen."));
  }
  // Start of the running quarter: now = 1000000 gives 900000, so the first slot can begin almost
  // 15 minutes before now.
  const std::int64_t q0 = floor_div(now, kQ) * kQ;

  // Prices.
  std::optional<qlm_mod_energy::prices::PriceSeries> series;
  std::optional<std::string> price_note;
  // One fetch serves both directions; a fixed purchase price with spot feed-in needs the series as
  // well.
  if (p.buy == Buy::spot || p.feedin == Feedin::spot) {
    auto s = co_await spot(app, now);
    if (s.result) {
      std::int64_t last = now;
      if (!s.result->empty()) {
        // Starts from an entry rather than from now, otherwise a series that ended in the past
        // would be reported as reaching until now.
        last = s.result->front().end;
        for (const auto& e : *s.result) last = std::max(last, e.end);
      }
      price_note = "Börsenpreise von " + s.label + " bis " + clock_text(last, tz) + "; danach wie am Vortag.";
      series = std::move(*s.result);
    } else {
      // The series stays unset here, which sends each slot below to the typical daily curve.
      price_note = s.result.error() + " Gerechnet mit einem typischen Tagesverlauf.";
    }
  }
  // Starts as the configured tariff, so a failed OeMAG request leaves a usable value.
  double feedin = p.feedin_ct;
  std::optional<std::string> feedin_note;
  if (p.feedin == Feedin::oemag) {
    if (const auto o = co_await oemag(app, now)) {
      feedin = o->second;
      feedin_note = "Einspeisetarif: OeMAG-Marktpreis " + o->first + ": " + qlm_core::decimal_comma(o->second, 3) + " ct/kWh.";
    } else {
      feedin_note = "OeMAG-Marktpreis nicht erreichbar, gerechnet mit " + qlm_core::decimal_comma(p.feedin_ct, 1) + " ct/kWh.";
    }
  }

  // PV forecast.
  const auto planes = planes_of(p);
  // One map per plane, at the same index as in planes, while ghi is a single map of horizontal
  // irradiance for all planes. If both stay empty, the clear-sky model is used.
  std::vector<QuarterMap> plane_maps;
  std::optional<QuarterMap> ghi;
  std::optional<std::string> forecast_note;
  if (p.forecast == ForecastSource::open_meteo) {
    std::vector<QuarterMap> maps;
    std::optional<std::string> failed;
    for (const auto& pl : planes) {
      auto m = co_await open_meteo(app, now, p.lat, p.lon, pl.tilt, pl.azimuth);
      if (!m) {
        // One failed plane discards the maps already fetched. That way plane_maps is either empty
        // or as long as planes, which the index access in the slot loop relies on.
        failed = m.error();
        break;
      }
      maps.push_back(std::move(*m));
    }
    if (failed) {
      forecast_note = "Open-Meteo nicht erreichbar (" + *failed + "), Prognose für wolkenlosen Himmel verwendet.";
    } else {
      plane_maps = std::move(maps);
      forecast_note = "PV-Prognose von Open-Meteo.";
    }
  } else if (p.forecast == ForecastSource::weather) {
    auto w = co_await weather(app, now, p.lat, p.lon);
    if (w) {
      ghi = std::move(w->ghi);
      forecast_note = "PV-Prognose von " + w->label + ".";
    } else {
      forecast_note = "Wetterdienst nicht erreichbar (" + w.error() + "), Prognose für wolkenlosen Himmel verwendet.";
    }
  }
  // Can be true only after a branch that also set forecast_note, so the note can be dereferenced
  // and extended below.
  const bool have_forecast = !plane_maps.empty() || ghi.has_value();
  std::optional<qlm_mod_energy::forecast::Correction> correction;
  if (have_forecast) {
    correction = pv_correction(app, inverter, now, tz);
    if (correction) {
      *forecast_note += " Korrigiert mit den Messwerten der letzten 14 Tage (im Mittel ×" +
                        qlm_core::decimal_comma(correction->overall, 2) + ").";
    } else {
      *forecast_note += " Korrektur mit Messwerten ab 3 Tagen Verlauf.";
    }
  }
  // With the clear-sky source this writes an empty optional and so removes the note of an earlier
  // run.
  app.plan.lock()->forecast_note = forecast_note;

  // The house load without the wallbox.
  const auto section = app.config.lock()->energy;
  const std::int64_t from = now - kHistoryMs;
  auto house = app.store.series(inverter + ".house_power", from, now);
  // Keyed by timestamp: the wallbox is subtracted only where both series have a point at the same
  // instant, elsewhere the house value stands.
  std::unordered_map<std::int64_t, double> wallbox;
  if (section.wallbox) {
    if (auto wb = app.store.series(*section.wallbox + ".charge_power", from, now))
      for (const auto& pt : *wb) wallbox[pt.ts] = pt.value;
  }
  std::vector<qlm_mod_energy::forecast::LoadSample> samples;
  if (house) {
    samples.reserve(house->size());
    for (const auto& pt : *house) {
      const auto it = wallbox.find(pt.ts);
      // 3000 W in the house with 2800 W at the wallbox leaves 200 W; a wallbox reading above the
      // house value gives 0, not a negative load.
      double w = std::max(pt.value - (it == wallbox.end() ? 0.0 : it->second), 0.0);
      // std::max returns its first argument when the comparison is false, so a NaN passes through
      // it and needs this test.
      if (std::isnan(w)) w = 0;
      samples.emplace_back(pt.ts, w);
    }
  }
  std::optional<std::pair<double, double>> measured;
  if (!samples.empty()) {
    double sum = 0;
    for (const auto& s : samples) sum += s.second;
    // Average watts and the days between first and last sample: 302400000 ms give 3.5 days, a
    // single sample gives 0.
    measured = std::pair{qlm_core::round_half_away(sum / static_cast<double>(samples.size()), 0),
                         qlm_core::round_half_away(static_cast<double>(samples.back().first - samples.front().first) / kDayMs, 1)};
  }
  app.plan.lock()->load_measured = measured;
  // Without the automatic base load the profile gets no samples and rests on base_load_w alone;
  // load_measured above is still filled for display.
  const auto profile = qlm_mod_energy::forecast::load_profile(
      p.base_load_auto ? std::span<const qlm_mod_energy::forecast::LoadSample>(samples)
                       : std::span<const qlm_mod_energy::forecast::LoadSample>(),
      tz, p.base_load_w);

  // Slots.
  const double k = 1 - p.pv_safety_pct / 100;
  std::vector<qlm_mod_energy::plan::SlotIn> slots(kPlanSlots);
  for (int i = 0; i < kPlanSlots; ++i) {
    const std::int64_t ts = q0 + i * kQ;
    std::optional<double> market;
    // A series may have no price for a slot; the typical curve then fills in for that slot alone.
    if (series) market = qlm_mod_energy::prices::spot_at(*series, ts);
    const double m = market ? *market : qlm_mod_energy::prices::test_spot(ts, tz);
    // Dividing by 10 turns EUR/MWh into ct/kWh. With m = 80, a surcharge of 1.5 and 20 % VAT: (8 +
    // 1.5) * 1.2 = 11.4 ct.
    const double buy = p.buy == Buy::spot ? round2((m / 10 + p.surcharge_ct) * (1 + p.vat_pct / 100)) : p.buy_fixed_ct;
    // No VAT on this side, and the result may be negative: m = 5 with a fee of 1 gives -0.5 ct.
    const double sell = round2(p.feedin == Feedin::spot ? m / 10 - p.feedin_fee_ct : feedin);
    double pv = 0;
    for (std::size_t j = 0; j < planes.size(); ++j) {
      const auto& pl = planes[j];
      std::optional<double> g;
      if (!plane_maps.empty() && !plane_maps[j].empty()) {
        // Forecast values are looked up by the end of their quarter, so the slot from 12:00 reads
        // the entry of 12:15. The sun's position is taken at the middle, 12:07:30.
        if (const auto it = plane_maps[j].find(ts + kQ); it != plane_maps[j].end()) g = it->second;
      }
      if (!g && ghi) {
        if (const auto it = ghi->find(ts + kQ); it != ghi->end())
          g = qlm_mod_energy::forecast::poa_from_ghi(ts + kQ / 2, it->second, p.lat, p.lon, pl.tilt, pl.azimuth);
      }
      // Each plane falls back by itself: a gap in the forecast is filled with clear sky for that
      // quarter only.
      pv += g ? qlm_mod_energy::forecast::pv_power(*g, pl.kwp)
              : qlm_mod_energy::forecast::clear_sky_pv(ts + kQ / 2, p.lat, p.lon, pl.kwp, pl.tilt, pl.azimuth);
    }
    // Recorded before correction and safety margin, because pv_correction compares this series
    // with the measured power. Recording the corrected value would make it learn from its own
    // output.
    if (i == 0 && have_forecast) app.store.sample(kPvForecast, now, pv);
    // The local second is below 86400, so the index stays within 0 to 23.
    if (correction) pv *= correction->hourly[static_cast<std::size_t>(local_second(ts, tz) / 3600)];
    // A safety margin of 10 % makes k 0.9.
    pv *= k;
    // Quarter of the local day, 0 to 95: 12:30 is second 45000 and gives 50.
    const double load = profile[static_cast<std::size_t>(local_second(ts, tz) / 900)];
    slots[static_cast<std::size_t>(i)] = {ts, buy, sell, qlm_core::round_half_away(pv, 0),
                                          qlm_core::round_half_away(load, 0)};
  }

  // Infinity stands for no limit.
  double grid_limit = std::numeric_limits<double>::infinity();
  if (section.params.peak_enabled) {
    const double peak = energy::month_peak_w(app);
    // A peak already reached this month raises the limit: 4000 W configured and 5200 W reached
    // give 5200 W. NaN leaves the configured limit.
    grid_limit = std::isnan(peak) ? section.params.peak_limit_w : std::max(section.params.peak_limit_w, peak);
  }
  const bool grid_charge = grid_charge_allowed(app, inverter);
  std::optional<double> reserve = app.registry.number(inverter + ".battery_min_reserve");
  // The configured minimum steps in only when the inverter reports no reserve.
  if (!reserve) reserve = app.config.lock()->energy.soc_min_pct;
  PlanParams pp = p;
  // The reserve can only be raised: 10 % in the plan settings and 15 % here give 15 %, while 5 %
  // here changes nothing.
  if (const double r = reserve.value_or(0); !std::isnan(r)) pp.reserve_pct = std::max(pp.reserve_pct, r);

  Plan plan = qlm_mod_energy::plan::make_plan(pp, *soc, capacity, slots, grid_charge, grid_limit, now, tz);
  if (p.buy == Buy::fixed)
    plan.notes.insert(plan.notes.begin(), "Fester Strompreis " + qlm_core::decimal_comma(p.buy_fixed_ct, 2) +
                                              " ct/kWh: Netzladen lohnt sich nicht, der Speicher arbeitet mit PV-Überschuss.");
  // Inserted at the front after the fixed-price note, so it ends up first. Both appear together
  // when only the feed-in follows the spot price.
  if (price_note) plan.notes.insert(plan.notes.begin(), *price_note);
  if (feedin_note) plan.notes.push_back(*feedin_note);
  if (p.forecast == ForecastSource::clear_sky)
    plan.notes.push_back("PV-Prognose für wolkenlosen Himmel (Obergrenze), abzüglich Sicherheitsabschlag.");
  if (samples.empty() && p.base_load_auto)
    plan.notes.push_back("Noch kein Verbrauchsverlauf, gerechnet mit " + qlm_mod_energy::kw(p.base_load_w) + " Grundlast.");
  co_return plan;
}

nlohmann::json state(App& app) {
  using qlm_core::json::number;
  nlohmann::json out = nlohmann::json::object();
  // Held until the return, so that all runtime fields in the answer belong to the same moment.
  auto rt = app.plan.lock();
  {
    // Comes from CURVE, not from the runtime, and is an empty array rather than null when there
    // are no points.
    nlohmann::json prices = nlohmann::json::array();
    for (const auto& [ts, ct] : CURVE.copy()) prices.push_back({{"ts", ts}, {"buy_ct", number(ct)}});
    out["prices"] = std::move(prices);
  }
  out["plan"] = rt->plan ? qlm_core::json::to_value(*rt->plan) : nlohmann::json(nullptr);
  out["problem"] = rt->problem ? nlohmann::json(*rt->problem) : nlohmann::json(nullptr);
  out["forecast_note"] = rt->forecast_note ? nlohmann::json(*rt->forecast_note) : nlohmann::json(nullptr);
  out["load_measured"] = rt->load_measured ? nlohmann::json{{"avg_w", number(rt->load_measured->first)},
                                                            {"days", number(rt->load_measured->second)}}
                                           : nlohmann::json(nullptr);
  out["oemag"] = rt->oemag ? nlohmann::json{{"month", rt->oemag->label}, {"ct", number(rt->oemag->ct_kwh)}}
                           : nlohmann::json(nullptr);
  out["current"] = rt->current ? nlohmann::json{{"cmd", qlm_devices::json_custom_write(rt->current->first)},
                                                {"text", rt->current->second}}
                               : nlohmann::json(nullptr);
  out["preview"] = rt->preview;
  out["controlling"] = rt->controlling ? nlohmann::json(*rt->controlling) : nlohmann::json(nullptr);
  out["error"] = rt->error ? nlohmann::json(*rt->error) : nlohmann::json(nullptr);
  return out;
}

}  // namespace qlm_box::planner
