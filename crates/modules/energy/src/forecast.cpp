/*
 * Estimates PV power from the sun's position and learns load and forecast corrections from
 * samples. sun_at feeds the irradiance functions: clear_sky_pv models a cloudless sky,
 * poa_from_ghi splits a given horizontal irradiance into beam and diffuse parts, and
 * hourly_to_quarters spreads hourly values over quarters. load_profile and learn_correction group
 * samples by local time with the offset the caller passes. Instants are epoch milliseconds,
 * offsets are seconds, and no state is kept between calls.
 */
#include "qlm_mod_energy/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>

namespace qlm_mod_energy::forecast {
namespace {

constexpr double DEG = 0.017453292519943295;  // degrees → radians
constexpr double RAD = 57.29577951308232;     // radians → degrees
constexpr double PER_DAY_DEG = 0.9863013698630136;  // 360 / 365

// Division truncates towards zero, so an inexact negative quotient is lowered by one: -1 / 86400
// gives 0 and becomes -1. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Second of the local day, 0..86399.
std::int64_t local_second_of_day(std::int64_t t, std::int32_t tz_offset_s) {
  const std::int64_t s = t / 1000 + tz_offset_s;
  return ((s % 86400) + 86400) % 86400;
}

struct Sun {
  double n = 1;            // day number 1..366 of a mean-length year
  double sin_elev = 0;     // sine of the elevation, clamped to [-1, 1]
  double elev = 0;         // elevation in degrees
  double azimuth = 0;      // 0 = south, positive west
};

Sun sun_at(std::int64_t t, double lat, double lon) {
  const double d = static_cast<double>(t) / 86400000.0;
  // Wrapping by the mean Gregorian year avoids a date conversion; the day number may differ
  // slightly from the calendar's.
  double r = std::fmod(d, 365.2425);
  if (r < 0) r += 365.2425;
  Sun s;
  s.n = std::floor(r) + 1;
  double f = d - std::trunc(d);
  if (f < 0) f += 1;
  const double b = (s.n - 81) * PER_DAY_DEG * DEG;
  const double eot = 9.87 * std::sin(2 * b) - 7.53 * std::cos(b) - 1.5 * std::sin(b);
  const double decl = 23.45 * std::sin((s.n + 284) * PER_DAY_DEG * DEG) * DEG;
  // Solar time minus noon, at 15 degrees per hour. eot is in minutes; at lon 15 and 11:00 UTC, 1 +
  // 11 - 12 leaves only eot.
  const double h = (eot / 60 + lon / 15 + 24 * f - 12) * 15 * DEG;
  const double phi = lat * DEG;
  s.sin_elev = std::clamp(std::cos(decl) * std::cos(phi) * std::cos(h) + std::sin(decl) * std::sin(phi), -1.0, 1.0);
  s.elev = std::asin(s.sin_elev) * RAD;
  s.azimuth = std::atan2(std::sin(h), std::sin(phi) * std::cos(h) - std::tan(decl) * std::cos(phi)) * RAD;
  return s;
}

// Negative when the sun is behind the plane, so callers cut it off at 0. With tilt 0 it is the
// sine of the elevation.
double cos_incidence(const Sun& s, double tilt, double azimuth) {
  const double beta = tilt * DEG;
  const double alpha = s.elev * DEG;
  return std::cos((s.azimuth - azimuth) * DEG) * std::sin(beta) * std::cos(alpha) + std::sin(alpha) * std::cos(beta);
}

// Extraterrestrial irradiance on the horizontal.
double e0h(const Sun& s) {
  return 1361 * (1 + 0.033 * std::cos(2 * std::numbers::pi * s.n / 365)) * std::max(s.sin_elev, 0.0);
}

}  // namespace

double pv_power(double poa, double kwp) {
  // An irradiance that is not a number counts as none.
  const double p = (poa > 0 ? poa : 0.0) / 1000 * kwp * 1000 * 0.85;
  const double peak = 1000 * kwp;
  if (std::isnan(peak)) return p;
  return p < peak ? p : peak;
}

double clear_sky_pv(std::int64_t t, double lat, double lon, double kwp, double tilt, double azimuth) {
  const Sun s = sun_at(t, lat, lon);
  // Must come before the air mass: far enough below the horizon, pow would get a negative base and
  // return NaN.
  if (s.elev <= 0) return 0;
  const double am = 1 / (s.sin_elev + 0.50572 * std::pow(s.elev + 6.07995, -1.6364));
  const double dni = 1353 * std::pow(0.7, std::pow(am, 0.678));
  const double poa = 0.1 * dni * (1 + std::cos(tilt * DEG)) / 2 + std::max(cos_incidence(s, tilt, azimuth), 0.0) * dni;
  return pv_power(poa, kwp);
}

double poa_from_ghi(std::int64_t t, double ghi, double lat, double lon, double tilt, double azimuth) {
  if (!(ghi > 0)) return 0;
  const Sun s = sun_at(t, lat, lon);
  if (s.elev <= 0) return 0;
  const double e0 = e0h(s);
  double k = 1;
  if (e0 > 0) {
    const double kt = ghi / e0;
    // k is the diffuse share. For ghi 300 and e0 600, kt is 0.5 and k about 0.66, so dhi is about
    // 198.
    if (kt > 1) k = 0.165;
    else if (kt <= 0.22) k = 1 - 0.09 * kt;
    else if (kt <= 0.8) k = 0.9511 - 0.1604 * kt + 4.388 * kt * kt - 16.638 * kt * kt * kt + 12.336 * kt * kt * kt * kt;
    else k = 0.165;
  }
  const double dhi = k * ghi;
  // The 5 degree floor keeps a sun near the horizon from inflating the beam through a tiny
  // divisor.
  const double dni = std::max((ghi - dhi) / std::sin(std::max(s.elev, 5.0) * DEG), 0.0);
  const double cb = std::cos(tilt * DEG);
  return std::max(cos_incidence(s, tilt, azimuth), 0.0) * dni + dhi * (1 + cb) / 2 + 0.2 * ghi * (1 - cb) / 2;
}

QuarterMap hourly_to_quarters(std::span<const std::pair<std::int64_t, double>> hourly, double lat, double lon) {
  QuarterMap out;
  out.reserve(hourly.size() * 4);
  for (const auto& [t, v] : hourly) {
    std::array<double, 4> w{};
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      // Samples the sun mid-quarter: 3150 s before t is the middle of the first quarter of the
      // hour ending at t. The result is keyed by each quarter's end.
      w[k] = e0h(sun_at(t - 3'150'000 + k * 900'000, lat, lon));
      sum += w[k];
    }
    const double four = (v > 0 ? v : 0.0) * 4;
    // The quarters keep the hourly mean: weights 1, 2, 3, 2 and v = 200 give 100, 200, 300, 200.
    // Without sun in the hour all four are 0.
    for (int k = 0; k < 4; ++k) out[t - 2'700'000 + k * 900'000] = sum > 0 ? w[k] * four / sum : 0.0;
  }
  return out;
}

std::array<double, 96> load_profile(std::span<const LoadSample> samples, std::int32_t tz_offset_s, double default_w) {
  std::array<double, 96> sums{};
  std::array<std::uint32_t, 96> counts{};
  for (const auto& [t, w] : samples) {
    // A single NaN would spoil the whole sum of its bucket.
    if (!std::isfinite(w) || w < 0) continue;
    const auto bucket = static_cast<std::size_t>(local_second_of_day(t, tz_offset_s) / 900);
    sums[bucket] += w;
    ++counts[bucket];
  }
  std::array<double, 96> out{};
  for (std::size_t i = 0; i < 96; ++i) out[i] = counts[i] == 0 ? default_w : sums[i] / counts[i];
  return out;
}

std::optional<Correction> learn_correction(std::span<const CorrectionSample> samples, std::int32_t tz_offset_s) {
  std::unordered_set<std::int64_t> days;
  double sf = 0;
  double sm = 0;
  std::array<double, 24> fh{};
  std::array<double, 24> mh{};
  for (const auto& s : samples) {
    if (!(s.forecast_w > 50) || !std::isfinite(s.measured_w) || s.measured_w < 0) continue;
    days.insert(floor_div(s.t / 1000 + tz_offset_s, 86400));
    sf += s.forecast_w;
    sm += s.measured_w;
    const auto h = static_cast<std::size_t>(local_second_of_day(s.t, tz_offset_s) / 3600);
    fh[h] += s.forecast_w;
    mh[h] += s.measured_w;
  }
  // Samples from fewer than three distinct local days give no correction.
  if (days.size() < 3 || !(sf > 0)) return std::nullopt;
  Correction c;
  c.overall = std::clamp(sm / sf, 0.4, 1.5);
  for (std::size_t h = 0; h < 24; ++h) {
    if (!(fh[h] > 0)) {
      c.hourly[h] = c.overall;
      continue;
    }
    // An hour's own ratio gains weight with its forecast sum. At 16000 w is 0.5, so overall 0.8
    // and ratio 1.2 give 1.0.
    const double w = fh[h] / (fh[h] + 16000);
    c.hourly[h] = std::clamp((1 - w) * c.overall + w * mh[h] / fh[h], 0.3, 1.5);
  }
  return c;
}

}  // namespace qlm_mod_energy::forecast
