// The bridge poll and the checked writes against a real Modbus TCP server (pymodbus) and, for
// a wrong echo, against a scripted device on loopback.
#include "qlm_mod_bridge/poll.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "qlm_core/runtime.hpp"
#include "qlm_modbus/client.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_mod_bridge;
using qlm_core::block_on;
using qlm_modbus::Kind;

// Name and unit are derived from the id, so a registry entry can be traced back to the register it
// was filled from.
Register reg(std::string id, std::uint16_t address, Kind kind, ValueType type, double factor = 1,
             WordOrder order = WordOrder::high_first) {
  Register r;
  r.id = id;
  r.name = "Name " + id;
  r.unit = "u" + id;
  r.address = address;
  r.kind = kind;
  r.type = type;
  r.factor = factor;
  r.word_order = order;
  r.writable = true;
  return r;
}

// Unit 1 is the one unit that `kImage` defines, and writing is released; a test that needs a
// locked device changes a copy.
BridgeDevice device(std::string id, std::string name, std::uint16_t port, std::vector<Register> regs) {
  BridgeDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.host = "127.0.0.1";
  d.port = port;
  d.unit = 1;
  d.allow_write = true;
  d.registers = std::move(regs);
  return d;
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so `bind` lets the system pick a free one, which `getsockname` then reports.
  // The socket never listens and is closed, so a later connection to that port is refused at once
  // instead of running into a timeout.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Nested as unit, table, start address, values. Registers overlap on purpose: holding words 2 and
// 3 serve as one u32 in either word order, and input words 0 to 5 hold an i32 of -2, the float
// 12.5 and the largest finite float. Address 100 lies outside the image, so reading it fails.
const nlohmann::json kImage = {
    {"units",
     {{"1",
       {{"holding", {{"0", {0xFFFF, 0xFFFF, 0x0001, 0x0002, 0x0000}}}},
        {"input", {{"0", {0xFFFF, 0xFFFE, 0x4148, 0x0000, 0x7F7F, 0xFFFF}}}},
        {"coil", {{"0", {1, 0}}}},
        {"discrete", {{"0", {0, 1}}}}}}}}};

TEST(BridgePoll, EveryTypeAndKindIntoTheRegistryAndASilentDeviceCostsOnlyItsOwnEntries) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, kImage);
  const auto dead = closed_port();
  const std::vector<Register> three = {reg("a", 0, Kind::holding, ValueType::u16),
                                       reg("b", 2, Kind::holding, ValueType::u32),
                                       reg("c", 0, Kind::coil, ValueType::bool_)};
  // The unreachable device comes first, so the results of the second one prove that a failure does
  // not end the pass.
  std::vector<BridgeDevice> devices = {
      device("tot", "Stumm", dead, three),
      device("wp", "Wärmepumpe", peer.port(),
             {reg("u16", 0, Kind::holding, ValueType::u16), reg("i16", 1, Kind::holding, ValueType::i16, 0.1),
              reg("u32", 2, Kind::holding, ValueType::u32), reg("u32lo", 2, Kind::holding, ValueType::u32, 1,
                                                                WordOrder::low_first),
              reg("i32", 0, Kind::input, ValueType::i32), reg("f32", 2, Kind::input, ValueType::f32),
              reg("riesig", 4, Kind::input, ValueType::f32, 1e300), reg("spule", 0, Kind::coil, ValueType::bool_),
              reg("eingang", 1, Kind::discrete, ValueType::bool_), reg("fehlt", 100, Kind::holding, ValueType::u16)}),
  };
  qlm_core::Registry registry;
  block_on(poll(devices, registry));

  // The silent device: its three entries failed with the client's own text, never read.
  const auto refused = block_on(qlm_modbus::read("127.0.0.1", dead, 1, Kind::holding, 0, 1, kRequestTimeout));
  // The client is asked directly for its error, so the expected text is not hard-coded; the
  // assertion guards the `error()` calls below.
  ASSERT_FALSE(refused);
  for (const char* id : {"tot.a", "tot.b", "tot.c"}) {
    const auto dp = registry.get(id);
    ASSERT_TRUE(dp) << id;
    EXPECT_EQ(dp->quality, qlm_core::Quality::error) << id;
    EXPECT_EQ(dp->error, refused.error()) << id;
    EXPECT_TRUE(dp->value.is_null()) << id;
    EXPECT_EQ(dp->ts, 0) << id;
    EXPECT_EQ(dp->source, "Stumm @ 127.0.0.1 (Modbus, Unit-ID 1)");
  }

  // The second device, read in the same pass.
  const std::pair<const char*, nlohmann::json> want[] = {
      {"wp.u16", 65535},   {"wp.i16", -0.1},        {"wp.u32", 65538},    {"wp.u32lo", 131073},
      {"wp.i32", -2},      {"wp.f32", 12.5},        {"wp.riesig", nullptr}, {"wp.spule", 1},
      {"wp.eingang", 1},
  };
  // `wp.i16` reads FFFF as -1 and scales it to -0.1. `wp.riesig` multiplies the largest float by
  // 1e300, which overflows to infinity: the entry is null, yet its quality stays ok because the
  // read itself succeeded.
  for (const auto& [id, value] : want) {
    const auto dp = registry.get(id);
    ASSERT_TRUE(dp) << id;
    EXPECT_EQ(dp->quality, qlm_core::Quality::ok) << id;
    EXPECT_EQ(dp->value, value) << id;
    EXPECT_FALSE(dp->error) << id;
    EXPECT_GT(dp->ts, 0) << id;
    EXPECT_EQ(dp->source, "Wärmepumpe @ 127.0.0.1 (Modbus, Unit-ID 1)") << id;
  }
  const auto f32 = registry.get("wp.f32");
  EXPECT_EQ(f32->name, "Name f32");
  EXPECT_EQ(f32->unit, "uf32");
  const auto missing = registry.get("wp.fehlt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->quality, qlm_core::Quality::error);
  EXPECT_TRUE(missing->value.is_null());

  // One request per register, in order, with the count of its type (the server logs no request
  // that it refuses, as the one for address 100).
  const std::vector<std::string> reads = {"read 1 3 0 1", "read 1 3 1 1", "read 1 3 2 2", "read 1 3 2 2",
                                          "read 1 4 0 2", "read 1 4 2 2", "read 1 4 4 2", "read 1 1 0 1",
                                          "read 1 2 1 1"};
  // A line is unit, function, address and count; functions 3, 4, 1 and 2 belong to holding, input,
  // coil and discrete. The pair `u32` and `u32lo` shares an address and is still read twice, so
  // requests are not merged.
  EXPECT_EQ(peer.requests(), reads);

  // The silent device answers from now on: its entries turn ok with no error.
  devices[0].port = peer.port();
  // The same registry is passed again, so this also checks that an old error is cleared from an
  // existing entry.
  block_on(poll(devices, registry));
  const auto a = registry.get("tot.a");
  EXPECT_EQ(a->quality, qlm_core::Quality::ok);
  EXPECT_EQ(a->value, 65535);
  EXPECT_FALSE(a->error);
  EXPECT_GT(a->ts, 0);
  // Only the second pass is expected here, so the comparison relies on `requests()` returning just
  // what arrived since its previous call. An extra call in between would swallow lines.
  auto again = std::vector<std::string>{"read 1 3 0 1", "read 1 3 2 2", "read 1 1 0 1"};
  again.insert(again.end(), reads.begin(), reads.end());
  EXPECT_EQ(peer.requests(), again) << "every register again on the next pass";
}

