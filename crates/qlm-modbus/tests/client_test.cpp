// The Modbus TCP client against a real server (pymodbus) and against a scripted device on
// loopback that misbehaves on purpose.
#include "qlm_modbus/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "qlm_core/runtime.hpp"
#include "qlm_modbus/pool.hpp"
#include "qlm_test/netns.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_modbus::Kind;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint16_t>;

constexpr auto kTimeout = qlm_modbus::Duration(2500);
const std::string kHost = "127.0.0.1";

// ---------------------------------------------------------------------------------------------
// A scripted device: a listening socket on loopback; every accepted connection runs the script
// on a thread of its own.

struct Request {
  // Index of the connection the request came in on, counted from 0 in accept order, so a test can
  // tell a reconnect from reuse.
  int conn;
  std::uint16_t tid;
  std::uint8_t unit;
  // Function code and data only; the seven header bytes are already stripped.
  Bytes pdu;
};

class FakeDevice;

// One accepted connection as a script sees it. It lives on the script thread's stack and only
// borrows the descriptor: fds_ in FakeDevice keeps it, and the device's destructor closes it.
class Conn {
 public:
  Conn(FakeDevice& dev, int fd, int index) : dev_(dev), fd_(fd), index_(index) {}
  // The next request frame; nothing once the client has closed the connection.
  std::optional<Request> next();
  // MSG_NOSIGNAL matters: a write to a connection the client has already dropped would otherwise
  // raise SIGPIPE and end the whole test process. The result is ignored because a script may well
  // answer a client that has gone.
  void send(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Echoes the request's transaction and unit id; passing tid forges a reply that belongs to some
  // other request.
  void reply(const Request& r, const Bytes& pdu, std::optional<std::uint16_t> tid = {}) {
    send(frame(tid.value_or(r.tid), r.unit, pdu));
  }
  // End of stream counts as readable too, so true means either more bytes or a client that has
  // closed.
  bool readable_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Only shuts the stream down. The descriptor stays open until the device is destroyed, so its
  // number cannot be reused while fds_ still lists it.
  void close() { ::shutdown(fd_, SHUT_RDWR); }
  int index() const { return index_; }

  // A length of 0 means "work it out": one unit byte plus the PDU, so five PDU bytes give 6. Any
  // other value goes into the header as it is, even if it contradicts the bytes that follow, which
  // is how the garbled frames are built.
  static Bytes frame(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu, std::size_t length = 0) {
    if (length == 0) length = pdu.size() + 1;
    // Big-endian header: transaction id, protocol id 0, length, unit.
    Bytes out{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0,
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), unit};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
  }

 private:
  // TCP may hand over a frame in pieces, so this loops until n bytes are in. A close or an error
  // partway gives false, and the partial data is of no use to the caller.
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  FakeDevice& dev_;
  int fd_;
  int index_;
};

// Runs one acceptor thread plus one thread per connection, all calling the same script object. A
// script that captures state therefore has to cope with being run by several threads at once, and
// it has to return once its connection ends, or the destructor waits for it.
class FakeDevice {
 public:
  using Script = std::function<void(Conn&)>;

