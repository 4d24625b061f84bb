#pragma once
// The planner's PV forecast fetches: Open-Meteo irradiance per roof plane, the weather
// forecast (GeoSphere Austria inside its area, else a nearby DWD MOSMIX station), and the
// correction learned from the last 14 days of forecast and measured PV. The caches live in the
// planner runtime; every request runs on the blocking pool with its own time limit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_http/client.hpp"
#include "qlm_mod_energy/forecast.hpp"

namespace qlm_box {

struct App;

namespace planner {

using qlm_mod_energy::forecast::QuarterMap;

// An Open-Meteo map is kept this long (ms, inclusive); a weather forecast below an hour, a
// weather error below 10 min, the station catalogue below 7 days, the correction below an hour.
inline constexpr std::int64_t kOpenMeteoKeepMs = 3'599'999;
inline constexpr std::int64_t kWeatherKeepMs = 3'600'000;
inline constexpr std::int64_t kWeatherErrorKeepMs = 600'000;
inline constexpr std::int64_t kCatalogKeepMs = 604'800'000;
inline constexpr std::int64_t kCorrectionKeepMs = 3'600'000;
// Download caps: the station catalogue is cut there, a station file too.
inline constexpr std::size_t kCatalogMaxBytes = 5'242'880;
inline constexpr std::size_t kStationMaxBytes = 20'971'520;
// Stations farther than this (km) are no candidates; at most this many are tried.
inline constexpr double kStationRadiusKm = 80;
inline constexpr std::size_t kStationTries = 5;

// A plain GET of a weather service with the box's User-Agent and a time limit in whole
// seconds; the body up to `max_body` bytes (a longer one is cut there); an error status counts as
// an error; the client's text otherwise.
boost::asio::awaitable<std::expected<qlm_http::Response, std::string>> http_get(std::string url, int seconds,
                                                                                std::size_t max_body = 8u << 20);

// "48.200,16.370,30,0": latitude and longitude with 3 decimals, tilt and azimuth plain.
std::string plane_key(double lat, double lon, double tilt, double azimuth);

// Global tilted irradiance of one plane in W/m² by quarter end, from the cache when fetched
// within the last hour. Errors are not cached.
boost::asio::awaitable<std::expected<QuarterMap, std::string>> open_meteo(App& app, std::int64_t now, double lat,
                                                                          double lon, double tilt, double azimuth);

// A GeoSphere point forecast read as JSON, or the request's or reader's text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> geosphere(std::string url);

struct WeatherForecast {
  std::string label;  // "GeoSphere Austria", "Deutscher Wetterdienst (Station 10382, 12 km)"
  QuarterMap ghi;     // global horizontal irradiance W/m² by quarter end
};

// The weather forecast of the site (rounded to 2 decimals); forecast and error alike are cached.
boost::asio::awaitable<std::expected<WeatherForecast, std::string>> weather(App& app, std::int64_t now, double lat,
                                                                            double lon);

// The stations within 80 km of (lat, lon), nearest first (equal distances in catalogue order),
// with their distance in km.
std::vector<std::pair<qlm_mod_energy::forecast::Station, double>> station_candidates(
    const std::vector<qlm_mod_energy::forecast::Station>& stations, double lat, double lon);

// The correction learned from "quillmere.pv_forecast" and the inverter's measured PV of the
// last 14 days; none when too little is known. Learned at most once an hour (none is kept too).
std::optional<qlm_mod_energy::forecast::Correction> pv_correction(App& app, const std::string& inverter,
                                                                  std::int64_t now, std::int32_t tz_offset_s);

}  // namespace planner
}  // namespace qlm_box
