/*
 * Builds the KNXnet/IP frames to send and takes received ones apart, working only on byte buffers
 * with numbers in big-endian order. Each builder assembles a body and passes it to frame, which
 * adds the header; group_request instead yields a bare cEMI frame that tunnelling_request can
 * wrap. On the reading side parse_cemi finds the addresses and the TPDU of either a link-layer or
 * a bus monitor frame and leaves the TPDU to decode_tpdu. parse_dibs walks the description blocks
 * and collects them into one record.
 */
#include "qlm_knx/knxip.hpp"

#include <cstdio>

#include "text.hpp"

namespace qlm_knx::knxip {

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The caller makes sure that both octets, `at` and `at` + 1, exist.
std::uint16_t get16(View b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// Always 8 octets: length, protocol code 1 for UDP over IPv4, four address octets, two port
// octets.
void put_hpai(Bytes& out, Endpoint ep) {
  out.push_back(0x08);
  out.push_back(0x01);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ep.ip.value >> shift));
  put16(out, ep.port);
}

Bytes channel_request(std::uint16_t service, std::uint8_t channel, Endpoint ep) {
  Bytes body{channel, 0x00};
  put_hpai(body, ep);
  return frame(service, body);
}

std::string hex2(std::uint8_t v, bool upper) {
  char buf[3];
  std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", v);
  return buf;
}

std::string medium_text(std::uint8_t m) {
  switch (m) {
    case 0x02: return "TP";
    case 0x04: return "PL110";
    case 0x10: return "RF";
    case 0x20: return "IP";
    default: return "0x" + hex2(m, false);
  }
}

std::string ip_text(qlm_core::Ipv4 ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.value >> 24, (ip.value >> 16) & 0xFF, (ip.value >> 8) & 0xFF,
                ip.value & 0xFF);
  return buf;
}

// Fills the DEVICE_INFO fields from one block of at least 54 octets.
void read_device_info(View dib, DeviceInfo& info) {
  info.medium = medium_text(dib[2]);
  info.pa = pa_to_string(get16(dib, 4));
  // Cleared because the digits are appended: a second device block in the same description then
  // replaces the first.
  info.serial.clear();
  for (std::size_t i = 8; i < 14; ++i) info.serial += hex2(dib[i], true);
  info.mac.clear();
  for (std::size_t i = 18; i < 24; ++i) {
    if (i > 18) info.mac += ':';
    info.mac += hex2(dib[i], true);
  }
  std::string name;
  // The field has 30 octets and is zero-padded; a name that fills it has no terminator, hence both
  // limits.
  for (std::size_t i = 24; i < 54 && dib[i] != 0x00; ++i) text::append_latin1(name, dib[i]);
  info.name = std::string(text::trim(name));
}

}  // namespace

