// The frames built and read here against a real KNXnet/IP server: knxd on loopback.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "qlm_knx/dpt.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_knx::knxip;
using qlm_test::UdpSocket;

// The service type is in octets 2 and 3, high octet first. A datagram too short for a header
// counts as service 0.
std::uint16_t service_of(const Bytes& f) { return f.size() >= 6 ? static_cast<std::uint16_t>(f[2] << 8 | f[3]) : 0; }

// The next datagram of the service from knxd, other datagrams skipped.
Bytes expect_service(const UdpSocket& s, std::uint16_t service) {
  // The limit keeps a stream of other datagrams from holding the test forever. On failure the
  // result is empty and the test goes on, so callers check the size before they cut off the
  // header.
  for (int i = 0; i < 20; ++i) {
    const auto d = s.receive(3000);
    if (!d) break;
    if (service_of(d->bytes) == service) return d->bytes;
  }
  ADD_FAILURE() << "no datagram of service " << service;
  return {};
}

Endpoint endpoint_of(const UdpSocket& s) { return {qlm_core::Ipv4::of(127, 0, 0, 1), s.port()}; }

TEST(Knxd, ConnectsAndCarriesAGroupWrite) {
  qlm_test::KnxdPeer knxd(8);
  // The listener starts before the write is sent, so that it can see the telegram.
  const auto listen = knxd.listen();
  const UdpSocket s;
  s.send_to(knxd.port(), connect_request(endpoint_of(s), kTunnelLinkLayer));
  const Bytes reply = expect_service(s, kConnectResponse);
  ASSERT_GE(reply.size(), 6u);
  const auto cr = parse_connect_response(View(reply).subspan(6));
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->status, 0);
  ASSERT_TRUE(cr->tunnel_pa);
  // The range covers eight individual addresses, 0.0.2 to 0.0.9.
  EXPECT_GE(*cr->tunnel_pa, 0x0002);
  EXPECT_LE(*cr->tunnel_pa, 0x0009);

  const auto value = qlm_knx::dpt::encode({9, 1}, 21.5);
  ASSERT_TRUE(value);
  // The first request on a new channel carries sequence number 0, and the acknowledgement must
  // repeat channel and number with status 0.
  s.send_to(knxd.port(), tunnelling_request(cr->channel, 0, group_request(*parse_ga("1/2/3"), *value)));
  const Bytes ack = expect_service(s, kTunnellingAck);
  EXPECT_EQ(qlm_knx::test::hex_text(ack), qlm_knx::test::hex_text(frame(kTunnellingAck, Bytes{0x04, cr->channel, 0, 0})));
  // knxd confirms the telegram with an L_Data.con, which must be acknowledged.
  const Bytes con = expect_service(s, kTunnellingRequest);
  // The header of 6 octets and the connection header of 4 come before the cEMI frame at octet 10.
  // Octet 8 is the server's own sequence number, which the acknowledgement returns.
  ASSERT_GE(con.size(), 10u);
  s.send_to(knxd.port(), frame(kTunnellingAck, Bytes{0x04, cr->channel, con[8], 0}));
  const auto cemi = parse_cemi(View(con).subspan(10));
  ASSERT_TRUE(cemi && std::holds_alternative<Telegram>(*cemi));
  EXPECT_EQ(std::get<Telegram>(*cemi).msg, Msg::Con);
  // 1/2/3 packs as 1 << 11 | 2 << 8 | 3 = 0x0A03.
  EXPECT_EQ(std::get<Telegram>(*cemi).dst, 0x0A03);

  std::string line;
  // Skips writes to other groups. An empty line means that none came in time; it ends the loop and
  // fails the check below.
  while (!(line = listen->wait_for_line("Write from", 5000)).empty() && line.find(" to 1/2/3:") == std::string::npos) {
  }
  EXPECT_NE(line.find(" to 1/2/3: 0C 33"), std::string::npos) << listen->output();

  s.send_to(knxd.port(), disconnect_request(cr->channel, endpoint_of(s)));
  // The reply itself is not needed, since a missing one is already recorded as a failure inside
  // the call.
  expect_service(s, kDisconnectResponse);
}

TEST(Knxd, DescribesItself) {
  qlm_test::KnxdPeer knxd;
  const UdpSocket s;
  // Both requests have the same body, one HPAI, so the search request without its 6-octet header
  // supplies it.
  s.send_to(knxd.port(), frame(kDescriptionRequest, View(search_request(endpoint_of(s))).subspan(6)));
  const Bytes reply = expect_service(s, kDescriptionResponse);
  ASSERT_GE(reply.size(), 6u);
  const auto info = parse_dibs(View(reply).subspan(6), {qlm_core::Ipv4::of(127, 0, 0, 1), knxd.port()});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "knxd");
  EXPECT_EQ(info->pa, "0.0.1");
  EXPECT_TRUE(info->tunnelling);
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_EQ(info->port, knxd.port());
}

}  // namespace
