#pragma once
// The car operations behind the car routes: the car list, adding or changing a car, removing
// it, a state of charge typed in by hand and a poll at the next pass.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qlm_core/json.hpp"
#include "vehicle/records.hpp"

namespace qlm_box {

struct App;

namespace vehicle {

// A car as the page sends it. `password` is kept exactly as sent and never stored with the car;
// null or "" keeps the stored one.
struct VehicleIn {
  std::optional<std::string> id;  // null or "": a new car with a generated id
  std::string name;
  Source source = Source::manual;
  std::optional<Brand> brand;
  std::string vin;
  std::string account;
  std::optional<std::string> password;
  double capacity_kwh = 0;
  std::optional<double> target_soc;
  std::string ready_by = d_ready();

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using V = VehicleIn;
    return record("VehicleIn", array_form, field("id", &V::id), field("name", &V::name, required),
                  field("source", &V::source, required), field("brand", &V::brand), field("vin", &V::vin),
                  field("account", &V::account), field("password", &V::password),
                  field("capacity_kwh", &V::capacity_kwh), field("target_soc", &V::target_soc),
                  field("ready_by", &V::ready_by));
  }
};

// The car list, in stored order, keys in byte order. `full` (the integrator) adds vin, account,
// brand_id and has_password. Never fails.
nlohmann::json list(bool full);

// Checks, stores (the password first, apart from the car) and logs; {"id": id}.
std::expected<nlohmann::json, std::string> upsert(App& app, const VehicleIn& in);
// Removes the car, its poll state and its password; {"ok": true}.
std::expected<nlohmann::json, std::string> remove(App& app, const std::string& id);
// A manual reading of `soc` % (rounded to a whole number) measured now; {"ok": true}.
std::expected<nlohmann::json, std::string> set_manual(const std::string& id, double soc);
// Due at the next pass with the back-off started afresh; writes no file; {"ok": true}.
std::expected<nlohmann::json, std::string> refresh_now(const std::string& id);

namespace detail {
// The six hex digits of a generated id (three random bytes); tests put a script in its place.
extern std::function<std::string()> id_digits;
}  // namespace detail

}  // namespace vehicle
}  // namespace qlm_box