  // The port stays 0 in the address, so the kernel picks a free one and getsockname reads it back.
  // From listen on, the kernel completes handshakes by itself, even before serve() is called.
  explicit FakeDevice(Script script, int backlog = 16) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, backlog) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake device cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
  // The order matters. Once the acceptor is joined, no connection or thread can be added. Shutting
  // the sockets down then wakes scripts blocked in recv so that they can be joined, and the
  // descriptors are closed only when no thread uses them.
  ~FakeDevice() {
    stop_listening();
    {
      // Held for this loop only: a script thread may still need the mutex in record(), so joining
      // with it locked could deadlock.
      std::lock_guard g(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  // Accepts connections from now on (a device that listens but never accepts stays silent).
  void serve() {
    acceptor_ = std::thread([this] {
      for (int i = 0;; ++i) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        // This is how the loop ends: stop_listening() shuts the listening socket down, which makes
        // the blocked accept fail.
        if (fd < 0) return;
        std::lock_guard g(mutex_);
        fds_.push_back(fd);
        // Counted before the script starts, so by the time a client has a reply, accepted()
        // already includes its connection.
        ++accepted_;
        threads_.emplace_back([this, fd, i] {
          Conn c(*this, fd, i);
          script_(c);
        });
      }
    });
  }

  // From now on connections are refused.
  void stop_listening() {
    // Both a script and the destructor may call this; call_once lets the second call pass without
    // closing the descriptor again. The shutdown wakes accept, and the join comes before the close
    // so that the acceptor cannot touch a reused descriptor number. A script thread may call it,
    // since the thread joined here is the acceptor.
    std::call_once(stopped_, [this] {
      ::shutdown(listen_fd_, SHUT_RDWR);
      // Not joinable if serve() was never called, as with the device that only listens.
      if (acceptor_.joinable()) acceptor_.join();
      ::close(listen_fd_);
    });
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // Hands out a copy taken under the lock, since script threads may go on recording while the test
  // looks at it.
  std::vector<Request> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }
  void record(const Request& r) {
    std::lock_guard g(mutex_);
    requests_.push_back(r);
  }

 private:
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::once_flag stopped_;
  // Guards fds_, threads_ and requests_ while the acceptor and the scripts run; accepted_ is
  // atomic and is read without it.
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<Request> requests_;
  std::atomic<int> accepted_{0};
};

// Defined down here because it calls into FakeDevice, which is incomplete where Conn is declared.
std::optional<Request> Conn::next() {
  std::array<std::uint8_t, 7> h{};
  if (!read_exact(h.data(), h.size())) return std::nullopt;
  // The header's length also counts the unit byte, which is already read as h[6]. A register read
  // declares 6, which leaves a PDU of 5 bytes.
  Request r{index_, static_cast<std::uint16_t>(h[0] << 8 | h[1]), h[6], Bytes((h[4] << 8 | h[5]) - 1)};
  if (!read_exact(r.pdu.data(), r.pdu.size())) return std::nullopt;
  // Recorded only when the frame is complete and before the script sees it, so a request that has
  // been answered is certain to be in requests().
  dev_.record(r);
  return r;
}

// What a sound device answers: registers hold their own address, bit i of a bit table is
// (address % 3 == 0); writes are echoed.
Bytes sound_reply(const Bytes& pdu) {
  // Expects at least five PDU bytes: function code, then two 16-bit fields. For functions 5 and 6
  // the second field is a value, not a count, but it is then not used.
  const std::uint8_t fc = pdu[0];
  const unsigned start = pdu[1] << 8 | pdu[2];
  const unsigned count = pdu[3] << 8 | pdu[4];
  if (fc == 3 || fc == 4) {
    // The byte count has to fit one byte; the largest read, 125 registers, gives 250.
    Bytes r{fc, static_cast<std::uint8_t>(2 * count)};
    for (unsigned i = 0; i < count; ++i) {
      r.push_back(static_cast<std::uint8_t>((start + i) >> 8));
      r.push_back(static_cast<std::uint8_t>(start + i));
    }
    return r;
  }
  if (fc == 1 || fc == 2) {
    // Rounds up to whole bytes: 10 bits take 2 bytes, 2000 bits take 250.
    Bytes r{fc, static_cast<std::uint8_t>((count + 7) / 8)};
    r.resize(2 + r[1]);
    for (unsigned i = 0; i < count; ++i) {
      // The lowest bit comes first. With start 0 and count 10, addresses 0, 3, 6 and 9 are set,
      // which gives the bytes 0x49 and 0x02.
      if ((start + i) % 3 == 0) r[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return r;
  }
  // For functions 5 and 6 these five bytes are the whole request. For function 16 they are code,
  // start and count: {16, 0x9c, 0x40, 0, 2, 4, 0, 1, 0, 2} is confirmed with {16, 0x9c, 0x40, 0,
  // 2}.
  return Bytes(pdu.begin(), pdu.begin() + 5);
}

void answer_all(Conn& c) {
  while (auto r = c.next()) c.reply(*r, sound_reply(r->pdu));
}

// Keeps reading so that unanswered requests still show up in requests(), and returns once the
// client closes.
void stay_silent(Conn& c) {
  while (c.next()) {
  }
}

// Whether `holds` comes true within 10 s (checked every 10 ms).
template <class F>
bool eventually(F holds) {
  for (int i = 0; i < 1000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, in case the condition came true during it.
  return holds();
}

auto read_regs(std::uint16_t port, std::uint16_t start, std::uint16_t count, std::uint8_t unit = 1,
               qlm_modbus::Duration timeout = kTimeout) {
  return qlm_core::block_on(qlm_modbus::read(kHost, port, unit, Kind::holding, start, count, timeout));
}

// The registers sound_reply() gives for the same start and count.
Words ramp(unsigned start, unsigned count) {
  Words w;
  for (unsigned i = 0; i < count; ++i) w.push_back(static_cast<std::uint16_t>(start + i));
  return w;
}

// ---------------------------------------------------------------------------------------------
// Against the real server.

TEST(ModbusReal, ReadsAllFourTables) {
  // Each table maps a start address to a run of values, so input 30001 holds 8. The value 65535
  // shows that registers come back unsigned, and the ten coils spill into a second reply byte.
  qlm_test::ModbusPeer peer(nlohmann::json::parse(R"({"units": {"1": {
      "holding": {"40000": [21365, 28243, 3, 65535]}, "input": {"30000": [7, 8, 9]},
      "coil": {"0": [1, 0, 1, 1, 0, 0, 0, 0, 1, 1]}, "discrete": {"100": [0, 1, 1]}}}})"));
  auto r = [&](Kind k, std::uint16_t start, std::uint16_t count) {
    return qlm_core::block_on(qlm_modbus::read(peer.host(), peer.port(), 1, k, start, count, kTimeout));
  };
  EXPECT_EQ(r(Kind::holding, 40000, 4), (Words{21365, 28243, 3, 65535}));
  EXPECT_EQ(r(Kind::input, 30001, 2), (Words{8, 9}));
  EXPECT_EQ(r(Kind::coil, 0, 10), (Words{1, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(r(Kind::discrete, 100, 3), (Words{0, 1, 1}));

  const auto missing = r(Kind::holding, 5000, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)");
  EXPECT_EQ(r(Kind::holding, 40001, 1), Words{28243}) << "the connection serves on after an exception";
}

TEST(ModbusReal, WritesOneAndSeveralRegistersAndReadsThemBack) {
  qlm_test::ModbusPeer peer(nlohmann::json::parse(R"({"units": {"3": {"holding": {"200": [0, 0, 0, 0]}}}})"));
  auto write = [&](std::uint16_t start, Words values) {
    return qlm_core::block_on(qlm_modbus::write_registers(peer.host(), peer.port(), 3, start, values, kTimeout));
  };
  // One value and several values take different function codes on the wire, so both paths are
  // written and then read back together.
  EXPECT_TRUE(write(200, {4711}));
  EXPECT_TRUE(write(201, {1, 65535, 42}));
  EXPECT_EQ(qlm_core::block_on(qlm_modbus::read(peer.host(), peer.port(), 3, Kind::holding, 200, 4, kTimeout)),
            (Words{4711, 1, 65535, 42}));
}

TEST(ModbusReal, HostGivenByName) {
  // The name is resolved on the blocking pool; repeated, since a fault there showed only at times.
  qlm_test::ModbusPeer peer(nlohmann::json::parse(R"({"units": {"1": {"holding": {"0": [4711]}}}})"));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(qlm_core::block_on(qlm_modbus::read("localhost", peer.port(), 1, Kind::holding, 0, 1, kTimeout)),
              Words{4711});
}

// A name whose first address refuses (::1, as Debian's /etc/hosts lists localhost) and whose
// second is the device's IPv4 address: the client goes on to the second within the connect time.
TEST(ModbusReal, NameWithSeveralAddressesTriesEachInOrder) {
  if (!qlm_test::enter_own_netns("ModbusReal.NameWithSeveralAddressesTriesEachInOrder", true)) return;
  qlm_test::TempDir dir;
  qlm_test::write_text(dir / "hosts", "::1 zwei-adressen\n127.0.0.1 zwei-adressen\n");
  // Puts the two-line file over /etc/hosts, so the made-up name resolves to both addresses in the
  // listed order.
  ASSERT_TRUE(qlm_test::sh("mount --bind '" + (dir / "hosts").string() + "' /etc/hosts"));
  qlm_test::ModbusPeer peer(nlohmann::json::parse(R"({"units": {"1": {"holding": {"0": [4711]}}}})"));
  EXPECT_EQ(qlm_core::block_on(qlm_modbus::read("zwei-adressen", peer.port(), 1, Kind::holding, 0, 1, kTimeout)),
            Words{4711});
  // No address answers: the error names the host as given.
  const auto none = qlm_core::block_on(
      qlm_modbus::read("zwei-adressen", qlm_test::free_port(), 1, Kind::holding, 0, 1, kTimeout));
  ASSERT_FALSE(none);
  // Only the beginning is compared; the port and the reason that follow are left open.
  EXPECT_TRUE(none.error().starts_with("Keine Verbindung zu zwei-adressen:")) << none.error();
}

TEST(ModbusReal, UnknownUnitIdTimesOut) {
  qlm_test::ModbusPeer peer(nlohmann::json::parse(R"({"units": {"1": {"holding": {"0": [1]}}}})"));
  // The server knows unit 1 only and does not answer for unit 9, so the short time-out decides how
  // long the test takes.
  const auto r = qlm_core::block_on(
      qlm_modbus::read(peer.host(), peer.port(), 9, Kind::holding, 0, 1, qlm_modbus::Duration(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Antwort von Unit-ID 9 (Zeitüberschreitung)");
}

// ---------------------------------------------------------------------------------------------
// Against the scripted device.

TEST(ModbusClient, LimitsAreRefusedBeforeConnecting) {
  FakeDevice dev(answer_all);
  dev.serve();
  const auto p = dev.port();
  auto rd = [&](Kind k, std::uint16_t start, std::uint16_t count) {
    return qlm_core::block_on(qlm_modbus::read(kHost, p, 1, k, start, count, kTimeout));
  };
  auto wr = [&](std::uint16_t start, std::size_t n) {
    return qlm_core::block_on(qlm_modbus::write_registers(kHost, p, 1, start, Words(n, 1), kTimeout));
  };
  // The calls run while the table is being built. In the last two rows the count is allowed but
  // the range ends past the table: 65000 + 537 and 65535 + 2 both give 65537, one more than the
  // 65536 addresses.
  const std::pair<std::expected<Words, std::string>, const char*> reads[] = {
      {rd(Kind::holding, 0, 126), "Anzahl muss zwischen 1 und 125 liegen"},
      {rd(Kind::input, 0, 0), "Anzahl muss zwischen 1 und 125 liegen"},
      {rd(Kind::coil, 0, 2001), "Anzahl muss zwischen 1 und 2000 liegen"},
      {rd(Kind::discrete, 65000, 537), "Adresse außerhalb des Bereichs"},
      {rd(Kind::holding, 65535, 2), "Adresse außerhalb des Bereichs"},
  };
  for (const auto& [r, text] : reads) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  const std::pair<std::expected<void, std::string>, const char*> writes[] = {
      {wr(0, 0), "Anzahl muss zwischen 1 und 123 liegen"},
      {wr(0, 124), "Anzahl muss zwischen 1 und 123 liegen"},
      {wr(65535, 2), "Adresse außerhalb des Bereichs"},
  };
  for (const auto& [r, text] : writes) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  const auto empty = qlm_core::block_on(qlm_modbus::exchange(kHost, p, 1, {}, kTimeout));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Leere Anfrage ohne Funktionscode");
  // One byte over the limit of 253, and not empty, so only the length check can refuse it.
  const auto oversized = qlm_core::block_on(qlm_modbus::exchange(kHost, p, 1, Bytes(254, 16), kTimeout));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), "Anfrage zu lang (höchstens 253 Bytes)");
  // Has to come before the valid requests below, which do open a connection.
  EXPECT_EQ(dev.accepted(), 0);

  // The largest allowed requests go out.
  EXPECT_EQ(rd(Kind::holding, 0, 125), ramp(0, 125));
  // Start 65535 with count 1 ends exactly at 65536, the last range that is still allowed.
  EXPECT_EQ(rd(Kind::holding, 65535, 1), Words{65535});
  const auto coils = rd(Kind::coil, 0, 2000);
  ASSERT_TRUE(coils);
  EXPECT_EQ(coils->size(), 2000u);
  // 1998 is divisible by 3 and 1999 is not, so the last two bits of the final byte are checked for
  // position as well.
  EXPECT_EQ((*coils)[1998], 1);
  EXPECT_EQ((*coils)[1999], 0);
  // Both limits at once: 123 registers is the most one write may carry, and 65413 + 123 is 65536.
  EXPECT_TRUE(wr(65413, 123));
  EXPECT_EQ(dev.accepted(), 1);
}

TEST(ModbusClient, FramesCarryRisingTransactionIdsAndTheRightWriteFunction) {
  FakeDevice dev(answer_all);
  dev.serve();
  // A fresh device has a fresh port, hence a new link whose transaction ids begin at 1. The writes
  // use another unit but continue the same count.
  ASSERT_TRUE(read_regs(dev.port(), 10, 2));
  ASSERT_TRUE(qlm_core::block_on(qlm_modbus::write_registers(kHost, dev.port(), 2, 40000, {0x1234}, kTimeout)));
  ASSERT_TRUE(qlm_core::block_on(qlm_modbus::write_registers(kHost, dev.port(), 2, 40000, {1, 2}, kTimeout)));
  const auto reqs = dev.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].tid, 1);
  EXPECT_EQ(reqs[0].pdu, (Bytes{3, 0, 10, 0, 2}));
  EXPECT_EQ(reqs[1].tid, 2);
  EXPECT_EQ(reqs[1].unit, 2);
  // Address 40000 is 0x9c40. A single value goes out as function 6 with the value in place of a
  // count.
  EXPECT_EQ(reqs[1].pdu, (Bytes{6, 0x9c, 0x40, 0x12, 0x34}));
  EXPECT_EQ(reqs[2].tid, 3);
  // Two values go out as function 16: start, count 2, byte count 4, then the registers, high byte
  // first.
  EXPECT_EQ(reqs[2].pdu, (Bytes{16, 0x9c, 0x40, 0, 2, 4, 0, 1, 0, 2}));
}

TEST(ModbusClient, WriteWhoseEchoDiffersIsRefused) {
  // The right echo for writing 7 to address 5 is {6, 0, 5, 0, 7}. One answer has a different
  // value, the other is a byte short.
  for (const Bytes& answer : {Bytes{6, 0, 5, 0, 8}, Bytes{6, 0, 5, 0}}) {
    FakeDevice dev([&](Conn& c) {
      while (auto r = c.next()) c.reply(*r, answer);
    });
    dev.serve();
    const auto r = qlm_core::block_on(qlm_modbus::write_registers(kHost, dev.port(), 1, 5, {7}, kTimeout));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Das Gerät hat den Schreibbefehl nicht wie erwartet bestätigt");
  }
}

TEST(ModbusClient, ExceptionKeepsTheConnection) {
  struct Case {
    Bytes answer;
    const char* text;
  };
  // 0x83 is function 3 with the top bit set, the mark of an exception; the next byte is its code.
  // If that byte is missing, the client reports code 0.
  for (const auto& c : {Case{{0x83, 2}, "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)"},
                        Case{{0x83, 7}, "Ausnahme 7 vom Gerät"}, Case{{0x83}, "Ausnahme 0 vom Gerät"}}) {
    FakeDevice dev([&](Conn& conn) {
      auto first = conn.next();
      if (first) conn.reply(*first, c.answer);
      answer_all(conn);
    });
    dev.serve();
    const auto r = read_regs(dev.port(), 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // A sound answer on the same connection shows that an exception counts as a complete reply and
    // leaves the stream in step.
    EXPECT_EQ(read_regs(dev.port(), 4, 1), Words{4});
    EXPECT_EQ(dev.accepted(), 1);
  }
}

TEST(ModbusClient, RawExchangeReturnsTheWholeReply) {
  FakeDevice dev(answer_all);
  dev.serve();
  const auto r = qlm_core::block_on(qlm_modbus::exchange(kHost, dev.port(), 1, {5, 0, 3, 0xff, 0}, kTimeout));
  EXPECT_EQ(r, (Bytes{5, 0, 3, 0xff, 0}));
}

TEST(ModbusClient, ReplyWithForeignTransactionIdIsSkipped) {
  FakeDevice dev([](Conn& c) {
    while (auto r = c.next()) {
      // Must be passed over: its id is 100 too high, and taking it would give 0xdead instead of
      // the register.
      c.reply(*r, Bytes{3, 2, 0xde, 0xad}, static_cast<std::uint16_t>(r->tid + 100));
      c.reply(*r, sound_reply(r->pdu));
      c.reply(*r, Bytes{3, 2, 0xbe, 0xef});  // a late duplicate, read before the next reply
    }
  });
  dev.serve();
  // The duplicate of this reply is still unread when the next request goes out. By then the
  // expected id has moved on, so the second read yields 8 and not 0xbeef.
  EXPECT_EQ(read_regs(dev.port(), 7, 1), Words{7});
  EXPECT_EQ(read_regs(dev.port(), 8, 1), Words{8});
  EXPECT_EQ(dev.accepted(), 1);
}

TEST(ModbusClient, SilentDeviceTimesOutOnceAndTheNextRequestConnectsAnew) {
  // The device answers the first request, then falls silent: the short time-out runs on an open
  // connection, so it never ends a connect that a loaded machine has not finished yet.
  FakeDevice dev([](Conn& c) {
    // Only connection 0 gets an answer, and only to its first request; a later connection is
    // silent from the start.
    if (auto r = c.index() == 0 ? c.next() : std::nullopt) c.reply(*r, sound_reply(r->pdu));
    stay_silent(c);
  });
  dev.serve();
  ASSERT_EQ(read_regs(dev.port(), 3, 1, 17), Words{3});
  const auto r = read_regs(dev.port(), 0, 1, 17, qlm_modbus::Duration(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Antwort von Unit-ID 17 (Zeitüberschreitung)");
  // The device's threads record what came in at their own pace; a retry would have been sent
  // before the read returned.
  EXPECT_TRUE(eventually([&] { return dev.requests().size() >= 2; }));
  // Gives a stray retry time to arrive; without the pause the count could be checked before the
  // device had read it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dev.requests().size(), 2u) << "no second attempt after a time-out";
  EXPECT_EQ(dev.accepted(), 1);
  EXPECT_FALSE(read_regs(dev.port(), 0, 1, 17, qlm_modbus::Duration(100)));
  // The kernel completes a handshake before the acceptor sees it, so the client may be done before
  // accepted_ goes up.
  EXPECT_TRUE(eventually([&] { return dev.accepted() >= 2; }));
  EXPECT_EQ(dev.accepted(), 2);
}

TEST(ModbusClient, ShortTimeOutAfterLongOneIsHonoured) {
  FakeDevice dev([](Conn& c) {
    if (auto r = c.next()) c.reply(*r, sound_reply(r->pdu));
    stay_silent(c);
  });
  dev.serve();
  // Leaves a deadline far in the future on the link, while the answer itself comes at once.
  ASSERT_TRUE(read_regs(dev.port(), 0, 1, 1, qlm_modbus::Duration(60000)));
  const auto start = std::chrono::steady_clock::now();
  const auto r = read_regs(dev.port(), 0, 1, 1, qlm_modbus::Duration(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Antwort von Unit-ID 1 (Zeitüberschreitung)");
  // 20 s is loose enough for a loaded machine, yet well below the 60000 of the first read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the earlier, longer deadline must not count";
}

TEST(ModbusClient, ConnectionClosedWhileIdleCostsExactlyOneReconnect) {
  std::promise<void> closed;
  FakeDevice dev([&](Conn& c) {
    if (c.index() == 0) {
      if (auto r = c.next()) c.reply(*r, sound_reply(r->pdu));
      // The shutdown has to come before the promise is fulfilled: the test waits for it, so the
      // second read is sure to meet a dead connection. Only connection 0 gets here, so the promise
      // is set once.
      c.close();
      closed.set_value();
      return;
    }
    answer_all(c);
  });
  dev.serve();
  EXPECT_EQ(read_regs(dev.port(), 1, 1), Words{1});
  closed.get_future().wait();
  EXPECT_EQ(read_regs(dev.port(), 2, 1), Words{2});
  EXPECT_EQ(dev.accepted(), 2);
  const auto reqs = dev.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].conn, 1);
  EXPECT_EQ(reqs[1].tid, 3) << "the counter survives the reconnect; id 2 went out on the dead connection";
}

TEST(ModbusClient, GarbledRepliesEndInBrokenConnectionAfterTheSecondAttempt) {
  struct Case {
    std::function<Bytes(const Request&)> answer;
    const char* text;
  };
  // The ids match the request in every case, so the fault lies elsewhere: a length of 1 leaves no
  // room for a function code, 261 is more than the 254 that a full PDU and the unit byte need, and
  // the last answers function 3 with function 4.
  const Case cases[] = {
      {[](const Request& r) { return Conn::frame(r.tid, 1, {3, 2, 0}, 1); }, "Verbindung unterbrochen (ungültige Antwort)"},
      {[](const Request& r) { return Conn::frame(r.tid, 1, Bytes(300, 3), 261); },
       "Verbindung unterbrochen (ungültige Antwort)"},
      {[](const Request& r) { return Conn::frame(r.tid, 1, {4, 2, 0, 1}); },
       "Verbindung unterbrochen (unerwartete Antwort)"},
  };
  for (const auto& c : cases) {
    FakeDevice dev([&](Conn& conn) {
      while (auto r = conn.next()) conn.send(c.answer(*r));
    });
    dev.serve();
    const auto r = read_regs(dev.port(), 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // Unlike a time-out, a garbled reply is tried again, once, on a new connection; the error is
    // reported after that one fails too.
    EXPECT_EQ(dev.accepted(), 2);
  }
}

TEST(ModbusClient, ConnectFailures) {
  const qlm_test::RefusedPort refused;
  const auto refused_port = refused.port();
  auto r = read_regs(refused_port, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Verbindung zu 127.0.0.1:" + std::to_string(refused_port) + " (Connection refused)");

  // A device whose accept queue is full drops the handshake: the connect runs into the time-out.
  FakeDevice full(stay_silent, 0);
  std::vector<int> fillers;
  // With a backlog of 0 the queue holds very few connections, and as serve() is not called nothing
  // empties it. The sockets are non-blocking because a connect beyond the queue would hang here.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  r = read_regs(full.port(), 0, 1, 1, qlm_modbus::Duration(300));
  // Closed before the assertion, which leaves the test at once if it fails.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Verbindung zu 127.0.0.1:" + std::to_string(full.port()) + " (Zeitüberschreitung)");
}

TEST(ModbusClient, DeviceThatDropsTheLinkAndThenRefusesGivesTheConnectError) {
  FakeDevice* self = nullptr;
  FakeDevice dev([&](Conn& c) {
    if (auto r = c.next()) c.reply(*r, sound_reply(r->pdu));
    // Listening stops before the link is dropped; the other way round, the client could reconnect
    // in the gap and be accepted.
    self->stop_listening();
    c.close();
  });
  // Set before serve() starts any thread, so the script does not meet a null pointer.
  self = &dev;
  dev.serve();
  EXPECT_EQ(read_regs(dev.port(), 1, 1), Words{1});
  const auto r = read_regs(dev.port(), 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keine Verbindung zu 127.0.0.1:" + std::to_string(dev.port()) + " (Connection refused)");
}

TEST(ModbusClient, NeverTwoRequestsInFlightToOneHostAndPort) {
  std::atomic<bool> overlap{false};
  FakeDevice dev([&](Conn& c) {
    while (auto r = c.next()) {
      // Waits up to 3 ms before each answer to give an overlapping request time to show. That adds
      // at most about 72 ms over 24 requests, far less than the time-out of those waiting their
      // turn.
      if (c.readable_within(3)) overlap = true;  // a second request before this reply
      c.reply(*r, sound_reply(r->pdu));
    }
  });
  dev.serve();
  std::vector<std::future<std::expected<Words, std::string>>> tasks;
  for (std::uint8_t unit = 1; unit <= 24; ++unit) {
    tasks.push_back(boost::asio::co_spawn(
        qlm_core::io(), qlm_modbus::read(kHost, dev.port(), unit, Kind::input, unit, 1, kTimeout),
        boost::asio::use_future));
  }
  // Each task reads the address equal to its own unit, so a reply handed to the wrong caller would
  // show as a wrong value.
  for (std::uint8_t unit = 1; unit <= 24; ++unit) EXPECT_EQ(tasks[unit - 1].get(), Words{unit});
  EXPECT_FALSE(overlap);
  // Rules out the other way to overlap, a second connection, which the check inside the script
  // would not notice.
  EXPECT_EQ(dev.accepted(), 1);
  EXPECT_EQ(dev.requests().size(), 24u);
}

TEST(ModbusPool, ReaperClosesOnlyLinksIdleForMoreThanThirtySeconds) {
  FakeDevice dev(answer_all);
  dev.serve();
  // Taken before the read, so at this time plus 30 s the link has been idle for 30 s at most.
  // Passing the time in saves the test from really waiting.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(read_regs(dev.port(), 0, 1));

  // The pool is the process's: links of other tests may be reaped too, so the checks look at
  // this device's connections only.
  qlm_modbus::reap_once(before + 30s);
  ASSERT_TRUE(read_regs(dev.port(), 0, 1));
  EXPECT_EQ(dev.accepted(), 1) << "exactly 30 s idle keeps the connection";

  // Taken after the read this time, so 30.5 s later the link is certain to be over the limit.
  const auto last = std::chrono::steady_clock::now();
  EXPECT_GE(qlm_modbus::reap_once(last + 30500ms), 1u);
  ASSERT_TRUE(read_regs(dev.port(), 0, 1));
  EXPECT_EQ(dev.accepted(), 2) << "the link stays in the pool and connects anew";
}

TEST(ModbusPool, ReaperSkipsALinkWhileAnExchangeRuns) {
  std::promise<void> asked;
  FakeDevice dev([&](Conn& c) {
    if (c.next()) asked.set_value();
    stay_silent(c);
  });
  dev.serve();
  auto pending = boost::asio::co_spawn(
      qlm_core::io(), qlm_modbus::read(kHost, dev.port(), 1, Kind::holding, 0, 1, qlm_modbus::Duration(400)),
      boost::asio::use_future);
  // Once the device has the request, the exchange is surely under way and the reaper meets a link
  // in use.
  asked.get_future().wait();
  // An hour ahead makes any idle link overdue, so only the running exchange can keep this one
  // open.
  qlm_modbus::reap_once(std::chrono::steady_clock::now() + 1h);  // other tests' idle links may go
  const auto r = pending.get();
  ASSERT_FALSE(r);
  // A reaped connection would end the exchange at once with a connection error.
  EXPECT_EQ(r.error(), "Keine Antwort von Unit-ID 1 (Zeitüberschreitung)");
  EXPECT_EQ(dev.accepted(), 1);
}

}  // namespace