TEST(BridgePoll, NoDevicesNoEntries) {
  qlm_core::Registry registry;
  block_on(poll({}, registry));
  EXPECT_TRUE(registry.with_prefix("").empty());
}

TEST(BridgeWrite, HoldingWordsWithSixOrSixteenCoilWithFiveNothingSentWhenRefused) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, kImage);
  // The register list is empty because `write_checked` gets its register as an argument and needs
  // no entry in the device.
  const auto dev = device("wp", "Wärmepumpe", peer.port(), {});
  auto locked = dev;
  locked.allow_write = false;
  const auto w = [&](const BridgeDevice& d, const Register& r, double v) { return block_on(write_checked(d, r, v)); };

  // 23.46 / 0.1 is 234.6 and goes out as 235. One word uses function 6, while the two words of the
  // i32 below need function 16.
  EXPECT_TRUE(w(dev, reg("s", 0, Kind::holding, ValueType::u16, 0.1), 23.46));
  EXPECT_TRUE(w(dev, reg("l", 2, Kind::holding, ValueType::i32), -2));
  EXPECT_TRUE(w(dev, reg("c", 1, Kind::coil, ValueType::bool_), 0.2));
  EXPECT_TRUE(w(dev, reg("c", 0, Kind::coil, ValueType::bool_), 0));
  const auto refused = w(locked, reg("s", 0, Kind::holding, ValueType::u16), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Schreiben auf „Wärmepumpe“ ist nicht freigegeben");
  const auto too_big = w(dev, reg("f", 2, Kind::holding, ValueType::f32), 1e40);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find(" passt nicht in den Registertyp"), std::string::npos);
  // Four lines for six calls: neither the locked device nor the oversized float reached the
  // server.
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"write 1 6 0 235", "write 1 16 2 65535 65534",
                                                       "write 1 5 1 1", "write 1 5 0 0"}));
  // The coils began as 1, 0 and are now swapped, so the writes took effect. This read comes after
  // the log comparison because it would add a line of its own.
  const auto back = block_on(qlm_modbus::read("127.0.0.1", peer.port(), 1, Kind::coil, 0, 2, kRequestTimeout));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::uint16_t>{0, 1}));
}

