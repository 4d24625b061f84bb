#pragma once
// SunSpec discovery over Modbus TCP: the "SunS" marker, the chain of model headers behind it,
// the device identity from the common model, and the full walk with decoded points. All reads
// are holding registers, issued one after the other.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_modbus/client.hpp"
#include "qlm_modbus/sunspec_models.hpp"

namespace qlm_modbus {

// Where the marker is looked for, in this order.
inline constexpr std::uint16_t kSunSpecBases[] = {40000, 0, 50000};
// The walks stop after this many model headers when no end marker comes.
inline constexpr int kMaxHeaders = 40;

// Model id -> address of the model's first data register, and (id | 0x8000) -> its length.
using ModelMap = std::unordered_map<std::uint16_t, std::uint16_t>;

// The base address holding "SunS". None when no base has it; a time-out or a broken
// connection ends the search at once.
boost::asio::awaitable<std::optional<std::uint16_t>> find_base(std::string host, std::uint16_t port,
                                                               std::uint8_t unit, Duration timeout);

// {"manufacturer", "model", "version", "serial"} from the common model at base + 4; none when
// the read fails.
boost::asio::awaitable<std::optional<nlohmann::json>> identify(std::string host, std::uint16_t port,
                                                               std::uint8_t unit, std::uint16_t base,
                                                               Duration timeout);

// The walk document {"base", "models", "unit"}: every model with "addr", "id", "len", "name"
// and, when its block was read whole and the decoder knows it, "points".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sunspec(std::string host, std::uint16_t port,
                                                                           std::uint8_t unit);

}  // namespace qlm_modbus

namespace qlm_devices {

// The model map of one unit, for the device poll and the control writes.
boost::asio::awaitable<std::expected<qlm_modbus::ModelMap, std::string>> sunspec_models(std::string host,
                                                                                        std::uint16_t port,
                                                                                        std::uint8_t unit);

}  // namespace qlm_devices
