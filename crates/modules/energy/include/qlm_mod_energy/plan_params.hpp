#pragma once
// What the user sets for the quarter-hour battery plan: tariff, battery, PV plant and place.
#include <optional>
#include <string>
#include <vector>

#include "qlm_core/json.hpp"
#include "qlm_mod_energy/forecast.hpp"
#include "qlm_mod_energy/prices.hpp"

namespace qlm_mod_energy::plan {

// One roof plane of the PV plant. Azimuth: 0 = south, positive toward west.
struct PvField {
  double kwp = 0.0;
  double tilt = 0.0;
  double azimuth = 0.0;

  bool operator==(const PvField&) const = default;

  // Every key is required; also read from an array of the three values.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("PvField", array_form, field("kwp", &PvField::kwp, required),
                  field("tilt", &PvField::tilt, required), field("azimuth", &PvField::azimuth, required));
  }
};

// The battery reserve in %, ends included: the one range of the settings, the reserve action
// and the bus.
inline constexpr double kReserveMinPct = 0.0;
inline constexpr double kReserveMaxPct = 100.0;

// The planning settings, in the order of the configuration file. A default-constructed set
// holds the defaults and passes validate().
struct PlanParams {
  bool enabled = true;
  prices::Buy buy = prices::Buy::spot;
  double buy_fixed_ct = 30.0;
  prices::PriceSource price_source = prices::PriceSource::awattar;
  std::string zone;  // empty: follows from the installation country
  double surcharge_ct = 14.0;
  double vat_pct = 20.0;
  prices::Feedin feedin = prices::Feedin::fixed;
  double feedin_ct = 6.0;
  double feedin_fee_ct = 1.5;
  double efficiency_pct = 90.0;  // round trip
  double wear_ct = 0.0;          // per kWh delivered by the battery
  double reserve_pct = 10.0;
  double battery_max_w = 8000.0;
  double capacity_wh = 0.0;
  bool grid_charge = true;
  forecast::ForecastSource forecast = forecast::ForecastSource::weather;
  double pv_kwp = 12.0;
  double tilt = 30.0;
  double azimuth = 0.0;
  double lat = 48.2;
  double lon = 16.37;
  std::string place = "Wien, Österreich";
  double pv_safety_pct = 20.0;
  double base_load_w = 500.0;
  bool hold_for_fast = true;
  std::vector<PvField> pv_fields;  // when not empty, used instead of the main plane
  bool base_load_auto = true;

  bool operator==(const PlanParams&) const = default;

  // A missing key keeps its default; also read from an array of the values in field order,
  // missing trailing values keeping theirs.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using P = PlanParams;
    return record("PlanParams", array_form, field("enabled", &P::enabled), field("buy", &P::buy),
                  field("buy_fixed_ct", &P::buy_fixed_ct), field("price_source", &P::price_source),
                  field("zone", &P::zone), field("surcharge_ct", &P::surcharge_ct), field("vat_pct", &P::vat_pct),
                  field("feedin", &P::feedin), field("feedin_ct", &P::feedin_ct),
                  field("feedin_fee_ct", &P::feedin_fee_ct), field("efficiency_pct", &P::efficiency_pct),
                  field("wear_ct", &P::wear_ct), field("reserve_pct", &P::reserve_pct),
                  field("battery_max_w", &P::battery_max_w), field("capacity_wh", &P::capacity_wh),
                  field("grid_charge", &P::grid_charge), field("forecast", &P::forecast), field("pv_kwp", &P::pv_kwp),
                  field("tilt", &P::tilt), field("azimuth", &P::azimuth), field("lat", &P::lat),
                  field("lon", &P::lon), field("place", &P::place), field("pv_safety_pct", &P::pv_safety_pct),
                  field("base_load_w", &P::base_load_w), field("hold_for_fast", &P::hold_for_fast),
                  field("pv_fields", &P::pv_fields), field("base_load_auto", &P::base_load_auto));
  }

  // None when every check holds, else the German message of the first failing check.
  std::optional<std::string> validate() const;
};

inline constexpr std::size_t kMaxPvFields = 6;

}  // namespace qlm_mod_energy::plan