// A device that answers every request with function 5 and the value 0x00 0x00.
class OffEcho {
 public:
  // Binding and listening finish before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread serves a single connection and a single request.
  OffEcho() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("echo peer cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::array<std::uint8_t, 12> req{};  // MBAP header and a 5-byte PDU
      std::size_t got = 0;
      // TCP may deliver the 12 bytes in pieces. If the peer closes early or an error occurs, the
      // count stays short and no reply is sent.
      while (got < req.size()) {
        const auto n = ::recv(fd, req.data() + got, req.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == req.size()) {
        // Skips the 7-byte MBAP header and keeps the PDU. It is stored before the reply is sent,
        // so it is filled in by the time the client has its answer.
        request_ = std::vector<std::uint8_t>(req.begin() + 7, req.end());
        // Transaction id, unit and address are copied from the request, and length 6 covers the
        // unit byte plus the PDU. The frame is therefore well formed, and for a request to switch
        // on, only the value differs.
        const std::array<std::uint8_t, 12> reply{req[0], req[1], 0, 0, 0, 6, req[6], 0x05, req[8], req[9], 0, 0};
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  // Shutting the socket down first wakes a thread still waiting in `accept`, which then returns.
  // Without that, `join` would hang when no client ever connected. The descriptor is closed last
  // because the thread uses it until it ends.
  ~OffEcho() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // PDU of the request, empty if no complete one arrived.
  std::vector<std::uint8_t> request_;

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(BridgeWrite, ACoilWhoseEchoDiffersIsNotConfirmed) {
  OffEcho peer;
  const auto result =
      block_on(write_checked(device("s", "Schalter", peer.port(), {}), reg("c", 0x0102, Kind::coil, ValueType::bool_), 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Das Gerät hat den Schreibbefehl nicht wie erwartet bestätigt");
  // Address 0x0102 has two different bytes, so swapped byte order would show. FF 00 means on,
  // whereas the device answered 00 00, off.
  EXPECT_EQ(peer.request_, (std::vector<std::uint8_t>{0x05, 0x01, 0x02, 0xFF, 0x00}));
}

}  // namespace
