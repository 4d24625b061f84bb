#pragma once
// One reading of a car: what its maker's data package said at one moment.
#include <cstdint>
#include <optional>
#include <string>

#include "qlm_core/json.hpp"

namespace qlm_box::vehicle {

struct Reading {
  std::optional<double> soc;            // state of charge in %, 0..100
  std::optional<double> range_km;       // electric range, 0 <= km < 2000
  std::optional<std::string> charging;  // charging state in the portal's words
  std::optional<double> charge_kw;
  std::optional<std::string> plug;  // plug state in the portal's words
  std::optional<double> remaining_min;
  std::optional<double> mileage_km;
  std::optional<std::int64_t> measured_at;   // Unix ms, when the car measured
  std::optional<std::int64_t> delivered_at;  // Unix ms, when the portal delivered
  std::int64_t fetched_at = 0;               // Unix ms, when the box decoded
  std::optional<std::string> package;        // name of the package it came from

  bool operator==(const Reading&) const = default;

  // All eleven keys, null for an absent value; "fetched_at" must be there.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Reading", field("soc", &Reading::soc), field("range_km", &Reading::range_km),
                  field("charging", &Reading::charging), field("charge_kw", &Reading::charge_kw),
                  field("plug", &Reading::plug), field("remaining_min", &Reading::remaining_min),
                  field("mileage_km", &Reading::mileage_km), field("measured_at", &Reading::measured_at),
                  field("delivered_at", &Reading::delivered_at), field("fetched_at", &Reading::fetched_at, required),
                  field("package", &Reading::package));
  }
};

// Whether a charging-state text means the car is charging: true, false, or none for a text
// the table does not know (and for no text).
std::optional<bool> is_charging(const std::optional<std::string>& charging);

}  // namespace qlm_box::vehicle
