#pragma once
// The planner's working state in the shared state: the plan in force, the battery command of
// the current quarter hour, and the caches of prices, forecasts and the learned correction.
// Nothing of it is stored: after a restart it starts empty and the first tick builds a plan.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qlm_devices/control.hpp"
#include "qlm_mod_energy/forecast.hpp"
#include "qlm_mod_energy/plan.hpp"
#include "qlm_mod_energy/prices.hpp"

namespace qlm_box::planner {

// The last spot series fetched, or the error of that fetch, for one key of source and zone.
struct SpotCache {
  std::int64_t fetched_ms = 0;
  std::string key;
  std::variant<qlm_mod_energy::prices::PriceSeries, std::string> outcome;
};

// The last OeMAG market price.
struct OemagCache {
  std::string label;
  std::int64_t fetched_ms = 0;
  double ct_kwh = 0;
};

// The last weather-service forecast for one place: its label and quarter map, or an error.
struct WeatherCache {
  std::string key;
  std::int64_t fetched_ms = 0;
  std::variant<std::pair<std::string, qlm_mod_energy::forecast::QuarterMap>, std::string> outcome;
};

struct PlanRuntime {
  // Average load in W and the number of days behind it, of the last build.
  std::optional<std::pair<double, double>> load_measured;
  // When the PV correction was last learned, and what was learned (none: too little data).
  std::optional<std::pair<std::int64_t, std::optional<qlm_mod_energy::forecast::Correction>>> correction;
  std::optional<SpotCache> spot;
  // The battery command for the current quarter hour and its explanation.
  std::optional<std::pair<qlm_devices::StorageCmd, std::string>> current;
  std::optional<qlm_mod_energy::plan::Plan> plan;
  // Why there is no plan.
  std::optional<std::string> problem;
  // Where the PV forecast of the last build came from.
  std::optional<std::string> forecast_note;
  std::optional<WeatherCache> weather;
  std::optional<OemagCache> oemag;
  // Key of the last plan decision written to the decision log.
  std::optional<std::string> last_key;
  // The device whose battery the planner commanded and has not handed back.
  std::optional<std::string> controlling;
  // The last failed battery write, so each distinct failure is logged once.
  std::optional<std::string> error;
  // The DWD station list and when it was fetched.
  std::optional<std::pair<std::int64_t, std::vector<qlm_mod_energy::forecast::Station>>> stations;
  // Irradiance maps per plane key, with their fetch time.
  std::map<std::string, std::pair<std::int64_t, qlm_mod_energy::forecast::QuarterMap>> open_meteo;
  // Start of the quarter hour of the last build (Unix ms).
  std::int64_t built_quarter = 0;
  // A new plan is wanted at the next tick.
  bool rebuild = true;
  // Plan decisions are only shown; the battery is not commanded.
  bool preview = false;

  // Empties the spot cache (another token or zone) and asks for a new plan at the next tick.
  void forget_spot() {
    spot.reset();
    rebuild = true;
  }
};

}  // namespace qlm_box::planner
