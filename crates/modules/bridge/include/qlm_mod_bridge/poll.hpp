#pragma once
// The bridge's share of the control loop's tick: every register of every bridge device into
// the registry.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qlm_core/registry.hpp"
#include "qlm_mod_bridge/records.hpp"

namespace qlm_mod_bridge {

// Reads every register of every device, one read at a time, and writes each value or error
// into the registry as "<device>.<register>". Failures go into the registry; it always returns.
// The caller keeps `devices` alive until it returns.
boost::asio::awaitable<void> poll(const std::vector<BridgeDevice>& devices, qlm_core::Registry& registry);

}  // namespace qlm_mod_bridge
