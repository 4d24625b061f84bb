#include "qlm_modbus/client.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "frame.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_modbus/pool.hpp"

namespace qlm_modbus {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
using ByteResult = std::expected<Bytes, std::string>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An asynchronous lock that parks waiters instead of threads, in arrival order. It is a channel
// with one slot: holding the lock means having put a token into the slot.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  asio::awaitable<void> lock() {
    if (slot_.try_send(error_code{})) co_return;
    co_await slot_.async_send(error_code{}, asio::use_awaitable);
  }
  bool try_lock() { return slot_.try_send(error_code{}); }
  // Takes the token out; the first waiter's token moves into the slot, which hands it the lock.
  void unlock() { slot_.try_receive([](error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(error_code)> slot_;
};

// One pooled connection to one host and port. Socket, timer and bookkeeping live on the device
// thread (qlm_core::device_io), so a time-out that closes the socket never races with the
// exchange that waits on it; `lock` keeps exchanges one at a time.
struct Link {
  explicit Link(asio::io_context& io) : socket(io), timer(io), lock(io.get_executor()) {}

  tcp::socket socket;  // open = connected
  asio::steady_timer timer;
  AsyncMutex lock;
  Clock::time_point last_use = Clock::now();
  std::uint16_t tid = 0;

  // The deadline of the running step (connect, or one transaction). The timer is not set anew for
  // every step: a pending wait that ends before the deadline simply waits again, so a device
  // polled with the same time-out costs no timer work per request.
  Clock::time_point deadline{};
  bool deadline_set = false;
  bool watching = false;  // a wait of the timer is pending
  bool expired = false;

  std::array<std::uint8_t, frame::kHeaderSize + frame::kMaxRequestPdu> out{};
  // Received bytes not yet taken, from the front.
  std::array<std::uint8_t, frame::kMaxFrame> in{};
  std::size_t have = 0;

  void disconnect() {
    error_code ignored;
    socket.close(ignored);
    have = 0;
  }
};

void watch(const std::shared_ptr<Link>& link) {
  link->watching = true;
  link->timer.expires_at(link->deadline);
  link->timer.async_wait([link](error_code ec) {
    if (ec) return;  // set anew by arm(), which waits again itself
    Link& l = *link;
    if (!l.deadline_set) {
      l.watching = false;
    } else if (Clock::now() >= l.deadline) {
      l.watching = false;
      l.deadline_set = false;
      l.expired = true;
      l.disconnect();  // ends whatever waits on the socket
    } else {
      watch(link);
    }
  });
}

// Sets the deadline of the next step; when it passes, the socket is closed.
void arm(const std::shared_ptr<Link>& link, Duration timeout) {
  Link& l = *link;
  l.deadline = Clock::now() + timeout;
  l.deadline_set = true;
  l.expired = false;
  if (!l.watching || l.timer.expiry() > l.deadline) watch(link);
}

// Ends the deadline; returns whether it had passed.
bool disarm(Link& link) {
  link.deadline_set = false;
  return link.expired;
}

class Unlock {
 public:
  explicit Unlock(Link& link) : link_(link) {}
  ~Unlock() { link_.lock.unlock(); }
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;

 private:
  Link& link_;
};

}  // namespace

struct Pool {
  std::mutex mutex;  // held only to find, insert or copy links, never across a wait
  std::map<std::string, std::shared_ptr<Link>> links;
};

namespace {

asio::awaitable<void> reaper() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kReapInterval);
    co_await timer.async_wait(kTuple);
    reap_once(Clock::now());
  }
}

std::shared_ptr<Link> link_for(const std::string& key) {
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  auto& link = p.links[key];
  if (!link) link = std::make_shared<Link>(qlm_core::device_io());
  return link;
}

struct Transaction {
  frame::Outcome outcome;
  std::string text;
  Bytes reply;
};

Transaction link_failure(std::string text) { return {frame::Outcome::failure, std::move(text), {}}; }

// Reads until the link's buffer holds at least `n` bytes (n <= its size).
asio::awaitable<error_code> fill(Link& l, std::size_t n) {
  while (l.have < n) {
    const auto room = asio::buffer(l.in.data() + l.have, l.in.size() - l.have);
    auto [ec, got] = co_await l.socket.async_read_some(room, kTuple);
    if (ec) co_return ec;
    l.have += got;
  }
  co_return error_code{};
}

// Drops the first `n` bytes of the link's buffer.
void take(Link& l, std::size_t n) {
  std::copy(l.in.begin() + static_cast<std::ptrdiff_t>(n), l.in.begin() + static_cast<std::ptrdiff_t>(l.have),
            l.in.begin());
  l.have -= n;
}

