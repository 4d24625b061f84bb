#pragma once
// The bridge at run time: one register read and decoded, the poll of every bridge register in
// the control loop's tick, and the checked write that a KNX telegram asks for. Every request
// waits at most 2.5 s and goes over the pooled connection of the device's host and port.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qlm_core/registry.hpp"
#include "qlm_mod_bridge/records.hpp"

namespace qlm_mod_bridge {

inline constexpr std::chrono::milliseconds kRequestTimeout{2500};

// One read of the register's words (1 or 2 by type), decoded: the engineering value or the
// client's text, or "Wert nicht lesbar".
boost::asio::awaitable<std::expected<double, std::string>> read_register(const BridgeDevice& device,
                                                                         const Register& reg);

// Reads every register of every device, one read at a time, and writes each value or error
// into the registry as "<device>.<register>". Failures go into the registry; it always returns.
// The caller keeps `devices` alive until it returns.
boost::asio::awaitable<void> poll(const std::vector<BridgeDevice>& devices, qlm_core::Registry& registry);

// check_write, then the write: a coil as one raw request with function 5 whose echo must match,
// a holding register with function 6 (one word) or 16 (two). No retry. The caller keeps the
// records alive until it returns.
boost::asio::awaitable<std::expected<void, std::string>> write_checked(const BridgeDevice& device,
                                                                       const Register& reg, double value);

}  // namespace qlm_mod_bridge
