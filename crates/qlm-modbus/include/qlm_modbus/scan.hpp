#pragma once
// The search for Modbus TCP devices: which address and port pairs accept a TCP connection, and
// which of those speak SunSpec and who made them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_core/ipv4.hpp"
#include "qlm_modbus/client.hpp"

namespace qlm_modbus {

// The usual Modbus TCP ports, in the order they are tried.
inline constexpr std::uint16_t kScanPorts[] = {502, 1502, 6607};
// Unit ids asked for SunSpec, in this order.
inline constexpr std::uint8_t kSunSpecUnits[] = {1, 126, 3, 71, 2};

// Stage 1: connection attempts in flight at most, and the time-out of one attempt.
inline constexpr std::size_t kConnectsInFlight = 160;
inline constexpr Duration kConnectTimeout{600};
// Stage 2: open targets probed at once at most, and the time-out of each Modbus read.
inline constexpr std::size_t kProbesInFlight = 8;
inline constexpr Duration kProbeTimeout{1500};

enum class Reach {
  connected,  // the connection was made (and closed again at once)
  refused,    // the host answered with a refusal
  failed,     // anything else: no route, time-out, ...
};

// One TCP connection attempt to the address and port within `timeout`.
boost::asio::awaitable<Reach> try_connect(qlm_core::Ipv4 address, std::uint16_t port, Duration timeout);

// Every address with every port: the targets that accept a connection, each as a found-device
// record {"host", "port", "sunspec", "unit"} with, when SunSpec answered, "base" and the
// identity keys "manufacturer", "model", "serial", "version". Sorted by address, then port.
// Never fails: targets that cannot be reached are simply absent.
boost::asio::awaitable<std::vector<nlohmann::json>> scan(std::vector<qlm_core::Ipv4> addresses,
                                                         std::vector<std::uint16_t> ports);

}  // namespace qlm_modbus
