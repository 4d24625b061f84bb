#pragma once
// Inbound mappings of the Modbus bridge: a KNX group telegram turned into a register write.
// Kept in the `inbound` list of "config.json"; every key is always written.
#include <string>

#include "qlm_core/json.hpp"

namespace qlm_box::bridge {

struct Inbound {
  std::string id;
  std::string ga;           // main/middle/sub, compared byte for byte with the received address
  std::string dpt;          // KNX datapoint type of the telegrams
  std::string device;       // id of the bridge device
  std::string register_id;  // JSON key "register": id of the register in that device
  double factor = 1;        // decoded KNX value x factor = engineering value written

  bool operator==(const Inbound&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Inbound", field("id", &Inbound::id, required), field("ga", &Inbound::ga, required),
                  field("dpt", &Inbound::dpt, required), field("device", &Inbound::device, required),
                  field("register", &Inbound::register_id, required), field("factor", &Inbound::factor));
  }
};

}  // namespace qlm_box::bridge