Bytes frame(std::uint16_t service, View body) {
  Bytes out{0x06, 0x10};
  out.reserve(6 + body.size());
  put16(out, service);
  // The total counts the 6 header octets too and has 16 bits, so a body may have at most 65529
  // octets.
  put16(out, static_cast<std::uint16_t>(body.size() + 6));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes search_request(Endpoint endpoint) {
  Bytes body;
  put_hpai(body, endpoint);
  return frame(kSearchRequest, body);
}

Bytes connect_request(Endpoint endpoint, std::uint8_t layer) {
  Bytes body;
  put_hpai(body, endpoint);
  // The same endpoint twice: first for control frames, then for tunnelled data, so both arrive at
  // one socket.
  put_hpai(body, endpoint);
  // Connection request information: its length 4, type 4 for a tunnel, the layer and a reserved
  // octet.
  body.insert(body.end(), {0x04, 0x04, layer, 0x00});
  return frame(kConnectRequest, body);
}

Bytes connectionstate_request(std::uint8_t channel, Endpoint endpoint) {
  return channel_request(kConnectionstateRequest, channel, endpoint);
}

Bytes disconnect_request(std::uint8_t channel, Endpoint endpoint) {
  return channel_request(kDisconnectRequest, channel, endpoint);
}

Bytes tunnelling_request(std::uint8_t channel, std::uint8_t seq, View cemi) {
  // Connection header: its length 4, channel, sequence number, reserved octet.
  Bytes body{0x04, channel, seq, 0x00};
  body.insert(body.end(), cemi.begin(), cemi.end());
  return frame(kTunnellingRequest, body);
}

Bytes group_request(std::uint16_t ga, const GroupValue& value) {
  const std::size_t n = value.kind == GroupValue::Kind::Bytes ? value.bytes.size() : 0;
  // L_Data.req without additional information. In E0 the top bit marks a group address and the
  // next three bits give 6 hops; the source address stays 0.
  Bytes out{0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00};
  out.reserve(11 + n);
  put16(out, ga);
  // Counts the APCI octet and the data but not the 00 octet pushed next: a value of two octets
  // gives 3. One octet holds the count, so n may be at most 254.
  out.push_back(static_cast<std::uint8_t>(1 + n));
  out.push_back(0x00);
  switch (value.kind) {
    case GroupValue::Kind::Read: out.push_back(0x00); break;
    // The value shares its octet with the write code 80, so it is cut to six bits to leave the
    // code intact.
    case GroupValue::Kind::Short: out.push_back(static_cast<std::uint8_t>(0x80 | (value.short_value & 0x3F))); break;
    case GroupValue::Kind::Bytes:
      out.push_back(0x80);
      out.insert(out.end(), value.bytes.begin(), value.bytes.end());
      break;
  }
  return out;
}

std::optional<ConnectResponse> parse_connect_response(View body) {
  if (body.size() < 2) return std::nullopt;
  ConnectResponse r{body[0], body[1], std::nullopt};
  // After channel and status come 8 octets of HPAI, so the response data starts at octet 10:
  // length, type at 11, address at 12 and 13.
  if (r.status == 0 && body.size() >= 14 && body[11] == 0x04) r.tunnel_pa = get16(body, 12);
  return r;
}

Tpdu decode_tpdu(View tpdu) {
  Tpdu r;
  if (tpdu.size() < 2) return r;
  // The APCI has ten bits, two of them in the first octet; its upper four give the kind. 00 81 is
  // 0x081: a write with short value 1.
  const unsigned apci = (tpdu[0] & 0x03u) << 8 | tpdu[1];
  Apci a;
  switch (apci & 0x3C0) {
    case 0x000: a.kind = Apci::Kind::Read; break;
    case 0x040: a.kind = Apci::Kind::Response; break;
    case 0x080: a.kind = Apci::Kind::Write; break;
    default:
      a.kind = Apci::Kind::Other;
      a.number = static_cast<std::uint8_t>(apci >> 6);
  }
  r.apci = a;
  // With exactly two octets the value sits in the low six bits of the second. In a longer TPDU
  // those bits are ignored and the value is the octets that follow.
  if (tpdu.size() == 2) {
    if (a.kind == Apci::Kind::Response || a.kind == Apci::Kind::Write) r.short_value = tpdu[1] & 0x3F;
  } else {
    r.data.assign(tpdu.begin() + 2, tpdu.end());
  }
  return r;
}

std::optional<Cemi> parse_cemi(View cemi) {
  if (cemi.size() < 2) return std::nullopt;
  const std::size_t n = cemi[1];
  if (cemi.size() < n + 2) return std::nullopt;
  // Skips the additional information, whose length is octet 1: with 2E 02 AA BB the control fields
  // start at octet 4.
  View s = cemi.subspan(n + 2);
  const std::size_t c = s.size();
  Telegram t;
  const std::uint8_t code = cemi[0];
  View tpdu;
  if (code == 0x29 || code == 0x2E) {
    if (c < 7) return std::nullopt;
    // s[6] leaves out the first TPDU octet, so the TPDU ends at s[6] + 8: length 3 gives the four
    // octets 7 to 10. The minimum tolerates a frame cut short, and octets past the end are
    // ignored.
    const std::size_t cut = std::min<std::size_t>(c, std::size_t{s[6]} + 8);
    tpdu = s.subspan(7, cut - 7);
    t.src = get16(s, 2);
    t.dst = get16(s, 4);
    t.group = (s[1] & 0x80) != 0;
    t.hops = static_cast<std::uint8_t>((s[1] >> 4) & 0x07);
    t.repeated = (s[0] & 0x20) == 0;
    t.msg = code == 0x29 ? Msg::Ind : Msg::Con;
  } else if (code == 0x2B) {
    if (c == 1) {
      switch (s[0]) {
        case 0xCC: return Cemi{BusAck::Ack};
        case 0x0C: return Cemi{BusAck::Nak};
        case 0xC0: return Cemi{BusAck::Busy};
        default: return Cemi{BusAck::Other};
      }
    }
    // Below 8 octets there is no room for the 6 leading octets, one TPDU octet and the checksum. A
    // clear top bit is not a standard frame and is refused.
    if (c < 8 || (s[0] & 0x80) == 0) return std::nullopt;
    t.src = get16(s, 1);
    t.dst = get16(s, 3);
    // On the bus one octet holds the group bit, the hops and a 4-bit length, so the addresses sit
    // one octet earlier than in the branch above.
    t.group = (s[5] & 0x80) != 0;
    t.hops = static_cast<std::uint8_t>((s[5] >> 4) & 0x07);
    const std::size_t l = s[5] & 0x0F;
    // The last octet is the checksum and must stay out of the TPDU, hence c - 1. With c = 11 and
    // length 3 the end is 10, leaving four octets.
    const std::size_t end = std::min(c - 1, l + 7);
    tpdu = s.subspan(6, end - 6);
    t.repeated = (s[0] & 0x20) == 0;
    t.msg = Msg::Busmon;
  } else {
    return std::nullopt;
  }
  // A TPDU of fewer than two octets still yields a telegram, only without apci, value and data.
  Tpdu d = decode_tpdu(tpdu);
  t.apci = d.apci;
  t.short_value = d.short_value;
  t.data = std::move(d.data);
  t.raw.assign(cemi.begin(), cemi.end());
  return Cemi{std::move(t)};
}

std::optional<DeviceInfo> parse_dibs(View dibs, Endpoint endpoint) {
  if (dibs.size() < 2) return std::nullopt;
  DeviceInfo info;
  info.host = ip_text(endpoint.ip);
  info.port = endpoint.port;
  bool found = false;
  std::size_t pos = 0;
  while (dibs.size() - pos >= 2) {
    const std::size_t d = dibs[pos];
    // A length below 2 cannot cover its own two octets, and 0 would loop forever. A bad block ends
    // the walk but keeps what was read; as d never exceeds the rest, the subtraction in the loop
    // condition cannot wrap.
    if (d < 2 || d > dibs.size() - pos) break;
    const View dib = dibs.subspan(pos, d);
    if (dib[1] == 0x02) {
      // Pairs of family and version; a single octet left over is ignored. If the tunnelling family
      // appears twice, with versions 1 and 2, the later one stays.
      for (std::size_t i = 0; i < (d - 2) / 2; ++i) {
        const std::uint8_t family = dib[2 + 2 * i];
        const std::uint8_t version = dib[3 + 2 * i];
        if (family == 0x04) {
          info.tunnelling = true;
          info.tunnelling_version = version;
        } else if (family == 0x05) {
          info.routing = true;
        }
      }
    } else if (dib[1] == 0x01 && d >= 54) {
      read_device_info(dib, info);
      found = true;
    }
    pos += d;
  }
  // Service families alone do not make a record: without a device block, name and addresses would
  // be empty.
  if (!found) return std::nullopt;
  return info;
}

std::string pa_to_string(std::uint16_t pa) {
  // 4, 4 and 8 bits: 0x1101 is 1.1.1.
  return std::to_string(pa >> 12) + "." + std::to_string((pa >> 8) & 0x0F) + "." + std::to_string(pa & 0xFF);
}

std::string ga_to_string(std::uint16_t ga) {
  // 5, 3 and 8 bits: 0x0A03 is 1/2/3.
  return std::to_string(ga >> 11) + "/" + std::to_string((ga >> 8) & 0x07) + "/" + std::to_string(ga & 0xFF);
}

std::optional<std::uint16_t> parse_ga(std::string_view input) {
  std::string_view rest = text::trim(input);
  std::uint16_t parts[3];
  std::size_t count = 0;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const auto v = text::parse_u16(rest.substr(0, slash));
    // The count is tested before the store, so a fourth part is refused instead of being written
    // past the array.
    if (!v || count == 3) return std::nullopt;
    parts[count++] = *v;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The limits are the widths of the bit fields, so the parts cannot overlap when combined;
  // 31/7/255 gives 0xFFFF.
  if (count != 3 || parts[0] > 31 || parts[1] > 7 || parts[2] > 255) return std::nullopt;
  return static_cast<std::uint16_t>(parts[0] << 11 | parts[1] << 8 | parts[2]);
}

// Returns string literals: the pointer stays valid and is not to be freed.
const char* status_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "OK";
    case 0x21: return "Verbindungskanal unbekannt";
    case 0x22: return "Verbindungstyp nicht unterstützt";
    case 0x23: return "Verbindungsoption nicht unterstützt";
    case 0x24: return "Keine freien Tunnel mehr (alle belegt)";
    case 0x25: return "Keine weitere eindeutige Verbindung möglich";
    case 0x26: return "Datenverbindung gestört";
    case 0x27: return "KNX-Verbindung gestört";
    case 0x29: return "Tunnel-Schicht nicht unterstützt";
    default: return "Unbekannter Fehler";
  }
}

}  // namespace qlm_knx::knxip
