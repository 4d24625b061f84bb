/*
 * Fetches irradiance forecasts over HTTP, caches them in the planner runtime and learns a PV
 * correction from recorded forecasts and measured power. open_meteo delivers a map per tilted
 * plane; weather delivers horizontal irradiance for a place, from GeoSphere within its area and
 * from nearby DWD stations outside it or after a failure. The fetching functions look into the
 * cache under the app.plan lock, release it for the request and lock again to store, so another
 * task may have written in between and the later write stands. Errors travel as text, and only
 * weather caches them.
 */
#include "planner/forecast.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <limits>
#include <map>

#include "core/app.hpp"
#include "planner/outside.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/numbers.hpp"

namespace qlm_box::planner {

using boost::asio::awaitable;
using qlm_mod_energy::forecast::Station;

namespace {

// The span of history, in milliseconds, that pv_correction learns from.
constexpr std::int64_t kDaysMs14 = 1'209'600'000;

// A set number of decimals gives equal places equal text, in cache keys as in request addresses:
// 48.2 with three decimals is 48.200.
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::string station_url(const std::string& id) {
  return service_url("QLM_DWD_OPENDATA_URL", "https://opendata.dwd.de") +
         "/weather/local_forecasts/mos/MOSMIX_L/single_stations/" + id + "/kml/MOSMIX_L_LATEST_" + id + ".kmz";
}

// The station catalogue from the cache (a non-empty list younger than 7 days) or the DWD site.
awaitable<std::expected<std::vector<Station>, std::string>> catalog(App& app, std::int64_t now) {
  {
    // The block ends the lock before the request. Held across co_await it would keep others out
    // for the whole wait, and the coroutine could resume on a different thread than the one that
    // locked.
    auto rt = app.plan.lock();
    if (rt->stations && !rt->stations->second.empty() && now - rt->stations->first < kCatalogKeepMs)
      co_return rt->stations->second;
  }
  auto reply = co_await http_get(service_url("QLM_DWD_URL", "https://www.dwd.de") +
                                     "/DE/leistungen/met_verfahren_mosmix/mosmix_stationskatalog.cfg?view=nasPublication",
                                 20, kCatalogMaxBytes);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The catalogue arrives as ISO-8859-1 and is converted before parsing, so that umlauts in it
  // become valid UTF-8.
  auto list = qlm_mod_energy::forecast::parse_mosmix_catalog(qlm_mod_energy::forecast::latin1_to_utf8(reply->body));
  // An empty list is reported and not stored, so the next call asks again.
  if (list.empty()) co_return std::unexpected(std::string("Stationskatalog leer"));
  app.plan.lock()->stations = std::pair{now, list};
  co_return list;
}

// One station's hourly forecast: the KMZ, its first entry as ISO-8859-1, the MOSMIX reader.
awaitable<std::expected<qlm_mod_energy::forecast::HourlySeries, std::string>> mosmix(const std::string& id) {
  auto reply = co_await http_get(station_url(id), 20, kStationMaxBytes);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto kml = qlm_mod_energy::forecast::kml_from_kmz(reply->body);
  if (!kml) co_return std::unexpected(kml.error());
  co_return qlm_mod_energy::forecast::parse_mosmix(*kml);
}

// The DWD forecast of the nearest station that answers, of at most five candidates.
awaitable<std::expected<WeatherForecast, std::string>> dwd(App& app, std::int64_t now, double lat2, double lon2) {
  const auto stations = co_await catalog(app, now);
  if (!stations) co_return std::unexpected(stations.error());
  const auto near = station_candidates(*stations, lat2, lon2);
  if (near.empty()) co_return std::unexpected(std::string("keine DWD-Station in der Nähe"));
  // Holds the error of the latest failed station; earlier ones are overwritten, and only this one
  // reaches the caller.
  std::string last;
  // The candidates are sorted by distance, so the first answer is also the nearest one available.
  for (std::size_t i = 0; i < near.size() && i < kStationTries; ++i) {
    const auto& [station, km] = near[i];
    auto series = co_await mosmix(station.id);
    if (!series) {
      last = std::move(series.error());
      continue;
    }
    WeatherForecast out;
    out.label = "Deutscher Wetterdienst (Station " + station.id + ", " +
                qlm_core::plain_number(qlm_core::round_half_away(km, 0)) + " km)";
    // Converted for the requested place, not for the station's own coordinates.
    out.ghi = qlm_mod_energy::forecast::hourly_to_quarters(*series, lat2, lon2);
    co_return out;
  }
  // near is not empty here, so at least one attempt has filled the text.
  co_return std::unexpected(std::move(last));
}

}  // namespace

// The shared request for the catalogue, the station files and GeoSphere; open_meteo builds its own
// with another agent and time limit. The address comes by value because the coroutine must own it
// while it waits.
awaitable<std::expected<qlm_http::Response, std::string>> http_get(std::string url, int seconds,
                                                                   std::size_t max_body) {
  Get get;
  get.url = std::move(url);
  get.timeout = std::chrono::seconds(seconds);
  get.user_agent = box_agent();
  get.max_body = max_body;
  get.cut_at_max = true;
  co_return co_await fetch(std::move(get));
}

// The coordinates are cut to the same three decimals as in the request, so places that lead to the
// same request share an entry: 48.20849 becomes 48.208.
std::string plane_key(double lat, double lon, double tilt, double azimuth) {
  return fixed(lat, 3) + "," + fixed(lon, 3) + "," + qlm_core::plain_number(tilt) + "," +
         qlm_core::plain_number(azimuth);
}

awaitable<std::expected<QuarterMap, std::string>> open_meteo(App& app, std::int64_t now, double lat, double lon,
                                                             double tilt, double azimuth) {
  const std::string key = plane_key(lat, lon, tilt, azimuth);
  {
    auto rt = app.plan.lock();
    if (const auto it = rt->open_meteo.find(key); it != rt->open_meteo.end() && now - it->second.first <= kOpenMeteoKeepMs)
      co_return it->second.second;
  }
  Get get;
  // Unix time in UTC needs no zone arithmetic. Three days from the start of today are enough for a
  // plan of 36 hours: even one begun at the end of the day reaches only to hour 60 of 72.
  get.url = service_url("QLM_OPEN_METEO_URL", "https://api.open-meteo.com") + "/v1/forecast?latitude=" +
            fixed(lat, 3) + "&longitude=" + fixed(lon, 3) + "&minutely_15=global_tilted_irradiance&tilt=" +
            qlm_core::plain_number(tilt) + "&azimuth=" + qlm_core::plain_number(azimuth) +
            "&forecast_days=3&timezone=UTC&timeformat=unixtime";
  get.timeout = std::chrono::seconds(10);
  get.user_agent = "knx-quillmere";
  auto reply = co_await fetch(std::move(get));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto doc = qlm_core::json::parse(reply->body);
  if (!doc) co_return std::unexpected(doc.error().to_string());
  // Each key is checked before it is read, because operator[] on a const object requires the key
  // to exist.
  const auto* m15 = doc->is_object() && doc->contains("minutely_15") ? &(*doc)["minutely_15"] : nullptr;
  if (!m15 || !m15->is_object() || !m15->contains("time") || !(*m15)["time"].is_array())
    co_return std::unexpected(std::string("Antwort ohne Zeiten"));
  if (!m15->contains("global_tilted_irradiance") || !(*m15)["global_tilted_irradiance"].is_array())
    co_return std::unexpected(std::string("Antwort ohne Einstrahlung"));
  const auto& times = (*m15)["time"];
  const auto& values = (*m15)["global_tilted_irradiance"];
  QuarterMap map;
  // The shorter of the two arrays sets the end, so a time without a value is dropped.
  for (std::size_t i = 0; i < times.size() && i < values.size(); ++i) {
    const auto& t = times[i];
    const auto& v = values[i];
    // A null leaves a gap in the map rather than a 0, which would pass for darkness.
    if (!v.is_number()) continue;
    std::int64_t secs = 0;
    // Asked first because is_number_integer is true for unsigned numbers as well, and a value
    // above the int64 range would wrap in the conversion below.
    if (t.is_number_unsigned()) {
      const auto u = t.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      secs = static_cast<std::int64_t>(u);
    } else if (t.is_number_integer()) {
      secs = t.get<std::int64_t>();
    } else {
      continue;
    }
    // Seconds far beyond any forecast would overflow as ms; they are no usable time.
    if (secs > std::numeric_limits<std::int64_t>::max() / 1000 || secs < std::numeric_limits<std::int64_t>::min() / 1000)
      continue;
    // Keys are milliseconds: 1700000000 s becomes 1700000000000. If a time occurs twice, the later
    // value stands.
    map[secs * 1000] = v.get<double>();
  }
  if (map.empty()) co_return std::unexpected(std::string("leere Prognose"));
  // Only a map with values gets here, so after a failure the next call asks again. Entries of
  // other planes stay untouched.
  app.plan.lock()->open_meteo[key] = {now, map};
  co_return map;
}

// Failures of the request and of the JSON parser both come back as text, so weather handles them
// in one branch.
awaitable<std::expected<nlohmann::json, std::string>> geosphere(std::string url) {
  auto reply = co_await http_get(std::move(url), 15);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = qlm_core::json::parse(reply->body);
  if (!doc) co_return std::unexpected(doc.error().to_string());
  co_return std::move(*doc);
}

// Great-circle distance by the haversine formula, with 12742 km as the diameter of the Earth. One
// degree of latitude on the same meridian gives about 111.2 km.
std::vector<std::pair<Station, double>> station_candidates(const std::vector<Station>& stations, double lat,
                                                           double lon) {
  constexpr double kRad = std::numbers::pi / 180;
  std::vector<std::pair<Station, double>> out;
  for (const auto& s : stations) {
    const double p1 = lat * kRad, p2 = s.lat * kRad;
    const double dp = (s.lat - lat) * kRad, dl = (s.lon - lon) * kRad;
    const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    const double d = 12'742 * std::asin(std::sqrt(h));
    // A station exactly at the radius still counts; a NaN distance, as from NaN coordinates, fails
    // the comparison and drops the station.
    if (d <= kStationRadiusKm) out.emplace_back(s, d);
  }
  // Stable, so stations at equal distance keep their catalogue order.
  std::ranges::stable_sort(out, {}, &std::pair<Station, double>::second);
  return out;
}

awaitable<std::expected<WeatherForecast, std::string>> weather(App& app, std::int64_t now, double lat, double lon) {
  using Out = std::expected<WeatherForecast, std::string>;
  // Two decimals are steps of about 1.1 km in latitude. The key, the request and the conversion to
  // quarters all use the rounded place, so a cached result fits each input that rounds to it.
  const double lat2 = qlm_core::round_half_away(lat, 2);
  const double lon2 = qlm_core::round_half_away(lon, 2);
  const std::string key = fixed(lat2, 2) + "," + fixed(lon2, 2);
  {
    auto rt = app.plan.lock();
    // There is a single entry, so asking for another place replaces it.
    if (rt->weather && rt->weather->key == key) {
      const auto* hit = std::get_if<std::pair<std::string, QuarterMap>>(&rt->weather->outcome);
      const std::int64_t age = now - rt->weather->fetched_ms;
      if (hit && age < kWeatherKeepMs) co_return WeatherForecast{hit->first, hit->second};
      // Failures are kept too, with their own lifetime, so that repeated calls don't query both
      // services again at once.
      if (!hit && age < kWeatherErrorKeepMs) co_return std::unexpected(std::get<std::string>(rt->weather->outcome));
    }
  }
  // Starts as an error, so the check after the GeoSphere block covers a place outside its area as
  // well as a failed request.
  Out out = std::unexpected(std::string());
  std::string geo_error;
  // Latitude 48.21 with longitude 16.37 lies inside and asks GeoSphere first; latitude 53.55 goes
  // straight to the DWD.
  if (lat2 >= 43.01 && lat2 <= 51.49 && lon2 >= 5.04 && lon2 <= 22.56) {
    const auto doc = co_await geosphere(service_url("QLM_GEOSPHERE_URL", "https://dataset.api.hub.geosphere.at") +
                                        "/v1/timeseries/forecast/nwp-v2-1h-1km?parameters=ssrd&lat_lon=" + key +
                                        "&output_format=geojson");
    // A failed request is recast as a failed series, which leaves one error path below.
    auto series = doc ? qlm_mod_energy::forecast::parse_geosphere(*doc)
                      : std::expected<qlm_mod_energy::forecast::HourlySeries, std::string>(std::unexpected(doc.error()));
    if (series) {
      out = WeatherForecast{"GeoSphere Austria", qlm_mod_energy::forecast::hourly_to_quarters(*series, lat2, lon2)};
    } else {
      geo_error = series.error();
    }
  }
  if (!out) {
    auto from_dwd = co_await dwd(app, now, lat2, lon2);
    if (from_dwd) {
      out = std::move(from_dwd);
    } else {
      // If both services were asked, the text names both reasons; outside the GeoSphere area only
      // that of the DWD.
      out = std::unexpected(geo_error.empty() ? from_dwd.error() : "GeoSphere: " + geo_error + "; DWD: " + from_dwd.error());
    }
  }
  {
    auto rt = app.plan.lock();
    // The age counts from now as passed in, not from the arrival of the reply.
    WeatherCache entry{key, now, {}};
    if (out) {
      entry.outcome = std::pair{out->label, out->ghi};
    } else {
      entry.outcome = out.error();
    }
    rt->weather = std::move(entry);
  }
  co_return out;
}

std::optional<qlm_mod_energy::forecast::Correction> pv_correction(App& app, const std::string& inverter,
                                                                  std::int64_t now, std::int32_t tz_offset_s) {
  {
    auto rt = app.plan.lock();
    // An empty result counts as a hit too, so a history too short to learn from isn't evaluated
    // again on each call.
    if (rt->correction && now - rt->correction->first < kCorrectionKeepMs) return rt->correction->second;
  }
  const std::int64_t from = now - kDaysMs14;
  // The series that build samples under kPvForecast; both names must stay the same.
  const auto forecast = app.store.quarters("quillmere.pv_forecast", from, now);
  const auto measured = app.store.quarters(inverter + ".pv_power", from, now);
  std::vector<qlm_mod_energy::forecast::CorrectionSample> pairs;
  if (forecast && measured) {
    std::map<std::int64_t, double> seen;
    for (const auto& p : *measured) seen[p.ts] = p.value;
    // Only quarters present in both series form a pair: forecasts for 10:00, 10:15 and 10:30 with
    // measurements at 10:00 and 10:30 give two. Negative measured power counts as 0.
    for (const auto& p : *forecast)
      if (const auto it = seen.find(p.ts); it != seen.end()) pairs.push_back({p.ts, p.value, std::max(it->second, 0.0)});
  }
  // If a series could not be read, pairs is empty and the learner decides on no data; its answer
  // is cached like any other.
  auto result = qlm_mod_energy::forecast::learn_correction(pairs, tz_offset_s);
  app.plan.lock()->correction = std::pair{now, result};
  return result;
}

}  // namespace qlm_box::planner