// One request and its reply on the link's open connection. Frames with another transaction id
// are skipped; the caller's deadline keeps running meanwhile.
asio::awaitable<Transaction> transact(Link& l, std::uint16_t tid, std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  const std::uint8_t function = pdu[0];
  const std::size_t size = frame::encode(tid, unit, pdu, l.out.data());
  // The request goes out in one write; the send buffer nearly always has room, so try at once.
  std::size_t sent = 0;
  if (l.socket.non_blocking()) {
    error_code ec;
    sent = l.socket.write_some(asio::buffer(l.out.data(), size), ec);
    if (ec && ec != asio::error::would_block) co_return link_failure(ec.message());
  }
  if (sent < size) {
    auto [wec, n] = co_await asio::async_write(l.socket, asio::buffer(l.out.data() + sent, size - sent), kTuple);
    if (wec) co_return link_failure(wec.message());
  }
  for (;;) {
    if (auto rec = co_await fill(l, frame::kHeaderSize)) co_return link_failure(rec.message());
    const auto header = frame::decode_header(std::span(l.in).first<frame::kHeaderSize>());
    if (!header) co_return link_failure(frame::kBadLength);
    const std::size_t total = frame::kHeaderSize + header->pdu_size;
    if (auto rec = co_await fill(l, total)) co_return link_failure(rec.message());
    if (header->tid != tid) {
      take(l, total);
      continue;
    }
    const auto reply = std::span<const std::uint8_t>(l.in).subspan(frame::kHeaderSize, header->pdu_size);
    auto verdict = frame::judge(function, reply);
    Transaction done{verdict.outcome, std::move(verdict.text), {}};
    if (done.outcome == frame::Outcome::reply) done.reply.assign(reply.begin(), reply.end());
    take(l, total);  // bytes after the reply wait for the next transaction
    co_return done;
  }
}

// A literal address is used as it is; a name goes to the system resolver on the blocking pool.
// Every address of a name counts, in the resolver's order (a name may list ::1 before the IPv4
// address its device listens on).
asio::awaitable<std::vector<asio::ip::address>> resolve(const std::string& host) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  co_return co_await qlm_core::run_blocking([&host]() -> std::vector<asio::ip::address> {
    tcp::resolver resolver(qlm_core::blocking_pool().get_executor());
    error_code rec;
    const auto found = resolver.resolve(host, "", rec);
    std::vector<asio::ip::address> out;
    if (rec) return out;
    for (const auto& entry : found)
      if (std::find(out.begin(), out.end(), entry.endpoint().address()) == out.end())
        out.push_back(entry.endpoint().address());
    return out;
  });
}

std::string endpoint_text(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// The beginnings of the errors of a device that does not answer; is_silence knows them.
constexpr std::string_view kNoConnection = "Keine Verbindung zu ";
constexpr std::string_view kNoAnswer = "Keine Antwort von Unit-ID ";
constexpr std::string_view kBroken = "Verbindung unterbrochen (";
constexpr std::string_view kAddress = "Adresse ";
constexpr std::string_view kNotFound = " nicht gefunden";

// The attempts of one exchange, run on the device thread while the caller holds the link.
// A second attempt follows only a failure of the connection itself.
asio::awaitable<ByteResult> attempts(std::shared_ptr<Link> link, std::string host, std::uint16_t port,
                                     std::uint8_t unit, std::span<const std::uint8_t> pdu, Duration timeout) {
  Link& l = *link;
  for (int attempt = 1;; ++attempt) {
    if (!l.socket.is_open()) {
      const auto addresses = co_await resolve(host);
      if (addresses.empty()) co_return std::unexpected(std::string(kAddress) + host + std::string(kNotFound));
      // One connect time for all of them: the next address is tried when one refuses or fails.
      arm(link, timeout);
      error_code ec;
      for (const auto& address : addresses) {
        l.disconnect();
        std::tie(ec) = co_await l.socket.async_connect(tcp::endpoint(address, port), kTuple);
        if (!ec || l.expired) break;
      }
      const bool expired = disarm(l);
      if (expired || ec) {
        l.disconnect();
        co_return std::unexpected(std::string(kNoConnection) + endpoint_text(host, port) + " (" +
                                  (expired ? std::string("Zeitüberschreitung") : ec.message()) + ")");
      }
      error_code ignored;
      l.socket.set_option(tcp::no_delay(true), ignored);
      l.socket.non_blocking(true, ignored);
    }
    arm(link, timeout);
    auto done = co_await transact(l, ++l.tid, unit, pdu);
    if (disarm(l)) {
      l.disconnect();
      co_return std::unexpected(std::string(kNoAnswer) + std::to_string(unit) + " (Zeitüberschreitung)");
    }
    switch (done.outcome) {
      case frame::Outcome::reply: co_return std::move(done.reply);
      case frame::Outcome::exception: co_return std::unexpected(done.text);
      case frame::Outcome::failure:
        l.disconnect();
        if (attempt == 2) co_return std::unexpected(std::string(kBroken) + done.text + ")");
        break;
    }
  }
}

std::uint8_t function_of(Kind kind) {
  switch (kind) {
    case Kind::holding: return 3;
    case Kind::input: return 4;
    case Kind::coil: return 1;
    case Kind::discrete: return 2;
  }
  return 3;
}

}  // namespace

