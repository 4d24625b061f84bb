#pragma once
// The KNXnet/IP tunnel's helpers on the local side.
#include "qlm_core/ipv4.hpp"

namespace qlm_knx::tunnel {

// The local IPv4 address the system would use towards `host`: a UDP socket bound to 0.0.0.0
// port 0 is connected to the host at port 3671, which only picks the route (no datagram is
// sent), and its own address is read. 0.0.0.0 when there is no route or no socket.
qlm_core::Ipv4 local_ip_for(qlm_core::Ipv4 host);

// NAT mode: QLM_KNX_NAT is exactly "true", "ja" or "1" (case and blanks count). The tunnel
// then writes 0.0.0.0 port 0 into its endpoints. Read anew on every call.
bool nat_mode();

}  // namespace qlm_knx::tunnel
