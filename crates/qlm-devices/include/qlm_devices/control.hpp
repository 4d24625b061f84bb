#pragma once
// Control writes: a set-point chosen by the energy runtime turned into Modbus register writes.
// A control of a template (for example a wallbox power limit) is written to its register; a
// battery command goes to the inverter through the SunSpec storage model. The callers decide
// whether and when to write (release for control, limits, preconditions, repeats); this layer
// only encodes and writes, and reports every failure as a German message.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_devices/device_config.hpp"
#include "qlm_devices/template.hpp"
#include "qlm_modbus/sunspec.hpp"

namespace qlm_devices {

// Every request of the control writes waits this long for its reply.
inline constexpr std::chrono::milliseconds kControlTimeout{2500};

// The battery command of the planner.
struct StorageCmd {
  enum class Kind {
    auto_,   // "auto": normal operation, no limits
    hold,    // keep the stored energy, no discharging
    charge,  // charge with `w`
  };
  Kind kind = Kind::auto_;
  double w = 0;  // charge power in W; only for charge

  static StorageCmd automatic() { return {}; }
  static StorageCmd holding() { return {Kind::hold, 0}; }
  static StorageCmd charging(double w) { return {Kind::charge, w}; }

  bool operator==(const StorageCmd&) const = default;
};

std::string_view storage_kind_word(StorageCmd::Kind k);

// JSON form {"kind": "auto"}, {"kind": "hold"}, {"kind": "charge", "w": 2500.0}.
std::expected<StorageCmd, std::string> json_custom_read(std::type_identity<StorageCmd>, const nlohmann::json& j);
nlohmann::json json_custom_write(const StorageCmd& cmd);

// The process-wide SunSpec model maps of the battery writes, per (host, Modbus port, unit id).
// The lock is held only to look up, store or remove, never across a request.
class ModelCache {
 public:
  using Key = std::tuple<std::string, std::uint16_t, std::uint8_t>;

  std::optional<std::uint16_t> address(const Key& key, std::uint16_t model) const;
  void store(const Key& key, qlm_modbus::ModelMap map);
  void remove(const Key& key);
  bool contains(const Key& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, qlm_modbus::ModelMap> maps_;
};

extern ModelCache MODEL_CACHE;

// The Modbus port of the template's connection `name` for this device: the device's own port
// when it sets one, else the connection's. None for a missing connection or an http one.
std::optional<std::uint16_t> modbus_port(const DeviceConfig& device, const Template& tmpl, std::string_view name);

// Writes one control value (in the control's unit) to its register; one register goes out with
// function 6, two with function 16. Nothing is written when the value does not fit.
boost::asio::awaitable<std::expected<void, std::string>> write_control(DeviceConfig device, const Template& tmpl,
                                                                       const ControlDef& control, double value);

// The address of the first data register of SunSpec model `model` under the unit, from
// MODEL_CACHE or found by a discovery that is then kept.
boost::asio::awaitable<std::expected<std::uint16_t, std::string>> model_addr(std::string host, std::uint16_t port,
                                                                            std::uint8_t unit, std::uint16_t model);

// Writes one battery command through the template's storage section: the rates, then the mode.
// A template without one gives "<name> hat keine Speichersteuerung".
boost::asio::awaitable<std::expected<void, std::string>> write_storage(DeviceConfig device, const Template& tmpl,
                                                                       StorageCmd command);

}  // namespace qlm_devices
