#pragma once
// The site's electric cars: their settings and the state of their polling, as "fahrzeuge.json"
// holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qlm_core/json.hpp"
#include "vehicle/reading.hpp"

namespace qlm_box::vehicle {

// Where a car's state of charge comes from.
enum class Source { manual, vw_data_act };
constexpr auto json_enum(std::type_identity<Source>) {
  return qlm_core::json::words<Source>({{Source::manual, "manual"}, {Source::vw_data_act, "vw_data_act"}});
}

// Which maker's portal serves a car.
enum class Brand { cupra, audi };
constexpr auto json_enum(std::type_identity<Brand>) {
  return qlm_core::json::words<Brand>({{Brand::cupra, "cupra"}, {Brand::audi, "audi"}});
}

// The default of `ready_by`.
inline std::string d_ready() { return "07:00"; }

struct VehicleConfig {
  std::string id;  // unique in the list; keys the state entry and the password
  std::string name;
  Source source = Source::manual;
  std::optional<Brand> brand;
  std::string vin;
  std::string account;    // login name at the maker's identity service
  std::string client_id;  // kept and written back; nothing reads it
  double capacity_kwh = 0;  // 0: not given
  std::optional<double> target_soc;
  std::string ready_by = d_ready();  // "hh:mm"

  bool operator==(const VehicleConfig&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using V = VehicleConfig;
    return record("VehicleConfig", field("id", &V::id, required), field("name", &V::name, required),
                  field("source", &V::source, required), field("brand", &V::brand), field("vin", &V::vin),
                  field("account", &V::account), field("client_id", &V::client_id),
                  field("capacity_kwh", &V::capacity_kwh), field("target_soc", &V::target_soc),
                  field("ready_by", &V::ready_by));
  }
};

// The polling state of one car.
struct VehicleState {
  std::optional<Reading> last;  // newest reading, from the portal or by hand
  std::optional<std::string> error;  // message of the last failed poll
  std::optional<std::int64_t> error_at;
  std::optional<std::int64_t> checked_at;  // last poll attempt
  std::int64_t next_at = 0;                // due once the clock reaches it
  std::uint32_t fails = 0;                 // consecutive failed polls

  bool operator==(const VehicleState&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using S = VehicleState;
    return record("VehicleState", field("last", &S::last), field("error", &S::error),
                  field("error_at", &S::error_at), field("checked_at", &S::checked_at),
                  field("next_at", &S::next_at), field("fails", &S::fails));
  }
};

// The whole of "fahrzeuge.json".
struct FileData {
  std::vector<VehicleConfig> vehicles;
  // Car id → state. An entry may name no car; the later of two entries of one id counts.
  qlm_core::json::LastWinsMap<VehicleState> state;

  bool operator==(const FileData&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("FileData", field("vehicles", &FileData::vehicles), field("state", &FileData::state));
  }
};

}  // namespace qlm_box::vehicle
