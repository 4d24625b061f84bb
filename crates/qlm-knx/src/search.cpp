// The search for KNXnet/IP interfaces: the multicast SEARCH_REQUEST and a DESCRIPTION_REQUEST
// to every given address, twice, then the answers collected for a fixed time.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qlm_knx/tunnel.hpp"

namespace qlm_knx::tunnel {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using knxip::Bytes;
using knxip::DeviceInfo;
using knxip::Endpoint;
using knxip::View;
using namespace std::chrono_literals;

constexpr std::uint16_t kKnxPort = 3671;
constexpr qlm_core::Ipv4 kSearchGroup = qlm_core::Ipv4::of(224, 0, 23, 12);
constexpr std::uint16_t kSearchResponse = 0x0202;
constexpr std::uint16_t kDescriptionRequest = 0x0203;
constexpr std::uint16_t kDescriptionResponse = 0x0204;

udp::endpoint udp_endpoint(qlm_core::Ipv4 ip, std::uint16_t port) { return {asio::ip::address_v4(ip.value), port}; }

// Reads two octets, the high one first. The caller must already have checked that at + 1 lies
// inside d. The octets 0E 57 give 0x0E57, which is 3671.
std::uint16_t be16(View d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }

Bytes description_request(Endpoint reply) {
  const std::uint8_t hpai[8] = {8,
                                1,
                                static_cast<std::uint8_t>(reply.ip.value >> 24),
                                static_cast<std::uint8_t>(reply.ip.value >> 16),
                                static_cast<std::uint8_t>(reply.ip.value >> 8),
                                static_cast<std::uint8_t>(reply.ip.value),
                                static_cast<std::uint8_t>(reply.port >> 8),
                                static_cast<std::uint8_t>(reply.port)};
  return knxip::frame(kDescriptionRequest, hpai);
}

// A record from one datagram of an interface: a DESCRIPTION_RESPONSE (control endpoint: the
// sender at port 3671) or a SEARCH_RESPONSE (its HPAI, or the sender when that is 0.0.0.0).
std::optional<DeviceInfo> read_answer(View d, Endpoint sender) {
  // A KNXnet/IP header states its own length 6 and version 0x10. The size test stands first
  // because the reads of the header below rely on it.
  if (d.size() < 6 || d[0] != 6 || d[1] != 0x10) return std::nullopt;
  const std::size_t total = be16(d, 4);
  // The stated length must cover the header and fit what was received. Octets beyond it are left
  // out of the subspans below.
  if (total < 6 || total > d.size()) return std::nullopt;
  switch (be16(d, 2)) {
    case kDescriptionResponse: return knxip::parse_dibs(d.subspan(6, total - 6), {sender.ip, kKnxPort});
    case kSearchResponse: {
      // Header and HPAI take 6 + 8 = 14 octets, so the description blocks start at 14, and the
      // check covers the reads up to d[13].
      if (total < 14 || d[6] != 8) return std::nullopt;
      const qlm_core::Ipv4 ip{static_cast<std::uint32_t>(d[8]) << 24 | static_cast<std::uint32_t>(d[9]) << 16 |
                              static_cast<std::uint32_t>(d[10]) << 8 | d[11]};
      const Endpoint control = ip.value == 0 ? sender : Endpoint{ip, be16(d, 12)};
      return knxip::parse_dibs(d.subspan(14, total - 14), control);
    }
    default: return std::nullopt;
  }
}

constexpr auto kBetweenPasses = 400ms;
constexpr auto kAfterBurst = 15ms;
// The count runs on across both passes. With 100 addresses the pauses follow requests 64, 128 and
// 192, the last two falling in the second pass.
constexpr std::size_t kBurst = 64;
constexpr auto kCollect = 2500ms;

// The wait reports its error in a tuple, so a cancelled timer ends the pause early instead of
// throwing. A new expiry cancels waits pending on the timer, so it serves one pause at a time.
asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The outcome of one wait; size has a meaning only when timed_out and error are both unset.
struct Received {
  bool timed_out = false;
  boost::system::error_code error;
  std::size_t size = 0;
};

// The next datagram, or the deadline; the loser of the race is cancelled.
asio::awaitable<Received> receive_until(udp::socket& socket, std::vector<std::uint8_t>& buffer,
                                        udp::endpoint& from, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline is absolute, so repeated calls share one time limit however many datagrams
  // arrive.
  asio::steady_timer timer(socket.get_executor(), deadline);
  // Index 0 is the receive and index 1 the timer. Because as_tuple turns a socket error into an
  // ordinary result, a failed receive also wins the race at once.
  const auto got = co_await (socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return Received{true, {}, 0};
  const auto [error, size] = std::get<0>(got);
  co_return Received{false, error, size};
}

// The multicast search, then the unicast sweep taken twice.
asio::awaitable<void> send_requests(udp::socket& socket, Endpoint own, const std::vector<qlm_core::Ipv4>& addresses) {
  boost::system::error_code ec;
  const Bytes search_request = knxip::search_request(own);
  const udp::endpoint group = udp_endpoint(kSearchGroup, kKnxPort);
  // The overload with an error code does not throw, so one unreachable target does not end the
  // sweep.
  socket.send_to(asio::buffer(search_request), group, 0, ec);
  asio::steady_timer timer(socket.get_executor());
  // The local address towards each /24, looked up once.
  std::map<std::uint32_t, qlm_core::Ipv4> reply_ip;
  const std::size_t n = addresses.size();
  // One counter covers both passes: below n is the first, from n on the second. Without addresses
  // the loop is skipped, and the multicast goes out just once.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    if (i == n) {
      co_await pause(timer, kBetweenPasses);
      socket.send_to(asio::buffer(search_request), group, 0, ec);
    }
    const qlm_core::Ipv4 target = addresses[i % n];
    auto [it, fresh] = reply_ip.try_emplace(target.value >> 8);
    if (fresh) it->second = local_ip_for(target);
    const Endpoint reply{it->second.value == 0 ? own.ip : it->second, own.port};
    socket.send_to(asio::buffer(description_request(reply)), udp_endpoint(target, kKnxPort), 0, ec);
    if (i % kBurst == kBurst - 1) co_await pause(timer, kAfterBurst);
  }
}

