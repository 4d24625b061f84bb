#pragma once
// User-defined Modbus TCP devices of the bridge: the device, its registers and how their words
// are read. Kept in the `bridge` list of "config.json"; every key is always written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qlm_core/json.hpp"
#include "qlm_modbus/kind.hpp"

namespace qlm_mod_bridge {

// How the words of a register are read; also fixes how many registers (or bits) are read.
enum class ValueType { bool_, u16, i16, u32, i32, f32 };
constexpr auto json_enum(std::type_identity<ValueType>) {
  return qlm_core::json::words<ValueType>({{ValueType::bool_, "bool"},
                                           {ValueType::u16, "u16"},
                                           {ValueType::i16, "i16"},
                                           {ValueType::u32, "u32"},
                                           {ValueType::i32, "i32"},
                                           {ValueType::f32, "f32"}});
}

// Order of the two words of a 32-bit value; inside a word the high byte comes first.
enum class WordOrder { high_first, low_first };
constexpr auto json_enum(std::type_identity<WordOrder>) {
  return qlm_core::json::words<WordOrder>({{WordOrder::high_first, "high_first"}, {WordOrder::low_first, "low_first"}});
}

struct Register {
  std::string id;    // second half of the datapoint key "<device>.<register>"
  std::string name;
  std::uint16_t address = 0;  // 0-based protocol address
  qlm_modbus::Kind kind = qlm_modbus::Kind::holding;
  ValueType type = ValueType::u16;
  WordOrder word_order = WordOrder::high_first;
  double factor = 1;  // engineering value = raw value x factor
  std::string unit;
  bool writable = false;     // KNX may write it
  std::optional<double> min;  // bounds of writes, engineering values
  std::optional<double> max;

  bool operator==(const Register&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Register", field("id", &Register::id, required), field("name", &Register::name, required),
                  field("address", &Register::address, required), field("kind", &Register::kind, required),
                  field("type", &Register::type, required), field("word_order", &Register::word_order),
                  field("factor", &Register::factor), field("unit", &Register::unit),
                  field("writable", &Register::writable), field("min", &Register::min), field("max", &Register::max));
  }
};

struct BridgeDevice {
  std::string id;
  std::string name;
  std::string host;  // handed to the Modbus client unchanged
  std::uint16_t port = 502;
  std::uint8_t unit = 1;
  bool allow_write = false;
  std::vector<Register> registers;  // in polling order

  bool operator==(const BridgeDevice&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("BridgeDevice", field("id", &BridgeDevice::id, required),
                  field("name", &BridgeDevice::name, required), field("host", &BridgeDevice::host, required),
                  field("port", &BridgeDevice::port), field("unit", &BridgeDevice::unit),
                  field("allow_write", &BridgeDevice::allow_write), field("registers", &BridgeDevice::registers));
  }
};

}  // namespace qlm_mod_bridge
