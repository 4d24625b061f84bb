/*
 * Carries out the register transfers as coroutines on top of the Modbus client. read_register
 * fetches the words and hands them to decode; poll awaits it for one register after another and
 * files the outcome in the registry. write_checked lets check_write decide before anything is
 * sent, then picks the request by register kind.
 */
#include "qlm_mod_bridge/poll.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "qlm_core/log.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_mod_bridge/coding.hpp"
#include "qlm_modbus/client.hpp"

namespace qlm_mod_bridge {

namespace {
constexpr const char* kLog = "qlm_mod_bridge";
constexpr const char* kNoEcho = "Das Gerät hat den Schreibbefehl nicht wie erwartet bestätigt";
}  // namespace

boost::asio::awaitable<std::expected<double, std::string>> read_register(const BridgeDevice& device,
                                                                         const Register& reg) {
  // The count comes from the same function that decode checks against, so request and decoding
  // agree on the length.
  auto words = co_await qlm_modbus::read(device.host, device.port, device.unit, reg.kind, reg.address,
                                         word_count(reg.type), kRequestTimeout);
  if (!words) co_return std::unexpected(std::move(words.error()));
  co_return decode(*words, reg);
}

boost::asio::awaitable<void> poll(const std::vector<BridgeDevice>& devices, qlm_core::Registry& registry) {
  for (const auto& device : devices) {
    const std::string source =
        device.name + " @ " + device.host + " (Modbus, Unit-ID " + std::to_string(device.unit) + ")";
    for (const auto& reg : device.registers) {
      const std::string key = device.id + "." + reg.id;
      // References into `devices` are held across this suspension, so the list must not be
      // modified while poll runs.
      const auto value = co_await read_register(device, reg);
      if (!value) {
        registry.set_error(key, reg.name, reg.unit, source, value.error());
      } else {
        // decode can return infinity when the factor overflows the value; JSON has no number for
        // that, so null is stored as the value and no error is set.
        registry.set(key, reg.name, reg.unit, source,
                     std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr));
      }
    }
  }
}

boost::asio::awaitable<std::expected<void, std::string>> write_checked(const BridgeDevice& device,
                                                                       const Register& reg, double value) {
  auto words = check_write(device, reg, value);
  if (!words) co_return std::unexpected(std::move(words.error()));
  // Logged after the checks but before sending, so the line records an attempt, not a success.
  qlm_core::log::info(kLog, "Modbus schreiben: " + device.name + " " + reg.name + " (Adresse " +
                                std::to_string(reg.address) + ") = " + qlm_core::plain_number(value));
  if (reg.kind == qlm_modbus::Kind::coil) {
    // Address 300 (0x012C) switched on gives 05 01 2C FF 00, switched off 05 01 2C 00 00.
    const std::vector<std::uint8_t> request{0x05, static_cast<std::uint8_t>(reg.address >> 8),
                                            static_cast<std::uint8_t>(reg.address & 0xFF),
                                            static_cast<std::uint8_t>(words->at(0) != 0 ? 0xFF : 0x00), 0x00};
    auto reply = co_await qlm_modbus::exchange(device.host, device.port, device.unit, request, kRequestTimeout);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The length is tested first because std::equal reads four reply bytes, address and value,
    // without knowing where the reply ends.
    if (reply->size() < 5 || !std::equal(request.begin() + 1, request.end(), reply->begin() + 1))
      co_return std::unexpected(kNoEcho);
    co_return std::expected<void, std::string>{};
  }
  // Only holding registers get this far: coils returned above, and check_write refused the input
  // kinds.
  co_return co_await qlm_modbus::write_registers(device.host, device.port, device.unit, reg.address,
                                                 std::move(*words), kRequestTimeout);
}

}  // namespace qlm_mod_bridge