// The answers until `deadline`, the first record per host kept, sorted by host text.
asio::awaitable<std::vector<DeviceInfo>> collect(udp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  std::vector<DeviceInfo> found;
  // A longer datagram is cut to this size, and read_answer then drops it because its stated length
  // exceeds what is there.
  std::vector<std::uint8_t> buffer(1024);
  for (;;) {
    udp::endpoint from;
    const Received got = co_await receive_until(socket, buffer, from, deadline);
    if (got.timed_out) break;
    if (got.error) {
      // A receive that keeps failing at once would beat the timer each time, so the clock is
      // checked here to end the loop.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    // to_v4 throws for any other kind of address.
    if (!from.address().is_v4()) continue;
    const Endpoint sender{qlm_core::Ipv4{from.address().to_v4().to_uint()}, from.port()};
    auto info = read_answer(View(buffer.data(), got.size), sender);
    if (!info) continue;
    // One interface can answer both multicasts and both unicast requests, which makes up to four
    // datagrams for one record.
    if (std::none_of(found.begin(), found.end(), [&](const DeviceInfo& f) { return f.host == info->host; }))
      found.push_back(std::move(*info));
  }
  std::sort(found.begin(), found.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.host < b.host; });
  co_return found;
}

}  // namespace

boost::asio::awaitable<std::vector<DeviceInfo>> search(std::vector<qlm_core::Ipv4> addresses) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick a free one. Binding to the address used towards the group gives
  // local_endpoint an address that can be written into the requests.
  if (!ec) socket.bind(udp_endpoint(local_ip_for(kSearchGroup), 0), ec);
  // Each step runs only if the one before succeeded, so the single check below covers open, bind
  // and the endpoint query.
  const udp::endpoint local = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return std::vector<DeviceInfo>{};
  socket.set_option(asio::ip::multicast::hops(4), ec);
  co_await send_requests(socket, {qlm_core::Ipv4{local.address().to_v4().to_uint()}, local.port()}, addresses);
  // The collecting time starts after the last request. Answers that arrived during the sweep wait
  // in the socket's receive buffer and are read first.
  co_return co_await collect(socket, std::chrono::steady_clock::now() + kCollect);
}

}  // namespace qlm_knx::tunnel
