#pragma once
// The KNXnet/IP tunnel's helpers on the local side.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qlm_core/ipv4.hpp"
#include "qlm_knx/knxip.hpp"

namespace qlm_knx::tunnel {

// The local IPv4 address the system would use towards `host`: a UDP socket bound to 0.0.0.0
// port 0 is connected to the host at port 3671, which only picks the route (no datagram is
// sent), and its own address is read. 0.0.0.0 when there is no route or no socket.
qlm_core::Ipv4 local_ip_for(qlm_core::Ipv4 host);

// NAT mode: QLM_KNX_NAT is exactly "true", "ja" or "1" (case and blanks count). The tunnel
// then writes 0.0.0.0 port 0 into its endpoints. Read anew on every call.
bool nat_mode();

// The KNXnet/IP interfaces that answer: a SEARCH_REQUEST to 224.0.23.12:3671 and a
// DESCRIPTION_REQUEST to port 3671 of every given address, the list taken twice (400 ms and the
// search again between the passes, 15 ms after every 64th request), from one socket whose
// address and port every request carries; answers collected until 2.5 s after the last request.
// At most one record per host, sorted by host text byte by byte. Never fails: no socket, an
// empty list. Runs on the caller's executor without blocking it.
boost::asio::awaitable<std::vector<knxip::DeviceInfo>> search(std::vector<qlm_core::Ipv4> addresses);

}  // namespace qlm_knx::tunnel
