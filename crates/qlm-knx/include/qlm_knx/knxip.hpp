#pragma once
// The byte layer of KNXnet/IP: frames the box sends, replies and tunnelled cEMI frames it reads,
// address texts, interface descriptions and status texts. Pure code: no sockets, clocks or locks.
// Readers return none for anything they cannot make sense of and never read past their input.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qlm_core/ipv4.hpp"

namespace qlm_knx::knxip {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Service types.
inline constexpr std::uint16_t kSearchRequest = 0x0201;
inline constexpr std::uint16_t kSearchResponse = 0x0202;
inline constexpr std::uint16_t kDescriptionRequest = 0x0203;
inline constexpr std::uint16_t kDescriptionResponse = 0x0204;
inline constexpr std::uint16_t kConnectRequest = 0x0205;
inline constexpr std::uint16_t kConnectResponse = 0x0206;
inline constexpr std::uint16_t kConnectionstateRequest = 0x0207;
inline constexpr std::uint16_t kConnectionstateResponse = 0x0208;
inline constexpr std::uint16_t kDisconnectRequest = 0x0209;
inline constexpr std::uint16_t kDisconnectResponse = 0x020A;
inline constexpr std::uint16_t kTunnellingRequest = 0x0420;
inline constexpr std::uint16_t kTunnellingAck = 0x0421;

// KNX layer of a tunnel connection: the data link layer.
inline constexpr std::uint8_t kTunnelLinkLayer = 0x02;

// An IPv4 address and UDP port as written into an HPAI.
struct Endpoint {
  qlm_core::Ipv4 ip;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The value of a group telegram to send.
struct GroupValue {
  enum class Kind : std::uint8_t { Read, Short, Bytes };
  Kind kind = Kind::Read;
  std::uint8_t short_value = 0;  // Short: only the low six bits are used
  knxip::Bytes bytes;            // Bytes: the octets after the APCI octet

  static GroupValue read() { return {}; }
  static GroupValue of_short(std::uint8_t v) { return {Kind::Short, v, {}}; }
  static GroupValue of_bytes(knxip::Bytes b) { return {Kind::Bytes, 0, std::move(b)}; }
  bool operator==(const GroupValue&) const = default;
};

// The kind of a received group telegram; `number` is APCI >> 6 for Other (3 to 15).
struct Apci {
  enum class Kind : std::uint8_t { Read, Response, Write, Other };
  Kind kind = Kind::Read;
  std::uint8_t number = 0;
  bool operator==(const Apci&) const = default;
};

enum class Msg : std::uint8_t { Ind, Busmon, Con };

// One received cEMI data frame.
struct Telegram {
  std::uint16_t src = 0;
  std::uint16_t dst = 0;                     // a group address when `group`
  bool group = false;
  std::optional<Apci> apci;                  // none when the TPDU has fewer than 2 octets
  std::optional<std::uint8_t> short_value;   // 6 bits; only for a 2-octet Response or Write
  Bytes data;                                // the octets after the two APCI octets
  Bytes raw;                                 // the whole cEMI frame as received
  bool repeated = false;                     // the repeat bit of control field 1 is 0
  Msg msg = Msg::Ind;
  std::uint8_t hops = 0;
  bool operator==(const Telegram&) const = default;
};

// A bare TP1 acknowledgement frame seen by a bus monitor.
enum class BusAck : std::uint8_t { Ack, Nak, Busy, Other };

// What a cEMI frame holds: a telegram or a bus acknowledgement.
using Cemi = std::variant<Telegram, BusAck>;

// The TPDU of a data frame.
struct Tpdu {
  std::optional<Apci> apci;
  std::optional<std::uint8_t> short_value;
  Bytes data;
  bool operator==(const Tpdu&) const = default;
};

struct ConnectResponse {
  std::uint8_t channel = 0;
  std::uint8_t status = 0;
  std::optional<std::uint16_t> tunnel_pa;  // only for status 0 with a tunnel CRD
  bool operator==(const ConnectResponse&) const = default;
};

// One KNXnet/IP interface as its description blocks tell it.
struct DeviceInfo {
  std::string host;  // dotted decimal, as given by the caller
  std::uint16_t port = 0;
  std::string name;
  std::string pa;
  std::string serial;
  std::string mac;
  std::string medium;
  bool tunnelling = false;
  bool routing = false;
  std::uint8_t tunnelling_version = 0;
  bool operator==(const DeviceInfo&) const = default;
};

// ---------------------------------------------------------------- builders

// Header (06 10, service, total length) and body.
Bytes frame(std::uint16_t service, View body);
Bytes search_request(Endpoint endpoint);
Bytes connect_request(Endpoint endpoint, std::uint8_t layer);
Bytes connectionstate_request(std::uint8_t channel, Endpoint endpoint);
Bytes disconnect_request(std::uint8_t channel, Endpoint endpoint);
Bytes tunnelling_request(std::uint8_t channel, std::uint8_t seq, View cemi);
// The cEMI L_Data.req of a group telegram (not a KNXnet/IP frame).
Bytes group_request(std::uint16_t ga, const GroupValue& value);

// ---------------------------------------------------------------- readers

// The body after the 6-octet header.
std::optional<ConnectResponse> parse_connect_response(View body);
std::optional<Cemi> parse_cemi(View cemi);
Tpdu decode_tpdu(View tpdu);
// The bytes from the first DIB on; `endpoint` gives host and port.
std::optional<DeviceInfo> parse_dibs(View dibs, Endpoint endpoint);

// ---------------------------------------------------------------- texts

// Individual address as area.line.device.
std::string pa_to_string(std::uint16_t pa);
// Group address as main/middle/sub: the one form the box writes.
std::string ga_to_string(std::uint16_t ga);
// A three-level group address text, trimmed; none for anything else.
std::optional<std::uint16_t> parse_ga(std::string_view text);
// German text of a KNXnet/IP status code.
const char* status_text(std::uint8_t code);

}  // namespace qlm_knx::knxip
