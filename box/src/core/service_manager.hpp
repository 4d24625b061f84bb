#pragma once
// Telling the service manager (systemd, Type=notify) that the box is ready and still alive: the
// datagrams of its notify socket, "READY=1" and "WATCHDOG=1". Outside such a service (no
// NOTIFY_SOCKET) nothing is sent and nothing changes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qlm_box::service {

// The notify socket and the watchdog the manager keeps for this process, as its environment
// names them (NOTIFY_SOCKET: a path, or "@name" in the abstract namespace; WATCHDOG_USEC, with
// WATCHDOG_PID when set naming this process).
struct Manager {
  std::string socket;                                 // "" where no manager listens
  std::optional<std::chrono::microseconds> watchdog;  // its interval, where it keeps one
  // Sends one datagram; false where there is no socket or it fails.
  bool send(std::string_view message) const;
};

// Read from the environment once, at the start; the variables are then removed, so programs the
// box starts do not speak for it.
void init_from_environment();
const Manager& manager();

// "READY=1": the box serves.
void ready();
// "WATCHDOG=1", where the manager keeps a watchdog: the control loop says so after each tick.
void feed_watchdog();

}  // namespace qlm_box::service
