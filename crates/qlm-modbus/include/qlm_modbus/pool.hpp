#pragma once
// The process-wide pool of Modbus TCP connections: one link per host text and port, created on
// demand and kept until the process ends; only their connections are closed. A reaper task on
// the device thread closes connections that have been idle too long.
#include <chrono>
#include <cstddef>

namespace qlm_modbus {

// Every kReapInterval the reaper closes the connection of each link that is free at that moment
// and was last used more than kIdleLimit before (exactly kIdleLimit does not count).
inline constexpr std::chrono::seconds kReapInterval{10};
inline constexpr std::chrono::seconds kIdleLimit{30};

struct Pool;

// The pool; the first call creates it and starts the reaper.
Pool& pool();

// One pass of the reaper at the monotonic instant `now`: links whose exchange is running are
// skipped. Returns how many connections it closed.
std::size_t reap_once(std::chrono::steady_clock::time_point now);

}  // namespace qlm_modbus
