// The interface search against knxd on port 3671 and against scripted interfaces: what it
// finds, in which order, and what it sends. Each test runs in a network namespace of its own
// (UDP port 3671, the search group routed on lo).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "qlm_core/runtime.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_knx/tunnel.hpp"
#include "qlm_test/netns.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_knx::knxip;
using qlm_core::Ipv4;

// The text must be a valid IPv4 address, because the parse result is dereferenced without a check.
Ipv4 ip(const char* text) { return *Ipv4::parse(text); }

// Blocks the calling test thread until the search coroutine has finished, so a test looks at the
// recorded traffic only after the search has returned.
std::vector<DeviceInfo> search(std::vector<Ipv4> addresses) {
  return qlm_core::block_on(qlm_knx::tunnel::search(std::move(addresses)));
}

TEST(KnxSearch, FindsKnxd) {
  if (!qlm_test::enter_own_netns("KnxSearch.FindsKnxd")) return;
  qlm_test::KnxdPeer knxd(4, 3671);
  for (const auto& list : {std::vector<Ipv4>{}, std::vector<Ipv4>{ip("127.0.0.1")}}) {
    const auto found = search(list);
    ASSERT_EQ(found.size(), 1u) << list.size();
    EXPECT_EQ(found[0].name, "knxd");
    EXPECT_EQ(found[0].pa, "0.0.1");
    EXPECT_TRUE(found[0].tunnelling);
    EXPECT_EQ(found[0].port, 3671);
    EXPECT_EQ(found[0].host, "127.0.0.1");
  }
}

// Everything the search sends, seen on one socket at 0.0.0.0:3671 that has joined the search
// group: in the order sent, with the address it went to. Answers go out from sockets of the
// interfaces' own addresses (each on a port of its own), scripted per request.
class Wire {
 public:
  struct Seen {
    std::string to;  // destination address
    Bytes bytes;
  };
  // Answers to a request that went to `to`: each datagram sent from the answering host.
  using Script = std::function<std::vector<std::pair<std::string, Bytes>>(const Seen&)>;