bool is_silence(std::string_view error) {
  return error.starts_with(kNoConnection) || error.starts_with(kNoAnswer) || error.starts_with(kBroken) ||
         (error.starts_with(kAddress) && error.ends_with(kNotFound));
}

Pool& pool() {
  // Never destroyed: the reaper and the links live until the process ends.
  static Pool* const p = [] {
    auto* created = new Pool();
    asio::co_spawn(qlm_core::device_io(), reaper(), asio::detached);
    return created;
  }();
  return *p;
}

std::size_t reap_once(Clock::time_point now) {
  std::vector<std::shared_ptr<Link>> links;
  {
    Pool& p = pool();
    std::lock_guard guard(p.mutex);
    links.reserve(p.links.size());
    for (const auto& [key, link] : p.links) links.push_back(link);
  }
  std::size_t closed = 0;
  for (const auto& link : links) {
    if (!link->lock.try_lock()) continue;  // an exchange is running on it
    Unlock unlock(*link);
    if (link->socket.is_open() && now - link->last_use > kIdleLimit) {
      link->disconnect();
      ++closed;
    }
  }
  return closed;
}

std::string exception_text(std::uint8_t code) { return frame::exception_text(code); }

asio::awaitable<ByteResult> exchange(std::string host, std::uint16_t port, std::uint8_t unit, Bytes pdu,
                                     Duration timeout) {
  // From a handler on a worker thread: once over to the device thread and back.
  if (!qlm_core::on_device_thread())
    co_return co_await asio::co_spawn(qlm_core::device_io(), exchange(std::move(host), port, unit, std::move(pdu), timeout),
                                      asio::use_awaitable);
  if (pdu.empty()) co_return std::unexpected("Leere Anfrage ohne Funktionscode");
  if (pdu.size() > frame::kMaxRequestPdu) {
    co_return std::unexpected("Anfrage zu lang (höchstens " + std::to_string(frame::kMaxRequestPdu) + " Bytes)");
  }
  auto link = link_for(endpoint_text(host, port));
  co_await link->lock.lock();
  Unlock unlock(*link);
  link->last_use = Clock::now();
  co_return co_await attempts(link, std::move(host), port, unit, pdu, timeout);
}

asio::awaitable<std::expected<std::vector<std::uint16_t>, std::string>> read(std::string host, std::uint16_t port,
                                                                               std::uint8_t unit, Kind kind,
                                                                               std::uint16_t start,
                                                                               std::uint16_t count, Duration timeout) {
  const bool bits = kind == Kind::coil || kind == Kind::discrete;
  const unsigned most = bits ? 2000 : 125;
  if (count == 0 || count > most) {
    co_return std::unexpected("Anzahl muss zwischen 1 und " + std::to_string(most) + " liegen");
  }
  if (std::uint32_t{start} + count > 65536u) co_return std::unexpected("Adresse außerhalb des Bereichs");
  auto reply = co_await exchange(std::move(host), port, unit, frame::read_request(function_of(kind), start, count),
                                 timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<std::uint16_t> values;
  auto bad = bits ? frame::decode_bits(*reply, count, values) : frame::decode_registers(*reply, count, values);
  if (bad) co_return std::unexpected(std::move(*bad));
  co_return values;
}

asio::awaitable<std::expected<void, std::string>> write_registers(std::string host, std::uint16_t port,
                                                                  std::uint8_t unit, std::uint16_t start,
                                                                  std::vector<std::uint16_t> values,
                                                                  Duration timeout) {
  if (values.empty() || values.size() > 123) co_return std::unexpected("Anzahl muss zwischen 1 und 123 liegen");
  if (std::uint32_t{start} + values.size() > 65536u) co_return std::unexpected("Adresse außerhalb des Bereichs");
  const auto request = frame::write_request(start, values);
  auto reply = co_await exchange(std::move(host), port, unit, request, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!frame::echo_matches(request, *reply)) {
    co_return std::unexpected("Das Gerät hat den Schreibbefehl nicht wie erwartet bestätigt");
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace qlm_modbus
