#pragma once
// The KNXnet/IP tunnel's helpers on the local side.
#include "qlm_core/ipv4.hpp"

namespace qlm_knx::tunnel {

// The local IPv4 address the system would use towards `host`: a UDP socket bound to 0.0.0.0
// port 0 is connected to the host at port 3671, which only picks the route (no datagram is
// sent), and its own address is read. 0.0.0.0 when there is no route or no socket.
qlm_core::Ipv4 local_ip_for(qlm_core::Ipv4 host);

}  // namespace qlm_knx::tunnel
