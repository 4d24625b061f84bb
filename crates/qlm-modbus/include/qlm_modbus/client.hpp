#pragma once
// Modbus TCP client: one pooled connection per host and port, requests to one host and port
// strictly one at a time. Every error is a German text for the caller to pass on unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qlm_modbus/kind.hpp"

namespace qlm_modbus {

using Duration = std::chrono::milliseconds;

boost::asio::awaitable<std::expected<std::vector<std::uint16_t>, std::string>> read(
    std::string host, std::uint16_t port, std::uint8_t unit, Kind kind, std::uint16_t start, std::uint16_t count,
    Duration timeout);

boost::asio::awaitable<std::expected<void, std::string>> write_registers(std::string host, std::uint16_t port,
                                                                         std::uint8_t unit, std::uint16_t start,
                                                                         std::vector<std::uint16_t> values,
                                                                         Duration timeout);

// One raw request PDU (function code first); the reply PDU with the same function code.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> exchange(
    std::string host, std::uint16_t port, std::uint8_t unit, std::vector<std::uint8_t> pdu, Duration timeout);

std::string exception_text(std::uint8_t code);

// Whether an error of read, write_registers or exchange says that the device did not answer
// at all (address not found, no connection, a broken connection, a time-out), rather than
// refusing the request with an answer of its own.
bool is_silence(std::string_view error);

}  // namespace qlm_modbus
