/*
 * Sends the manager's datagrams from one process-wide Manager, which init_from_environment fills
 * and ready and feed_watchdog read. Until that has run, the socket is empty and both send nothing.
 * It writes the shared value without a lock and changes the environment, so it belongs before
 * other threads start.
 */
#include "core/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qlm_core/env.hpp"
#include "qlm_core/log.hpp"

namespace qlm_box::service {
namespace {

Manager& the_manager() {
  static Manager m;
  return m;
}

}  // namespace

bool Manager::send(std::string_view message) const {
  // One byte of sun_path stays free for the closing zero of a path.
  if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path)) return false;
  if (socket[0] != '/' && socket[0] != '@') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // The exact length matters for an abstract name, where trailing zeros would count as part of it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

void init_from_environment() {
  Manager m;
  m.socket = qlm_core::env_var("NOTIFY_SOCKET").value_or("");
  const auto usec = qlm_core::env_var("WATCHDOG_USEC");
  const auto pid = qlm_core::env_var("WATCHDOG_PID");
  if (usec && (!pid || *pid == std::to_string(::getpid()))) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(usec->c_str(), &end, 10);
    // "30000000" gives 30 s; "30s", an empty value or "0" leaves no watchdog.
    if (!usec->empty() && end && *end == '\0' && n > 0) m.watchdog = std::chrono::microseconds(n);
  }
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  the_manager() = std::move(m);
}

const Manager& manager() { return the_manager(); }

void ready() {
  if (!manager().socket.empty() && !manager().send("READY=1"))
    qlm_core::log::warn("qlm_box", "Bereitschaft nicht an den Dienstverwalter gemeldet (" + manager().socket + ")");
}

void feed_watchdog() {
  // A lost datagram is not repeated here; the next call sends again.
  if (manager().watchdog) (void)manager().send("WATCHDOG=1");
}

}  // namespace qlm_box::service
