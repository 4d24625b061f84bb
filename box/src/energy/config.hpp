#pragma once
// The `energy` section of "config.json": which configured devices are the inverter and the
// wallbox, the controller and plan settings, the battery's minimum state of charge, how the
// state of charge is shown, and an additional PV plant without a connection of its own.
#include <optional>
#include <string>
#include <string_view>

#include "qlm_core/json.hpp"
#include "qlm_mod_energy/params.hpp"
#include "qlm_mod_energy/plan_params.hpp"

namespace qlm_box::energy {

// An additional PV plant whose power is added to the inverter's PV.
struct ExtraPv {
  std::string name;
  std::string source;  // "knx", or the id of a registry datapoint carrying the power
  std::string ga;      // with source "knx": main/middle/sub
  std::string dpt;     // with source "knx": "14.056" (W) or "9.024" (kW)

  bool operator==(const ExtraPv&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ExtraPv", field("name", &ExtraPv::name), field("source", &ExtraPv::source, required),
                  field("ga", &ExtraPv::ga), field("dpt", &ExtraPv::dpt));
  }
};

// The name shown for the plant: `name` trimmed, or "Zusätzliche PV-Anlage" when nothing is left.
std::string extra_name(const ExtraPv& x);

// "real": the state of charge as the battery reports it; the other word is "usable".
std::string default_soc_view();

// Every key may be missing (an empty object is the default section); all seven are always
// written, a missing value as null.
struct EnergyConfig {
  std::optional<std::string> inverter;  // id of the configured inverter device
  std::optional<std::string> wallbox;   // id of the configured wallbox device
  qlm_mod_energy::Params params;
  qlm_mod_energy::plan::PlanParams plan;
  std::optional<double> soc_min_pct;  // the user's minimum state of charge in %
  std::string soc_view = default_soc_view();
  std::optional<ExtraPv> extra_pv;

  bool operator==(const EnergyConfig&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    using E = EnergyConfig;
    return record("EnergyConfig", field("inverter", &E::inverter), field("wallbox", &E::wallbox),
                  field("params", &E::params), field("plan", &E::plan), field("soc_min_pct", &E::soc_min_pct),
                  field("soc_view", &E::soc_view), field("extra_pv", &E::extra_pv));
  }
};

}  // namespace qlm_box::energy
