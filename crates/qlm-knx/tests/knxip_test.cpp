/*
 * Checks the KNXnet/IP layer without a network: address texts, built frames, parsed responses,
 * cEMI telegrams, device descriptions, status texts and the JSON of a device. Most tests walk a
 * table that pairs an input with the complete expected result, so a change in any field shows up.
 * Octets are written as hex text and converted by the helpers, and an empty optional means that
 * the parser must refuse the input. Two small builders assemble description blocks for the tests
 * of the block walk.
 */
#include "qlm_knx/knxip.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "qlm_knx/device_json.hpp"

namespace {

using namespace qlm_knx::knxip;
using qlm_knx::test::hex;
using qlm_knx::test::hex_text;

// A group address has 5, 3 and 8 bits, so 31/7/255 is the highest, 0xFFFF, and each part is
// checked against its own limit. White space, including the no-break and ideographic spaces, is
// dropped at the ends but refused inside. Each part may carry one plus sign.
TEST(Knxip, GroupAddressTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> ga;
  };
  const Case cases[] = {
      {" 1/2/3\t", 0x0A03}, {"31/7/255", 0xFFFF}, {"+1/+2/+3", 0x0A03}, {"\u00A01/2/3\u3000", 0x0A03},
      {"32/0/0", {}},       {"0/8/0", {}},        {"0/0/256", {}},      {"1/2", {}},
      {"1/2/3/", {}},       {"1/ 2/3", {}},       {"1/-2/3", {}},       {"", {}},
      {"1/2/3/4", {}},      {"1//3", {}},         {"++1/2/3", {}},      {"1/2/70000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ga(c.text), c.ga) << c.text;
}

TEST(Knxip, EveryGroupAddressReadsBackFromItsText) {
  // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 0xFFFF and the
  // loop would never end.
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto ga = static_cast<std::uint16_t>(v);
    ASSERT_EQ(parse_ga(ga_to_string(ga)), ga) << ga_to_string(ga);
  }
  EXPECT_EQ(ga_to_string(0x0A03), "1/2/3");
}

// An individual address has 4 bits of area, 4 of line and 8 of device, so 0x1101 reads as 1, 1 and
// 1.
TEST(Knxip, IndividualAddressTexts) {
  EXPECT_EQ(pa_to_string(0x1101), "1.1.1");
  EXPECT_EQ(pa_to_string(0xFFFF), "15.15.255");
  EXPECT_EQ(pa_to_string(0x0002), "0.0.2");
}

TEST(Knxip, BuiltFrames) {
  // The port 50000 is C3 50 in hex, and the address is C0 A8 01 0A; together they recur in the
  // expected frames below.
  const Endpoint ep{qlm_core::Ipv4::of(192, 168, 1, 10), 50000};
  const auto cemi = group_request(0x0A03, GroupValue::of_short(1));
  struct Case {
    const char* what;
    Bytes built;
    const char* octets;
  };
  // A short value shares its octet with the write code: 0x80 | 1 = 81. Only six bits fit, so 0xC1
  // is cut to 1 and must not spill into the code. The total length counts the header too: the
  // tunnelling frame has 6 + 4 + 11 = 21 octets, or 00 15. The connect request carries the same
  // endpoint twice, for control and for data, and an empty Endpoint is written as zeros.
  const Case cases[] = {
      {"short", cemi, "11 00 BC E0 00 00 0A 03 01 00 81"},
      {"short, low six bits only", group_request(0x0A03, GroupValue::of_short(0xC1)), "11 00 BC E0 00 00 0A 03 01 00 81"},
      {"read", group_request(0x0A03, GroupValue::read()), "11 00 BC E0 00 00 0A 03 01 00 00"},
      {"bytes", group_request(0x0A03, GroupValue::of_bytes(hex("0C 1A"))), "11 00 BC E0 00 00 0A 03 03 00 80 0C 1A"},
      {"tunnelling", tunnelling_request(5, 7, cemi), "06 10 04 20 00 15 04 05 07 00 11 00 BC E0 00 00 0A 03 01 00 81"},
      {"connect", connect_request(ep, kTunnelLinkLayer),
       "06 10 02 05 00 1A 08 01 C0 A8 01 0A C3 50 08 01 C0 A8 01 0A C3 50 04 04 02 00"},
      {"search", search_request(ep), "06 10 02 01 00 0E 08 01 C0 A8 01 0A C3 50"},
      {"description", frame(kDescriptionRequest, hex("08 01 C0 A8 01 0A C3 50")),
       "06 10 02 03 00 0E 08 01 C0 A8 01 0A C3 50"},
      {"connectionstate", connectionstate_request(9, ep), "06 10 02 07 00 10 09 00 08 01 C0 A8 01 0A C3 50"},
      {"disconnect", disconnect_request(9, Endpoint{}), "06 10 02 09 00 10 09 00 08 01 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_text(c.built), c.octets) << c.what;
}

// The body starts after the frame header: channel, status, an HPAI of 8 octets and a CRD of 4 that
// ends in the tunnel address. Only channel and status are required. A CRD that is missing, cut
// short or of another connection type still gives a response, just without an address, and octets
// after the CRD do no harm.
TEST(Knxip, ConnectResponses) {
  struct Case {
    const char* body;
    std::optional<ConnectResponse> read;
  };
  const Case cases[] = {
      {"15 00 08 01 7F 00 00 01 0E 57 04 04 00 02", ConnectResponse{0x15, 0, 0x0002}},
      {"15 00 08 01 7F 00 00 01 0E 57 04 04 11 01 FF", ConnectResponse{0x15, 0, 0x1101}},
      {"15 00", ConnectResponse{0x15, 0, {}}},                                       // no CRD
      {"15 00 08 01 7F 00 00 01 0E 57 04 04 00", ConnectResponse{0x15, 0, {}}},      // CRD cut short
      {"15 00 08 01 7F 00 00 01 0E 57 04 03 00 02", ConnectResponse{0x15, 0, {}}},   // not a tunnel
      {"00 24 08 01 7F 00 00 01 0E 57 04 04 00 02", ConnectResponse{0, 0x24, {}}},  // refused
      {"15", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connect_response(hex(c.body)), c.read) << c.body;
}

// The APCI is four bits, the low two of the first octet and the high two of the second. 00 81
// gives 0010, a write, with the short value 1 in the remaining six bits; 03 C0 gives 1111,
// reported as Other with 15. Once data octets follow, there is no short value. With fewer than two
// octets the APCI is absent too.
TEST(Knxip, Tpdus) {
  struct Case {
    const char* tpdu;
    Tpdu read;
  };
  const Case cases[] = {
      {"00 81", {Apci{Apci::Kind::Write, 0}, 1, {}}},
      {"00 80 0C 1A", {Apci{Apci::Kind::Write, 0}, {}, hex("0C 1A")}},
      {"00 00", {Apci{Apci::Kind::Read, 0}, {}, {}}},
      {"00 7F", {Apci{Apci::Kind::Response, 0}, 0x3F, {}}},
      {"03 C0", {Apci{Apci::Kind::Other, 15}, {}, {}}},
      {"FC 41 05", {Apci{Apci::Kind::Response, 0}, {}, hex("05")}},  // TPCI bits ignored
      {"00", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tpdu(hex(c.tpdu)), c.read) << c.tpdu;
}

// Covers link-layer indications and confirmations as well as raw bus monitor frames, whose layout
// differs. Both become a Telegram where possible; a single bus octet becomes a BusAck.
TEST(Knxip, CemiFrames) {
  struct Case {
    const char* what;
    const char* cemi;
    std::optional<Cemi> read;
  };
  // Takes the raw frame as its own argument because a Telegram keeps the complete input, even
  // where the stated length covers only a part of it.
  const auto telegram = [](const char* raw, std::uint16_t src, std::uint16_t dst, bool group, std::optional<Apci> apci,
                           std::optional<std::uint8_t> short_value, const char* data, bool repeated, Msg msg,
                           std::uint8_t hops) {
    return std::optional<Cemi>(Telegram{src, dst, group, apci, short_value, hex(data), hex(raw), repeated, msg, hops});
  };
  const Apci write{Apci::Kind::Write, 0};
  // In the first control octet a clear 0x20 bit marks a repetition, so BC is a first sending and
  // 9C a repeat. In the second, E0 means a group address with 6 hops, D0 one with 5, and 60 an
  // individual address with 6. The length octet counts what follows the first TPDU octet: 02 keeps
  // 00 80 0C and drops 1A, while 09 is limited to what is there. Bus monitor frames hold group
  // bit, hops and length in one octet, E3 for instance, and end in a check octet that must not
  // become data.
  const Case cases[] = {
      {"ind, short write", "29 00 BC E0 11 01 0A 03 01 00 81",
       telegram("29 00 BC E0 11 01 0A 03 01 00 81", 0x1101, 0x0A03, true, write, 1, "", false, Msg::Ind, 6)},
      {"con with additional information", "2E 02 AA BB BC D0 11 02 0A 03 03 00 80 0C 1A",
       telegram("2E 02 AA BB BC D0 11 02 0A 03 03 00 80 0C 1A", 0x1102, 0x0A03, true, write, {}, "0C 1A", false,
                Msg::Con, 5)},
      {"repeat bit clear, individual", "29 00 9C 60 11 01 11 05 01 00 81",
       telegram("29 00 9C 60 11 01 11 05 01 00 81", 0x1101, 0x1105, false, write, 1, "", true, Msg::Ind, 6)},
      {"length shorter than the frame", "29 00 BC E0 11 01 0A 03 02 00 80 0C 1A",
       telegram("29 00 BC E0 11 01 0A 03 02 00 80 0C 1A", 0x1101, 0x0A03, true, write, {}, "0C", false, Msg::Ind, 6)},
      {"length longer than the frame", "29 00 BC E0 11 01 0A 03 09 00 80 0C 1A",
       telegram("29 00 BC E0 11 01 0A 03 09 00 80 0C 1A", 0x1101, 0x0A03, true, write, {}, "0C 1A", false, Msg::Ind,
                6)},
      {"one TPDU octet", "29 00 BC E0 11 01 0A 03 00 00",
       telegram("29 00 BC E0 11 01 0A 03 00 00", 0x1101, 0x0A03, true, {}, {}, "", false, Msg::Ind, 6)},
      {"busmon standard frame", "2B 00 BC 11 01 0A 03 E3 00 80 0C 1A 5A",
       telegram("2B 00 BC 11 01 0A 03 E3 00 80 0C 1A 5A", 0x1101, 0x0A03, true, write, {}, "0C 1A", false, Msg::Busmon,
                6)},
      {"busmon length past the check octet", "2B 00 9C 11 01 0A 03 EF 00 81 5A",
       telegram("2B 00 9C 11 01 0A 03 EF 00 81 5A", 0x1101, 0x0A03, true, write, 1, "", true, Msg::Busmon, 6)},
      {"busmon ack", "2B 00 CC", Cemi{BusAck::Ack}},
      {"busmon nak", "2B 00 0C", Cemi{BusAck::Nak}},
      {"busmon busy", "2B 00 C0", Cemi{BusAck::Busy}},
      {"busmon other", "2B 00 17", Cemi{BusAck::Other}},
      {"busmon of 7 octets", "2B 00 BC 11 01 0A 03 E1 00", {}},
      {"busmon extended frame", "2B 00 3C 11 01 0A 03 E1 00 81 5A", {}},
      {"additional information past the end", "29 05 BC E0 11 01", {}},
      {"L_Data.req", "11 00 BC E0 00 00 0A 03 01 00 81", {}},
      {"code 0x2D", "2D 00 BC E0 00 00 0A 03 01 00 81", {}},
      {"6 octets of service information", "29 00 BC E0 11 01 0A 03", {}},
      {"one octet", "29", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cemi(hex(c.cemi)), c.read) << c.what;
}

// A DEVICE_INFO block of `length` octets: TP, 1.1.5, serial, MAC and the given name octets.
Bytes device_info(std::size_t length, const Bytes& name, std::uint8_t medium = 0x02) {
  // The block starts as zeros, so the octets not set below stay 0. The length must be at least 24,
  // because the fixed fields reach up to octet 23.
  Bytes b(length, 0);
  b[0] = static_cast<std::uint8_t>(length);
  b[1] = 0x01;
  b[2] = medium;
  // The two octets form the individual address 0x1105, which reads as 1.1.5.
  b[4] = 0x11, b[5] = 0x05;
  // Lower-case digits in the source change nothing in the octets; the parser must print the serial
  // number in capitals without separators.
  const Bytes serial = hex("00 fa 12 34 56 ab");
  std::copy(serial.begin(), serial.end(), b.begin() + 8);
  const Bytes mac = hex("00 24 6d 01 02 0f");
  std::copy(mac.begin(), mac.end(), b.begin() + 18);
  // The name takes what is left after the 24 fixed octets, 30 in a block of 54, and a longer one
  // is cut.
  std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), length - 24), b.begin() + 24);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Knxip, DescriptionBlocks) {
  const Endpoint ep{qlm_core::Ipv4::of(192, 168, 1, 20), 3671};
  // Each pair after the two leading octets is a service family and its version. Tunnelling appears
  // with versions 1 and 2, and the record must report 2.
  const Bytes families = hex("0A 02 02 01 04 01 05 01 04 02");  // core, tunnelling 1, routing, tunnelling 2
  const Bytes word{' ', ' ', 'W', 'o', 'r', 't'};
  // The name is Latin-1, so E4 must arrive as a UTF-8 umlaut, and the zero octet ends it before
  // the x.
  const Bytes umlaut{'G', 0xE4, 'r', 't', 'e', 'n', 0x00, 'x'};
  DeviceInfo full{"192.168.1.20", 3671, "Wort", "1.1.5", "00FA123456AB", "00:24:6D:01:02:0F", "TP", true, true, 2};
  DeviceInfo later = full;
  later.name = "Gärten";
  // Without a families block both services are off and the version is 0. A medium code without a
  // name is shown as hex.
  DeviceInfo plain = full;
  plain.tunnelling = plain.routing = false;
  plain.tunnelling_version = 0;
  plain.medium = "0x01";
  struct Case {
    const char* what;
    Bytes dibs;
    std::optional<DeviceInfo> read;
  };
  // The device info is required and needs at least 54 octets; the families alone give no record.
  // In the two cases that stop the walk, a valid device info follows the bad block, so an empty
  // result proves that the walk ended there instead of skipping on. The first bad block claims 7F,
  // or 127 octets, where only 58 are present in all.
  const Case cases[] = {
      {"device info and families", cat({device_info(54, word), families}), full},
      {"a later device info wins", cat({families, device_info(54, word), device_info(56, umlaut)}), later},
      {"medium 0x01, no families", device_info(54, word, 0x01), plain},
      {"only families", families, {}},
      {"device info of 53 octets", cat({device_info(53, word), families}), {}},
      {"a block running past the end stops the walk", cat({hex("7F 02 02 01"), device_info(54, word)}), {}},
      {"a block shorter than 2 stops the walk", cat({hex("01 02"), device_info(54, word)}), {}},
      {"one octet", hex("36"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dibs(c.dibs, ep), c.read) << c.what;
}

TEST(Knxip, StatusTexts) {
  // STREQ compares the characters; a plain equality check on the C strings would compare pointers.
  EXPECT_STREQ(status_text(0x00), "OK");
  EXPECT_STREQ(status_text(0x21), "Verbindungskanal unbekannt");
  EXPECT_STREQ(status_text(0x24), "Keine freien Tunnel mehr (alle belegt)");
  EXPECT_STREQ(status_text(0x29), "Tunnel-Schicht nicht unterstützt");
  // 0x28 lies between known codes and shares the fallback text with 0xFF, so gaps in the range are
  // covered as well.
  EXPECT_STREQ(status_text(0x28), "Unbekannter Fehler");
  EXPECT_STREQ(status_text(0xFF), "Unbekannter Fehler");
}

TEST(Knxip, DeviceInfoJson) {
  // The values are positional: of the two flags, tunnelling comes before routing, which the JSON
  // below shows as true and false.
  const DeviceInfo info{"192.168.1.20", 3671, "Gärten", "1.1.5", "00FA123456AB", "00:24:6D:01:02:0F", "TP",
                        true,           false, 2};
  // The keys come out in alphabetical order, not in that of the fields, and the umlaut stays as
  // UTF-8 instead of an escape. An empty DeviceInfo still writes all its keys, with empty strings,
  // zeros and false.
  EXPECT_EQ(to_json(std::vector<DeviceInfo>{info, DeviceInfo{}}).dump(),
            R"([{"host":"192.168.1.20","mac":"00:24:6D:01:02:0F","medium":"TP","name":"Gärten","pa":"1.1.5",)"
            R"("port":3671,"routing":false,"serial":"00FA123456AB","tunnelling":true,"tunnelling_version":2},)"
            R"({"host":"","mac":"","medium":"","name":"","pa":"","port":0,"routing":false,"serial":"",)"
            R"("tunnelling":false,"tunnelling_version":0}])");
}

}  // namespace
