#include "qlm_modbus/client.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

// One pooled connection to one host and port. Socket and timer live on the link's strand, so a
// time-out that closes the socket never races with the exchange that waits on it; `lock` keeps
// exchanges one at a time.
struct Link {
  explicit Link(asio::io_context& io)
      : strand(asio::make_strand(io)), socket(strand), timer(strand), lock(io.get_executor()) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;  // open = connected
  asio::steady_timer timer;
  AsyncMutex lock;
  Clock::time_point last_use = Clock::now();
  std::uint16_t tid = 0;
  // The deadline of the running step; a timer handler of an older one must leave the socket alone.
  std::uint64_t deadline = 0;
  bool expired = false;
  std::array<std::uint8_t, frame::kMaxFrame> buf{};

  void disconnect() {
    error_code ignored;
    socket.close(ignored);
  }
};

// Sets a deadline for the next step of an exchange: when it passes, the socket is closed, which
// ends whatever waits on it.
void arm(const std::shared_ptr<Link>& link, Duration timeout) {
  link->expired = false;
  const auto id = ++link->deadline;
  link->timer.expires_after(timeout);
  link->timer.async_wait([link, id](error_code ec) {
    if (ec || id != link->deadline) return;
    link->expired = true;
    link->disconnect();
  });
}

// Ends the deadline; returns whether it had passed.
bool disarm(Link& link) {
  ++link.deadline;
  link.timer.cancel();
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
  if (!link) link = std::make_shared<Link>(qlm_core::io());
  return link;
}

struct Transaction {
  frame::Outcome outcome;
  std::string text;
  std::span<const std::uint8_t> reply;  // inside the link's buffer
};

Transaction link_failure(std::string text) { return {frame::Outcome::failure, std::move(text), {}}; }

// One request and its reply on an open connection. Frames with another transaction id are
// skipped; the caller's deadline keeps running meanwhile.
asio::awaitable<Transaction> transact(tcp::socket& socket, std::span<std::uint8_t, frame::kMaxFrame> buf,
                                      std::uint16_t tid, std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  const std::uint8_t function = pdu[0];
  const std::size_t size = frame::encode(tid, unit, pdu, buf.data());
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buf.data(), size), kTuple); ec) {
    co_return link_failure(ec.message());
  }
  for (;;) {
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf.data(), frame::kHeaderSize), kTuple); ec) {
      co_return link_failure(ec.message());
    }
    const auto header = frame::decode_header(buf.first<frame::kHeaderSize>());
    if (!header) co_return link_failure(frame::kBadLength);
    const auto body = buf.subspan(frame::kHeaderSize, header->pdu_size);
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body.data(), body.size()), kTuple); ec) {
      co_return link_failure(ec.message());
    }
    if (header->tid != tid) continue;
    auto verdict = frame::judge(function, body);
    co_return Transaction{verdict.outcome, std::move(verdict.text), body};
  }
}

// A literal address is used as it is; a name goes to the system resolver on the blocking pool.
// Only the first address counts.
asio::awaitable<std::optional<asio::ip::address>> resolve(const std::string& host) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return literal;
  co_return co_await qlm_core::run_blocking([host]() -> std::optional<asio::ip::address> {
    tcp::resolver resolver(qlm_core::blocking_pool().get_executor());
    error_code rec;
    const auto found = resolver.resolve(host, "", rec);
    if (rec || found.empty()) return std::nullopt;
    return found.begin()->endpoint().address();
  });
}

std::string endpoint_text(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// The attempts of one exchange, run on the link's strand while the caller holds the link.
// A second attempt follows only a failure of the connection itself.
asio::awaitable<ByteResult> attempts(std::shared_ptr<Link> link, std::string host, std::uint16_t port,
                                     std::uint8_t unit, std::span<const std::uint8_t> pdu, Duration timeout) {
  Link& l = *link;
  for (int attempt = 1;; ++attempt) {
    if (!l.socket.is_open()) {
      const auto address = co_await resolve(host);
      if (!address) co_return std::unexpected("Adresse " + host + " nicht gefunden");
      arm(link, timeout);
      const auto [ec] = co_await l.socket.async_connect(tcp::endpoint(*address, port), kTuple);
      const bool expired = disarm(l);
      if (expired || ec) {
        l.disconnect();
        co_return std::unexpected("Keine Verbindung zu " + endpoint_text(host, port) + " (" +
                                  (expired ? std::string("Zeitüberschreitung") : ec.message()) + ")");
      }
      error_code ignored;
      l.socket.set_option(tcp::no_delay(true), ignored);
    }
    arm(link, timeout);
    const auto done = co_await transact(l.socket, l.buf, ++l.tid, unit, pdu);
    if (disarm(l)) {
      l.disconnect();
      co_return std::unexpected("Keine Antwort von Unit-ID " + std::to_string(unit) + " (Zeitüberschreitung)");
    }
    switch (done.outcome) {
      case frame::Outcome::reply: co_return Bytes(done.reply.begin(), done.reply.end());
      case frame::Outcome::exception: co_return std::unexpected(done.text);
      case frame::Outcome::failure:
        l.disconnect();
        if (attempt == 2) co_return std::unexpected("Verbindung unterbrochen (" + done.text + ")");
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

Pool& pool() {
  // Never destroyed: the reaper and the links live until the process ends.
  static Pool* const p = [] {
    auto* created = new Pool();
    asio::co_spawn(qlm_core::io(), reaper(), asio::detached);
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

std::string_view kind_word(Kind k) {
  switch (k) {
    case Kind::holding: return "holding";
    case Kind::input: return "input";
    case Kind::coil: return "coil";
    case Kind::discrete: return "discrete";
  }
  return "holding";
}

std::optional<Kind> kind_from_word(std::string_view word) {
  for (Kind k : {Kind::holding, Kind::input, Kind::coil, Kind::discrete}) {
    if (kind_word(k) == word) return k;
  }
  return std::nullopt;
}

std::string exception_text(std::uint8_t code) { return frame::exception_text(code); }

asio::awaitable<ByteResult> exchange(std::string host, std::uint16_t port, std::uint8_t unit, Bytes pdu,
                                     Duration timeout) {
  if (pdu.empty()) co_return std::unexpected("Leere Anfrage ohne Funktionscode");
  if (pdu.size() > frame::kMaxRequestPdu) {
    co_return std::unexpected("Anfrage zu lang (höchstens " + std::to_string(frame::kMaxRequestPdu) + " Bytes)");
  }
  auto link = link_for(endpoint_text(host, port));
  co_await link->lock.lock();
  Unlock unlock(*link);
  link->last_use = Clock::now();
  co_return co_await asio::co_spawn(link->strand, attempts(link, std::move(host), port, unit, pdu, timeout),
                                    asio::use_awaitable);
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