  // The receiving thread starts last, in the body, when the socket is set up and every member it
  // uses has been constructed.
  explicit Wire(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3671);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr("224.0.23.12");
    m.imr_interface.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    // A receive gives up after 100 ms so that run() gets back to its check of stop_; with an
    // endless wait the join in the destructor could hang.
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before anything is closed, because it still reads from fd_ and sends
  // through the sockets in senders_. After the join the map needs no lock.
  ~Wire() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (const auto& [host, fd] : senders_) ::close(fd);
  }
  // Returns a copy made under the lock, since the receiving thread may still be appending.
  std::vector<Seen> seen() {
    std::lock_guard l(mutex_);
    return seen_;
  }
  // The port the host answers from.
  std::uint16_t port_of(const std::string& host) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(sender(host), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  // Creates the host's socket on first use and keeps it until destruction, so port_of reports the
  // same port that the answers come from. The port is left at 0 in bind, which lets the kernel
  // choose a free one.
  int sender(const std::string& host) {
    std::lock_guard l(senders_mutex_);
    auto [it, fresh] = senders_.try_emplace(host, -1);
    if (fresh) {
      it->second = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = inet_addr(host.c_str());
      EXPECT_EQ(::bind(it->second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
    }
    return it->second;
  }

  void run() {
    while (!stop_) {
      std::uint8_t buf[1500];
      char control[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      // Covers the time-out as well as an empty datagram; both lead back to the check of stop_.
      if (n <= 0) continue;
      Seen s;
      s.bytes.assign(buf, buf + n);
      // The socket is bound to the wildcard address, so only the packet-info control message tells
      // whether a datagram went to the group or to one host.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          s.to = inet_ntoa(info.ipi_addr);
        }
      {
        // The request is recorded before the script answers it, so a request whose answer has
        // reached the search is already in the list.
        std::lock_guard l(mutex_);
        seen_.push_back(s);
      }
      // A 6-byte header and an 8-byte endpoint block make 14 bytes. Shorter datagrams stay
      // recorded but get no answer, as the return address below would lie past their end.
      if (s.bytes.size() < 14) continue;
      sockaddr_in back{};
      back.sin_family = AF_INET;
      // Address and port are already in network byte order in the frame, so they are copied
      // without swapping. Answers go to the endpoint the request names, not to its source address.
      std::memcpy(&back.sin_addr.s_addr, &s.bytes[8], 4);
      std::memcpy(&back.sin_port, &s.bytes[12], 2);
      for (const auto& [host, d] : script_(s))
        ::sendto(sender(host), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&back), sizeof back);
    }
  }

  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  // The map is used by the receiving thread when it answers and by the test thread through
  // port_of.
  std::mutex senders_mutex_;
  std::map<std::string, int> senders_;
};

// Reads the two service bytes high byte first: 0x02, 0x01 gives 0x0201. The frame must have at
// least four bytes.
std::uint16_t frame_service(const Bytes& f) { return static_cast<std::uint16_t>(f[2] << 8 | f[3]); }

// A DEVICE_INFO block naming the interface, and a service-family block with tunnelling.
Bytes dibs(const std::string& name, bool with_device_info = true) {
  Bytes out;
  if (with_device_info) {
    Bytes d(54, 0);
    d[0] = 54;
    d[1] = 0x01;
    d[2] = 0x02;  // TP1
    d[4] = 0x11;  // 1.1.0
    // The name field fills the last 30 bytes of the block (24 + 30 = 54), so a longer name is cut
    // and a shorter one stays padded with zeros.
    for (std::size_t i = 0; i < name.size() && i < 30; ++i) d[24 + i] = static_cast<std::uint8_t>(name[i]);
    out = d;
  }
  out.insert(out.end(), {4, 0x02, 0x04, 0x01});
  return out;
}

Bytes with_header(std::uint16_t service, const Bytes& body) { return frame(service, body); }

Bytes search_response(const std::string& hpai_ip, std::uint16_t port, const Bytes& blocks) {
  Bytes body{8, 1};
  const auto a = ip(hpai_ip.c_str()).value;
  body.insert(body.end(), {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                           static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
                           static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  body.insert(body.end(), blocks.begin(), blocks.end());
  return with_header(0x0202, body);
}

TEST(KnxSearch, ScriptedInterfaces) {
  if (!qlm_test::enter_own_netns("KnxSearch.ScriptedInterfaces")) return;
  const Bytes good_description = with_header(0x0204, dibs("drei"));
  // Each of the three copies breaks one header field: the header length, the version, or the total
  // length, which goes from 64 (6 + 54 + 4) to 65.
  Bytes bad_length = good_description;
  bad_length[0] = 5;
  Bytes bad_version = good_description;
  bad_version[1] = 0x11;
  Bytes too_long = good_description;
  too_long[5] = static_cast<std::uint8_t>(too_long[5] + 1);
  // The script captures this counter by reference, so it is declared before the wire and outlives
  // its thread.
  std::atomic<int> description_answers{0};
  Wire wire([&](const Wire::Seen& s) -> std::vector<std::pair<std::string, Bytes>> {
    if (frame_service(s.bytes) == 0x0201)  // the search: .20 without an address of its own, .5 for .7
      return {{"127.0.0.20", search_response("0.0.0.0", 0, dibs("zwanzig"))},
              {"127.0.0.5", search_response("127.0.0.7", 3700, dibs("sieben"))},
              {"127.0.0.9", search_response("0.0.0.0", 0, dibs("ohne", false))}};
    // The counter rises only for requests to .3. Its first request gets three malformed frames and
    // then the good one, which must still be accepted; its second request gets nothing, and the
    // entry must survive that.
    if (s.to == "127.0.0.3" && description_answers++ == 0)
      return {{"127.0.0.3", bad_length}, {"127.0.0.3", bad_version}, {"127.0.0.3", too_long},
              {"127.0.0.3", good_description}};
    if (s.to == "127.0.0.100") return {{"127.0.0.100", with_header(0x0204, dibs("hundert"))}};
    // This longer name must not show up in the result: what .20 said in its search response takes
    // precedence.
    if (s.to == "127.0.0.20") return {{"127.0.0.20", with_header(0x0204, dibs("zwanzig per Beschreibung"))}};
    return {};
  });

  const std::vector<Ipv4> targets = {ip("127.0.0.3"), ip("127.0.0.20"), ip("127.0.0.100")};
  const auto found = search(targets);
  std::vector<std::tuple<std::string, std::uint16_t, std::string>> got;
  for (const auto& f : found) got.emplace_back(f.host, f.port, f.name);
  // The order is that of the host text, so .100 comes before .20 and .3. The entry for .20 carries
  // the port its datagrams came from, .7 stands in for the answering .5, and .9 is absent because
  // it sent no device information.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::uint16_t, std::string>>{
                     {"127.0.0.100", 3671, "hundert"},
                     {"127.0.0.20", wire.port_of("127.0.0.20"), "zwanzig"},
                     {"127.0.0.3", 3671, "drei"},
                     {"127.0.0.7", 3700, "sieben"}}));

  // Out went: the search, the first pass, the search again, the second pass; every request
  // with the search socket's port, the description requests with the address towards their target.
  const auto seen = wire.seen();
  // Two passes of one search and three description requests make 8; a different count stops the
  // test before expected is indexed.
  ASSERT_EQ(seen.size(), 8u);
  const std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {0x0201, "224.0.23.12"}, {0x0203, "127.0.0.3"},   {0x0203, "127.0.0.20"}, {0x0203, "127.0.0.100"},
      {0x0201, "224.0.23.12"}, {0x0203, "127.0.0.3"},   {0x0203, "127.0.0.20"}, {0x0203, "127.0.0.100"}};
  // The first request's port is the reference for the others, which shows that they all name one
  // receiving socket.
  const Bytes port(seen[0].bytes.begin() + 12, seen[0].bytes.begin() + 14);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& s = seen[i];
    EXPECT_EQ(std::make_pair(frame_service(s.bytes), s.to), expected[i]) << i;
    ASSERT_EQ(s.bytes.size(), 14u) << i;
    EXPECT_EQ(Bytes(s.bytes.begin() + 6, s.bytes.begin() + 8), (Bytes{8, 1})) << i;
    const auto towards = qlm_knx::tunnel::local_ip_for(
        s.to == "224.0.23.12" ? ip("224.0.23.12") : ip(s.to.c_str()));
    EXPECT_EQ(static_cast<std::uint32_t>(s.bytes[8]) << 24 | s.bytes[9] << 16 | s.bytes[10] << 8 | s.bytes[11],
              towards.value) << i;
    EXPECT_EQ(Bytes(s.bytes.begin() + 12, s.bytes.end()), port) << i;
  }
}

// Without targets the search is not repeated, even when nobody answers.
TEST(KnxSearch, EmptyListSendsOneSearch) {
  if (!qlm_test::enter_own_netns("KnxSearch.EmptyListSendsOneSearch")) return;
  Wire wire([](const Wire::Seen&) { return std::vector<std::pair<std::string, Bytes>>{}; });
  EXPECT_TRUE(search({}).empty());
  const auto seen = wire.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(frame_service(seen[0].bytes), 0x0201);
  EXPECT_EQ(seen[0].to, "224.0.23.12");
}

}  // namespace
