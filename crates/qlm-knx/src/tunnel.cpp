/*
 * Finds the local IPv4 address the system would use towards a host, by letting the kernel choose
 * it for a UDP socket, and reads the NAT switch from the environment.
 */
#include "qlm_knx/tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "qlm_core/env.hpp"

namespace qlm_knx::tunnel {

qlm_core::Ipv4 local_ip_for(qlm_core::Ipv4 host) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  qlm_core::Ipv4 found{};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(host.value);
  peer.sin_port = htons(3671);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket sends no packet; it only fixes the peer and the local address that
  // getsockname then reports. If a step fails, found keeps its initial value.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    found.value = ntohl(local.sin_addr.s_addr);
  }
  ::close(fd);
  return found;
}

bool nat_mode() {
  const auto s = qlm_core::env_var("QLM_KNX_NAT");
  return s == "true" || s == "ja" || s == "1";
}

}  // namespace qlm_knx::tunnel
