#pragma once
// The bridge's operations behind its routes: devices, registers and inbound mappings added and
// removed, writes allowed or forbidden, a register read once for a test, and the bridge state.
// Every change is checked, made under the configuration lock and saved before the lock goes;
// failures are German texts for a 400 reply.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "qlm_core/json.hpp"
#include "qlm_mod_bridge/records.hpp"

namespace qlm_box::bridge {

// Body of POST /api/bridge/devices.
struct NewDevice {
  std::string name;
  std::string host;
  std::optional<std::uint16_t> port;  // missing or null: 502
  std::optional<std::uint8_t> unit;   // missing or null: 1

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("NewDevice", field("name", &NewDevice::name, required), field("host", &NewDevice::host, required),
                  field("port", &NewDevice::port), field("unit", &NewDevice::unit));
  }
};

// The register keys of POST /api/bridge/devices/{id}/registers and of the test read.
struct RegisterSpec {
  std::string name;
  std::uint16_t address = 0;
  qlm_modbus::Kind kind = qlm_modbus::Kind::holding;
  qlm_mod_bridge::ValueType type = qlm_mod_bridge::ValueType::u16;
  qlm_mod_bridge::WordOrder word_order = qlm_mod_bridge::WordOrder::high_first;
  std::optional<double> factor;  // missing or null: 1
  std::string unit;
  bool writable = false;
  std::optional<double> min;
  std::optional<double> max;

  // The register with this id, or why not: a blank name, a factor of 0, a coil or input that
  // is not "bool". Input registers and discrete inputs are never writable.
  std::expected<qlm_mod_bridge::Register, std::string> into_register(std::string id) const;
};

// Body of POST /api/bridge/test_read: the device and the register keys on one level.
struct TestRead : RegisterSpec {
  std::string device;
};

// The register keys, for RegisterSpec and for TestRead, which carries them on its own level.
template <class T, class... Extra>
constexpr auto register_spec_record(const char* name, Extra... extra) {
  using namespace qlm_core::json;
  using S = RegisterSpec;
  return record(name, extra..., field("name", static_cast<std::string T::*>(&S::name), required),
                field("address", static_cast<std::uint16_t T::*>(&S::address), required),
                field("kind", static_cast<qlm_modbus::Kind T::*>(&S::kind), required),
                field("type", static_cast<qlm_mod_bridge::ValueType T::*>(&S::type), required),
                field("word_order", static_cast<qlm_mod_bridge::WordOrder T::*>(&S::word_order)),
                field("factor", static_cast<std::optional<double> T::*>(&S::factor)),
                field("unit", static_cast<std::string T::*>(&S::unit)),
                field("writable", static_cast<bool T::*>(&S::writable)),
                field("min", static_cast<std::optional<double> T::*>(&S::min)),
                field("max", static_cast<std::optional<double> T::*>(&S::max)));
}
constexpr auto json_record(std::type_identity<RegisterSpec>) { return register_spec_record<RegisterSpec>("RegisterSpec"); }
constexpr auto json_record(std::type_identity<TestRead>) {
  return register_spec_record<TestRead>("TestRead", qlm_core::json::field("device", &TestRead::device,
                                                                          qlm_core::json::required));
}

// Body of POST /api/bridge/inbound.
struct NewInbound {
  std::string ga;
  std::optional<std::string> dpt;  // missing or null: from the group-address list
  std::string device;
  std::string register_id;         // JSON key "register"
  std::optional<double> factor;    // missing or null: 1

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("NewInbound", field("ga", &NewInbound::ga, required), field("dpt", &NewInbound::dpt),
                  field("device", &NewInbound::device, required),
                  field("register", &NewInbound::register_id, required), field("factor", &NewInbound::factor));
  }
};

// An id from a name: trimmed, lower case, ß ä ö ü spelled out, ASCII letters and digits kept,
// one "_" for every other run; "geraet" when nothing is left.
std::string slug(std::string_view name);

// {"devices": [...], "inbound": [...], "log": [...]}.
nlohmann::ordered_json state(App& app);

std::expected<std::string, std::string> add_device(App& app, const NewDevice& req);
std::expected<void, std::string> remove_device(App& app, const std::string& id);
std::expected<void, std::string> set_allow_write(App& app, const std::string& id, bool allow);
std::expected<std::string, std::string> add_register(App& app, const std::string& device, const RegisterSpec& spec);
std::expected<void, std::string> remove_register(App& app, const std::string& device, const std::string& reg);
// The register read once from the device; nothing is stored. Waits up to 2.5 s for the device.
boost::asio::awaitable<std::expected<double, std::string>> test_read(App& app, TestRead req);
std::expected<std::string, std::string> add_inbound(App& app, const NewInbound& req);
std::expected<void, std::string> remove_inbound(App& app, const std::string& id);

}  // namespace qlm_box::bridge
