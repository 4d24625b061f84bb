#pragma once
// PV and load forecast models and the readers of the weather services' documents. Every
// function is pure. Instants are Unix ms (UTC); angles in degrees; a plane's azimuth is
// 0 = south, positive toward west; irradiance in W/m², power in W.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qlm_core/json.hpp"

namespace qlm_mod_energy::forecast {

// Where PV forecasts come from: the clear-sky model, Open-Meteo irradiance per plane, or
// hourly GHI of the weather services. Written in JSON as its word (case matters).
enum class ForecastSource { clear_sky, open_meteo, weather };
constexpr auto json_enum(std::type_identity<ForecastSource>) {
  return qlm_core::json::words<ForecastSource>({{ForecastSource::clear_sky, "clear_sky"},
                                                {ForecastSource::open_meteo, "open_meteo"},
                                                {ForecastSource::weather, "weather"}});
}

// (instant, value) in document order; the instant is the end of the hour the value covers.
using HourlySeries = std::vector<std::pair<std::int64_t, double>>;
// Quarter-hour values keyed by the end of the quarter (quarter start + 900000 ms).
using QuarterMap = std::unordered_map<std::int64_t, double>;
// (instant, power W).
using LoadSample = std::pair<std::int64_t, double>;

struct CorrectionSample {
  std::int64_t t = 0;
  double forecast_w = 0;
  double measured_w = 0;
};

// Ratio of measured to forecast PV, overall and per local hour 0..23.
struct Correction {
  double overall = 1;
  std::array<double, 24> hourly{};
  bool operator==(const Correction&) const = default;
};

struct Station {
  std::string id;
  double lat = 0;
  double lon = 0;
  bool operator==(const Station&) const = default;
};

// Power of one roof plane under a cloudless sky.
double clear_sky_pv(std::int64_t t, double lat, double lon, double kwp, double tilt, double azimuth);
// Global horizontal irradiance transposed onto a plane.
double poa_from_ghi(std::int64_t t, double ghi, double lat, double lon, double tilt, double azimuth);
// PV power of a plane from its irradiance: 85 % of peak per kW/m², at most the peak power.
double pv_power(double poa, double kwp);
// Hourly irradiance spread onto its four quarters along the sun's path.
QuarterMap hourly_to_quarters(std::span<const std::pair<std::int64_t, double>> hourly, double lat, double lon);
// Mean load per local quarter hour of the day (index 0 = 00:00-00:15); default_w where empty.
std::array<double, 96> load_profile(std::span<const LoadSample> samples, std::int32_t tz_offset_s, double default_w);
// Correction factors learned from forecast and measured PV; absent when the data are thin.
std::optional<Correction> learn_correction(std::span<const CorrectionSample> samples, std::int32_t tz_offset_s);

// The KML of one MOSMIX_L station → hourly GHI in W/m², or a German text.
std::expected<HourlySeries, std::string> parse_mosmix(std::string_view kml);
// The MOSMIX station catalogue → stations in file order.
std::vector<Station> parse_mosmix_catalog(std::string_view text);
// A parsed GeoSphere point-forecast answer (GeoJSON) → hourly GHI in W/m², or a German text.
std::expected<HourlySeries, std::string> parse_geosphere(const nlohmann::json& value);

// The text of the first entry of a KMZ (ZIP) archive held in memory, read as ISO-8859-1.
std::expected<std::string, std::string> kml_from_kmz(std::string_view archive);
// ISO-8859-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace qlm_mod_energy::forecast
