#include "http/server.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/api.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using Clock = std::chrono::steady_clock;

// A new, empty, owner-only spool file "upload-<16 hex digits>.tmp" in the folder; the
// system's text when none can be made.
std::expected<std::filesystem::path, std::string> new_spool_file(std::filesystem::path dir) {
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "upload-%016llx.tmp", static_cast<unsigned long long>(rng()));
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt == 8) return std::unexpected(std::string(std::strerror(errno)));
  }
}

// Removes the spool file when the request is done with it, however it ends.
struct SpoolGuard {
  std::filesystem::path path;
  ~SpoolGuard() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Everything but the atomics is touched only on the connection's strand.
struct Conn {
  Conn(tcp::socket s, const Limits& l)
      : socket(std::move(s)),
        watchdog(socket.get_executor()),
        stall(l.stall_s),
        min_rate(std::max<std::uint64_t>(l.min_rate, 1)),
        tick(std::max(1, std::min({l.idle_s, l.head_s, l.stall_s}))) {}
  tcp::socket socket;
  // One timer per connection guards every read and write: moving the deadline costs no timer
  // operation. The watchdog never sleeps longer than `tick`, the shortest time a deadline is set
  // ahead, so a new deadline is almost never earlier than its wake-up and needs no wake of its
  // own; it wakes, sees the new deadline and sleeps on.
  net::steady_timer watchdog;
  const std::chrono::seconds stall;
  const std::uint64_t min_rate;
  const std::chrono::seconds tick;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // the watchdog's wake-up time
  // The reply being written: when it began, how much of it went to the system, how much of
  // that the client has acknowledged, and when that last grew. While a write waits for room in
  // the send buffer, the watchdog asks the system what the client took meanwhile: a client that
  // takes a large reply steadily keeps its deadline moving, however full the buffers are.
  struct Out {
    bool on = false;
    Clock::time_point start;
    Clock::time_point progress;
    std::uint64_t written = 0;
    std::uint64_t taken = 0;
  } out;
  std::atomic<bool> handling{false};  // the body is read and the handler runs (or its reply goes out)
  std::atomic<bool> running{false};   // the handler runs (the reply is not yet being written)
  // Read by the accept loop to pick whom to close: since when the connection waits for its
  // next request (or sends the current one, or takes the reply), and how many bytes of it came
  // (or were taken) since.
  std::atomic<std::int64_t> since{now_ms()};
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> spared{false};  // picked to make room, but its next request came first
  std::string address;  // the client's, set before the session starts
  bool done = false;  // the session has ended

  void expires_at(Clock::time_point t) {
    deadline = t;
    if (deadline < armed) watchdog.cancel();  // wakes the watchdog to sleep until the earlier time
  }
  void expires_after(std::chrono::seconds s) { expires_at(Clock::now() + s); }
  void no_deadline() { deadline = Clock::time_point::max(); }
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }
  // Closed for lagging behind: reset, so that what it did not take of its reply is dropped at
  // once instead of being kept by the system for a client that takes it so slowly.
  void reset() {
    boost::system::error_code ec;
    socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }
  // The reply's deadline: it stalls no longer than `stall`, and is taken at the least rate on
  // average after a grace of `stall`.
  void arm_out() {
    const auto earned = std::chrono::milliseconds(out.taken * 1000 / min_rate);
    expires_at(std::min(out.progress + stall, out.start + stall + earned));
  }
  // Of a reply only what the client has acknowledged counts as taken, not what the system
  // holds for it: a client that takes little is behind from the start, however much the
  // system's buffers hold.
  void ask_taken() {
    int held = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &held) != 0 || held < 0) held = 0;
    const std::uint64_t taken = out.written - std::min<std::uint64_t>(out.written, static_cast<std::uint64_t>(held));
    if (taken > out.taken) {
      out.taken = taken;
      out.progress = Clock::now();
    }
    got = out.taken;
  }
  // How far the connection lags behind the least rate a client must keep, in ms: the time it
  // has waited, sent or taken, less the time its bytes are worth at that rate.
  std::int64_t lag_ms(std::int64_t now, std::uint64_t min_rate) const {
    const std::int64_t s = since.load();
    if (s == std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::min();
    return (now - s) - static_cast<std::int64_t>(got.load() * 1000 / std::max<std::uint64_t>(min_rate, 1));
  }
};

// The deadline while a request body arrives: every stall is bounded, and so is the whole
// transfer, which must go at the least rate on average after a grace of one stall time. One
// byte now and then does not keep a connection for long.
struct RateClock {
  Clock::time_point start = Clock::now();
  std::uint64_t bytes = 0;  // received
  void arm(Conn& c) const {
    const auto earned = std::chrono::milliseconds(bytes * 1000 / c.min_rate);
    c.expires_at(std::min(Clock::now() + c.stall, start + c.stall + earned));
  }
  void add(Conn& c, std::size_t n) {
    bytes += n;
    c.got += n;
  }
};

// A reply goes out from here on (see Conn::Out).
void begin_reply(Conn& c) {
  c.out = {.on = true, .start = Clock::now(), .progress = Clock::now(), .written = 0, .taken = 0};
}
void end_reply(Conn& c) {
  c.out.on = false;
  c.no_deadline();
}

// Counts bytes of the reply handed to the system. Only when more is left to write (the send
// buffer is full, the next write will wait) is the system asked what the client took: an
// ordinary reply costs its one write.
void wrote(Conn& c, std::size_t n, bool more) {
  c.out.written += n;
  if (more) c.ask_taken();
}

net::awaitable<void> watch(std::shared_ptr<Conn> c) {
  while (!c->done) {
    if (c->out.on && Clock::now() >= c->deadline) {
      c->ask_taken();
      c->arm_out();
    }
    const auto now = Clock::now();
    if (now >= c->deadline) {
      c->reset();
      co_return;
    }
    c->armed = std::min(c->deadline, now + c->tick);
    c->watchdog.expires_at(c->armed);
    co_await c->watchdog.async_wait(use_tuple);
  }
}

// Writes a serialized reply until it is done, or only its head, at the least rate.
// False when the connection failed.
template <class BodyT>
net::awaitable<bool> send(Conn& c, bhttp::serializer<false, BodyT>& sr, bool head_only) {
  if (head_only) sr.split(true);
  const auto finished = [&] { return head_only ? sr.is_header_done() : sr.is_done(); };
  while (!finished()) {
    c.arm_out();
    // What the send buffer takes now goes without a hand-off between threads; only a write
    // that has to wait for room is handed to the reactor.
    beast::error_code ec;
    std::size_t n = bhttp::write_some(c.socket, sr, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      auto [aec, an] = co_await bhttp::async_write_some(c.socket, sr, use_tuple);
      ec = aec;
      n = an;
    }
    if (ec) co_return false;
    wrote(c, n, !finished());
  }
  co_return true;
}

template <class BodyT>
void set_head(bhttp::response<BodyT>& res, const Response& resp, bool keep_alive) {
  for (const auto& [k, v] : resp.headers) res.set(k, v);
  res.keep_alive(keep_alive);
}

// Writes the reply with a body of that kind (a string of its own, or constant bytes); a HEAD
// reply gets the head alone with the body's length. False when the connection failed.
template <class BodyT>
net::awaitable<bool> write_reply(Conn& c, const Response& resp,
                                 typename BodyT::value_type body, unsigned version, bool keep_alive, bool is_head) {
  bhttp::response<BodyT> res{static_cast<bhttp::status>(resp.status), version};
  set_head(res, resp, keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  bhttp::serializer<false, BodyT> sr{res};
  co_return co_await send(c, sr, is_head);
}

// Writes bytes of the reply whole; false when the connection failed. `last`: nothing of the
// reply follows them.
net::awaitable<bool> write_bytes(Conn& c, std::string_view bytes, bool last) {
  for (std::size_t off = 0; off < bytes.size();) {
    c.arm_out();
    auto [ec, n] = co_await c.socket.async_write_some(net::buffer(bytes.substr(off)), use_tuple);
    if (ec) co_return false;
    off += n;
    wrote(c, n, off < bytes.size() || !last);
  }
  co_return true;
}

// Closes the descriptor however the reply ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::size_t kFilePiece = 64 * 1024;
// Connections taken beyond the cap at most while those picked to make room are closing.
constexpr std::size_t kOvershoot = 64;
// Connections the accept loop takes from the backlog in a row before it waits again.
constexpr int kAcceptBatch = 64;
// The most a connection's send buffer holds: plenty for a LAN, and a client that sends many
// requests and takes nothing costs the box no more than this of copying.
constexpr int kSendBuffer = 256 * 1024;
// What one read takes of a request head at most.
constexpr std::size_t kHeadPiece = 16 * 1024;

// Writes a reply whose body is a file: the head with the file's length, then the file in
// pieces read as the client takes them, so that one piece is all the memory it holds. A
// temporary file loses its name once it is open. A file that cannot be opened is answered 500.
net::awaitable<bool> write_file_reply(Conn& c, const Response& resp,
                                      unsigned version, bool keep_alive, bool is_head) {
  Fd file{::open(resp.body_file->path().c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st{};
  const bool opened = file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
  resp.body_file->discard();
  if (!opened) {
    const auto failed = Response::text(500, "Interner Fehler");
    co_return co_await write_reply<bhttp::string_body>(c, failed, failed.body, version, keep_alive, is_head);
  }
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
  set_head(res, resp, keep_alive);
  res.content_length(static_cast<std::uint64_t>(st.st_size));
  bhttp::serializer<false, bhttp::empty_body> sr{res};
  if (!co_await send(c, sr, true)) co_return false;
  if (is_head) co_return true;
  std::unique_ptr<char[]> piece(new char[kFilePiece]);
  for (auto left = static_cast<std::uint64_t>(st.st_size); left > 0;) {
    const ssize_t n = ::read(file.fd, piece.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece)));
    if (n < 0 && errno == EINTR) continue;
    // The file ended early or cannot be read: the client sees a body shorter than announced.
    if (n <= 0) co_return false;
    left -= static_cast<std::uint64_t>(n);
    if (!co_await write_bytes(c, {piece.get(), static_cast<std::size_t>(n)}, left == 0)) co_return false;
  }
  co_return true;
}

// Writes a reply whose body is made as it goes out: chunked to an HTTP/1.1 client, to an
// HTTP/1.0 one until the connection closes (the caller does not keep that one). Only one piece
// is held at a time.
net::awaitable<bool> write_stream_reply(Conn& c, const Response& resp, unsigned version, bool keep_alive,
                                        bool is_head) {
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
  set_head(res, resp, keep_alive && chunked);
  if (chunked) res.chunked(true);
  bhttp::serializer<false, bhttp::empty_body> sr{res};
  if (!co_await send(c, sr, true)) co_return false;
  if (is_head) co_return true;
  std::string framed;
  for (;;) {
    std::string piece;
    try {
      piece = co_await resp.body_stream();
    } catch (const std::exception&) {
      co_return false;  // cut off: the client sees no end of the body
    }
    const bool last = piece.empty();
    framed.clear();
    if (chunked && !last) {
      char size[24];
      framed.append(size, static_cast<std::size_t>(std::to_chars(size, size + sizeof size, piece.size(), 16).ptr - size));
      framed += "\r\n";
      framed += piece;
      framed += "\r\n";
    } else if (chunked) {
      framed = "0\r\n\r\n";
    } else {
      framed = std::move(piece);
    }
    if (!framed.empty() && !co_await write_bytes(c, framed, last)) co_return false;
    if (last) co_return true;
  }
}

// A share of the body budget, given back when it goes.
class Hold {
 public:
  explicit Hold(std::atomic<std::uint64_t>* used = nullptr, std::uint64_t budget = 0) : used_(used), budget_(budget) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (used_ && held_) used_->fetch_sub(held_);
  }
  // Makes the share at least `bytes`; false when the budget has no room for it.
  bool grow_to(std::uint64_t bytes) {
    if (!used_ || bytes <= held_) return true;
    const std::uint64_t more = bytes - held_;
    auto cur = used_->load();
    do {
      if (cur + more > budget_) return false;
    } while (!used_->compare_exchange_weak(cur, cur + more));
    held_ = bytes;
    return true;
  }

 private:
  std::atomic<std::uint64_t>* used_;
  std::uint64_t budget_;
  std::uint64_t held_ = 0;
};

// After a reply to a request whose body was not read: how long and how much of the rest is
// taken and dropped before the connection closes.
constexpr int kLingerS = 2;
constexpr std::size_t kLingerMax = 4u << 20;

Response busy_reply() { return Response::text(503, "Die Box ist gerade ausgelastet. Bitte gleich noch einmal versuchen."); }

// From here on the reply is being taken: the time and bytes the cap judges start anew.
void start_reply(Conn& c) {
  c.got = 0;
  c.since = now_ms();
}

// Runs the route's handler; the connection is busy meanwhile, and no cap picks it.
net::awaitable<Response> run_handler(Conn& c, const Handler& handler, Request req) {
  c.handling = true;
  c.running = true;
  Response resp;
  try {
    resp = co_await handler(std::move(req));
  } catch (const std::exception&) {
    resp = Response::text(500, "Interner Fehler");
  }
  start_reply(c);
  c.running = false;
  co_return resp;
}

// The free bytes of the file system that holds the folder, for an unprivileged writer; none
// when it cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Response no_space_reply() { return Response::text(507, "Zu wenig Speicherplatz für den Upload."); }

}  // namespace

// "application/json" and any application type with the suffix "+json".
bool is_json_type(std::string_view content_type) {
  const auto media = lower(qlm_core::trim_space_tab(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  return media.starts_with("application/") && media.ends_with("+json");
}

void prepare_process() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // A fixed threshold: blocks from 256 KiB up (request bodies) are mapped on their own and go
  // back to the system when freed; the default threshold rises after the first such free and
  // would keep the next bodies in the heap for good.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

std::size_t connection_cap(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t reserve = std::min(kDescriptorReserve, limit / 2);
  return std::max<std::size_t>(1, std::min(wanted, limit - reserve));
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Router r, Guard g, Limits l)
      : router(std::move(r)), guard(std::move(g)), limits(l), cap(connection_cap(l.max_connections)) {}

  Router router;
  Guard guard;
  Limits limits;
  std::size_t cap;
  tcp::acceptor acceptor{qlm_core::io()};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> buffered{0};
  std::mutex spool_mu;
  int spools = 0;                                 // bodies being spooled or handled
  std::map<std::string, int> spooling;            // of them, per client address
  std::atomic<std::uint64_t> spool_claimed{0};   // their declared (or so far grown) lengths
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> conns;

  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    std::erase(conns, c);
  }

  // The most connections open at once: the cap, and a few beyond it while those picked to
  // make room for newcomers are closing.
  std::size_t bound() const { return cap + std::max<std::size_t>(1, std::min(kOvershoot, cap / 4)); }
  // Connections held by one address.
  std::size_t held_by(const std::string& address) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(conns.begin(), conns.end(), [&](const auto& c) { return c->address == address; }));
  }
  // What one address may hold before more of it are turned away at the cap.
  std::size_t crowd() const { return std::max<std::size_t>(16, cap / 2); }

  std::size_t open_connections() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  // At the cap: the connection that lags furthest behind the least rate is closed to make room,
  // whether it waits for its next request, is slow with the current one or slow to take its
  // reply; one whose handler runs is not. Returns the one picked, none when every connection
  // keeps at least the least rate.
  std::shared_ptr<Conn> close_most_behind() {
    std::shared_ptr<Conn> pick;
    std::int64_t worst = 0;
    const std::int64_t now = now_ms();
    {
      std::lock_guard lock(mu);
      for (const auto& c : conns) {
        if (c->running.load()) continue;
        const auto lag = c->lag_ms(now, limits.min_rate);
        if (lag > worst) {
          worst = lag;
          pick = c;
        }
      }
    }
    if (!pick) return nullptr;
    pick->since.store(std::numeric_limits<std::int64_t>::max());  // not picked twice
    pick->spared = false;
    net::post(pick->socket.get_executor(), [pick] {
      // A request whose handler started in the meantime is answered: the connection is spared.
      if (pick->running.load()) pick->spared = true;
      else pick->reset();
    });
    return pick;
  }

  // A spool slot, held until the handler is done: one per client address, and no more than
  // `max_spools` at once unless `may_pass_full` says so.
  struct SpoolSlot {
    template <class Pred>
    SpoolSlot(Impl& i, std::string a, Pred may_pass_full) : impl(i), address(std::move(a)) {
      std::lock_guard lock(impl.spool_mu);
      if (impl.spooling.contains(address)) return;
      if (impl.spools >= impl.limits.max_spools && !may_pass_full()) return;
      ++impl.spools;
      impl.spooling[address] = 1;
      held = true;
    }
    ~SpoolSlot() {
      if (!held) return;
      std::lock_guard lock(impl.spool_mu);
      --impl.spools;
      impl.spooling.erase(address);
    }
    SpoolSlot(const SpoolSlot&) = delete;
    SpoolSlot& operator=(const SpoolSlot&) = delete;
    Impl& impl;
    std::string address;
    bool held = false;
  };

  net::awaitable<void> session(std::shared_ptr<Conn> c);
  net::awaitable<bool> send_continue(const Request& req, unsigned version, Conn& c);
  net::awaitable<Response> spooled(Request& req, bhttp::request_parser<bhttp::string_body>& parser,
                                   beast::flat_buffer& buf, Conn& c, bool& body_read, bool& fatal, Router::Match& m);
  net::awaitable<Response> answer(Request& req, bhttp::request_parser<bhttp::string_body>& parser,
                                  beast::flat_buffer& buf, Conn& c, bool& body_read, bool& fatal);
};

Server::Server(Router router, Guard guard, Limits limits)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(guard), limits)) {}

Server::~Server() = default;

std::expected<Listener, std::error_code> Listener::open(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(address, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  const tcp::endpoint ep(addr, port);
  tcp::acceptor acc(qlm_core::io());
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  // The system's longest queue: a crowd reconnecting as fast as it is turned away must not fill
  // it, where another client's connection would be dropped and tried again only a second later.
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return Listener(acc.release());
}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() { return std::exchange(fd_, -1); }

std::expected<void, std::string> Server::bind(const std::string& address, std::uint16_t port) {
  auto listener = Listener::open(address, port);
  if (!listener) return std::unexpected(listener.error().message());
  listen_on(std::move(*listener));
  return {};
}

void Server::listen_on(Listener listener) {
  const int fd = listener.release();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6;
  boost::system::error_code ec;
  impl_->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // The accept loop takes what waits in the backlog without waiting (see Server::run).
  impl_->acceptor.non_blocking(true, ec);
}

std::uint16_t Server::local_port() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::size_t Server::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& c) { return !c->handling.load(); }));
}

void Server::stop() {
  auto impl = impl_;
  if (impl->stopping.exchange(true)) return;
  net::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl->mu);
    conns = impl->conns;
  }
  for (auto& c : conns) {
    // On the connection's own strand: an idle connection, or one still sending its request's
    // body, is closed; one whose handler runs closes itself after its reply went out.
    net::post(c->socket.get_executor(), [c] {
      if (!c->handling.load()) c->close();
    });
  }
}

net::awaitable<void> Server::run() {
  auto impl = impl_;
  net::steady_timer pause(co_await net::this_coro::executor);
  int batch = 0;  // connections taken in a row without waiting
  while (!impl->stopping.load()) {
    // At the bound, a few beyond the cap, the connections picked to make room are waited for
    // until their sessions have ended, however long a busy machine takes for that: only one
    // that was spared makes another pick. With none to pick (every handler runs), the count is
    // looked at every 10 ms for 5 s, then the backlog anew.
    bool picked = false;
    if (impl->open_connections() >= impl->bound()) {
      auto [wec] = co_await impl->acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (wec || impl->stopping.load()) continue;
      auto victim = impl->close_most_behind();
      picked = true;
      for (int polls = 0; impl->open_connections() >= impl->bound() && !impl->stopping.load();) {
        if (victim && victim->spared.load()) victim = impl->close_most_behind();
        if (!victim && ++polls > 500) break;
        pause.expires_after(std::chrono::milliseconds(victim ? 1 : 10));
        co_await pause.async_wait(use_tuple);
        if (!victim) victim = impl->close_most_behind();
      }
      if (impl->open_connections() >= impl->bound()) continue;
    }
    // Connections that wait in the backlog are taken one after the other without waiting, up to
    // a batch, before the loop waits for the next again. The sessions of a burst of newcomers
    // keep the workers busy, and a wait for each accept would put each one behind their work:
    // a client that came after a burst of hundreds would wait for all of it.
    boost::system::error_code ec;
    tcp::socket sock(qlm_core::io());
    if (batch > 0 && batch < kAcceptBatch) {
      sock = tcp::socket(impl->acceptor.accept(net::make_strand(qlm_core::io()), ec));
      if (ec == net::error::would_block || ec == net::error::try_again) batch = 0;
    } else {
      batch = 0;
    }
    if (batch == 0) {
      auto [aec, asock] = co_await impl->acceptor.async_accept(net::make_strand(qlm_core::io()), use_tuple);
      ec = aec;
      sock = tcp::socket(std::move(asock));
    }
    batch = ec ? 0 : batch + 1;
    if (ec) {
      if (impl->stopping.load() || !impl->acceptor.is_open()) break;
      // Out of descriptors or a connection reset before accept: wait a little, go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code pec;
    const auto peer = sock.remote_endpoint(pec);
    std::string address = pec ? std::string() : peer.address().to_string();
    // At the cap a newcomer is taken at once, and the connection that has sent the least for
    // the longest is closed for it; but one more of an address that holds a crowd already is
    // turned away at once. So a crowd that reconnects as fast as it is closed never fills the
    // backlog, where another client's connection would be dropped and tried again only a
    // second later, and it never pushes the other clients out.
    if (impl->open_connections() >= impl->cap) {
      if (impl->held_by(address) >= impl->crowd()) {
        boost::system::error_code cec;
        sock.set_option(net::socket_base::linger(true, 0), cec);
        sock.close(cec);
        continue;
      }
      // With none behind yet (every handler runs, or all came within the last moment), the
      // newcomer waits, looking again every 10 ms for up to 5 s.
      auto victim = picked ? nullptr : impl->close_most_behind();
      for (int polls = 0; !picked && !victim && polls < 500 && !impl->stopping.load(); ++polls) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(use_tuple);
        victim = impl->close_most_behind();
      }
    }
    // Reads of the server's own never wait in the system: a read finds what is there or nothing.
    boost::system::error_code nbec;
    sock.non_blocking(true, nbec);
    sock.set_option(net::socket_base::send_buffer_size(kSendBuffer), nbec);
    auto c = std::make_shared<Conn>(std::move(sock), impl->limits);
    c->address = std::move(address);
    {
      std::lock_guard lock(impl->mu);
      impl->conns.push_back(c);
    }
    if (impl->stopping.load()) net::post(c->socket.get_executor(), [c] { c->close(); });
    net::co_spawn(c->socket.get_executor(), watch(c), net::detached);
    net::co_spawn(c->socket.get_executor(), impl->session(c), net::detached);
  }
  // Draining: requests in progress may finish within the bound; then every connection left is
  // closed, and the server returns without waiting for a handler that still runs.
  const auto until = Clock::now() + std::chrono::seconds(impl->limits.drain_s);
  while (impl->open_connections() > 0 && Clock::now() < until) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(use_tuple);
  }
  std::vector<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lock(impl->mu);
    left = impl->conns;
  }
  for (auto& c : left) net::post(c->socket.get_executor(), [c] { c->close(); });
}

net::awaitable<Response> Server::Impl::answer(Request& req, bhttp::request_parser<bhttp::string_body>& parser,
                                              beast::flat_buffer& buf, Conn& c, bool& body_read, bool& fatal) {
  // Only chunked is understood; any other coding would leave the body to be read as the next
  // request.
  if (const auto te = req.header("transfer-encoding")) {
    std::string coding = lower(*te);
    std::erase_if(coding, [](char ch) { return ch == ' ' || ch == '\t'; });
    if (coding != "chunked") co_return Response::empty(400);
  }
  if (guard) {
    if (auto r = guard(req)) co_return std::move(*r);
  }
  auto m = router.match(req.method, req.path);
  switch (m.outcome) {
    case Router::Outcome::no_path:
      co_return Response::empty(404);
    case Router::Outcome::no_method:
      co_return Response::empty(405).with_header("Allow", m.allow);
    case Router::Outcome::bad_capture:
      co_return Response::text(400, "Invalid URL: " + m.error);
    case Router::Outcome::found:
      break;
  }
  if (m.precheck && *m.precheck) {
    if (auto r = (*m.precheck)(req)) co_return std::move(*r);
  }
  if (m.body == Body::json) {
    const auto ct = req.header("content-type");
    if (!ct || !is_json_type(*ct)) co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  // A declared length is checked against the route's limit here, a chunked body while it is read.
  // A body the handler reads itself is not refused for its length: the handler learns that it
  // was too long, and the rest of it stays unread.
  const auto too_long = [&]() -> std::optional<Response> {
    if (m.body != Body::raw) return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    req.body_too_long = true;
    return std::nullopt;
  };
  const auto declared = parser.content_length();
  if (declared && *declared > m.limit) {
    if (auto r = too_long()) co_return std::move(*r);
  }
  if (m.body == Body::file) co_return co_await spooled(req, parser, buf, c, body_read, fatal, m);
  parser.body_limit(m.limit);
  // Held until the handler is done with the body. Every body held in memory counts, whatever
  // the route's limit; only a body spooled to a file does not.
  Hold hold(&buffered, limits.body_budget);
  if (!parser.is_done() && !req.body_too_long) {
    if (declared && !hold.grow_to(*declared)) co_return busy_reply();
    if (!co_await send_continue(req, parser.get().version(), c)) {
      fatal = true;
      co_return Response::empty(400);
    }
    RateClock clock;
    while (!parser.is_done()) {
      // A chunked body takes its share as it grows: what is read next fits in the buffer.
      if (!declared && !hold.grow_to(parser.get().body().size() + buf.size() + 65536)) co_return busy_reply();
      clock.arm(c);
      auto [ec, n] = co_await bhttp::async_read_some(c.socket, buf, parser, use_tuple);
      clock.add(c, n);
      if (ec == bhttp::error::body_limit) {
        if (auto r = too_long()) co_return std::move(*r);
        break;
      }
      if (ec) {
        fatal = true;
        co_return Response::empty(400);
      }
    }
    c.no_deadline();
  }
  body_read = !req.body_too_long;
  if (!req.body_too_long) req.body = std::move(parser.get().body());
  req.captures = std::move(m.captures);
  co_return co_await run_handler(c, *m.handler, std::move(req));
}

// "100 Continue" when an HTTP/1.1 client waits for it before it sends the body; false when the
// connection failed.
net::awaitable<bool> Server::Impl::send_continue(const Request& req, unsigned version, Conn& c) {
  const auto expect = req.header("expect");
  if (!expect || lower(*expect) != "100-continue" || version != 11) co_return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  c.expires_after(std::chrono::seconds(limits.stall_s));
  auto [ec, n] = co_await net::async_write(c.socket, net::buffer(kContinue), use_tuple);
  (void)n;
  co_return !ec;
}

// A body of Body::file: streamed into a spool file, never held in memory.
net::awaitable<Response> Server::Impl::spooled(Request& req, bhttp::request_parser<bhttp::string_body>& parser,
                                               beast::flat_buffer& buf, Conn& c, bool& body_read, bool& fatal,
                                               Router::Match& m) {
  // A few uploads at once, each with its declared length claimed on the disk before a byte of
  // it is read; a chunked one claims its room as it grows.
  boost::system::error_code pec;
  const auto peer = c.socket.remote_endpoint(pec);
  const std::string address = pec ? std::string() : peer.address().to_string();
  const auto& priority = router.spool_priority();
  SpoolSlot slot(*this, address, [&] { return priority && priority(req, address); });
  if (!slot.held)
    co_return api_error(503, "Die Box nimmt gerade schon andere Uploads an. Bitte gleich noch einmal versuchen.");
  auto file = new_spool_file(router.spool_dir());
  if (!file) co_return Response::text(500, "Upload nicht zwischengespeichert: " + file.error());
  SpoolGuard guard{*file};
  const auto space = free_bytes(file->parent_path());
  Hold room(&spool_claimed, space && *space > limits.spool_reserve ? *space - limits.spool_reserve : 0);
  const auto declared = parser.content_length();
  if (declared && !room.grow_to(*declared)) co_return no_space_reply();
  bhttp::request_parser<bhttp::file_body> fp{std::move(parser)};
  fp.body_limit(m.limit);
  beast::error_code ec;
  fp.get().body().open(file->c_str(), beast::file_mode::write, ec);
  if (ec) co_return Response::text(500, "Upload nicht zwischengespeichert: " + ec.message());
  if (!fp.is_done()) {
    if (!co_await send_continue(req, fp.get().version(), c)) {
      fatal = true;
      co_return Response::empty(400);
    }
    RateClock clock;
    while (!fp.is_done()) {
      if (!declared && !room.grow_to(clock.bytes + buf.size() + (1u << 20))) co_return no_space_reply();
      clock.arm(c);
      auto [rec, n] = co_await bhttp::async_read_some(c.socket, buf, fp, use_tuple);
      clock.add(c, n);
      if (rec == bhttp::error::body_limit)
        co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
      // The spool file's disk is full: the client hears why; the rest of its body is not read.
      if (rec == boost::system::errc::no_space_on_device ||
          (rec.category() == boost::system::system_category() && rec.value() == EDQUOT))
        co_return no_space_reply();
      if (rec) {
        fatal = true;
        co_return Response::empty(400);
      }
    }
    c.no_deadline();
  }
  fp.get().body().close();
  body_read = true;
  req.body_file = *file;
  req.captures = std::move(m.captures);
  co_return co_await run_handler(c, *m.handler, std::move(req));
}

namespace {

// Waits until the connection is readable and reads what came into the buffer; false when the
// connection ended or failed.
net::awaitable<bool> first_bytes(Conn& c, beast::flat_buffer& buf) {
  for (;;) {
    auto [wec] = co_await c.socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (wec) co_return false;
    boost::system::error_code ec;
    const std::size_t n = c.socket.read_some(buf.prepare(kHeadPiece), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) co_return false;
    buf.commit(n);
    co_return true;
  }
}

}  // namespace

net::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  bool unread = false;     // the last request's body (or a request sent ahead) was not read
  bool next_came = false;  // the next request had come before the reply to this one went out
  int ahead = 0;           // requests in a row that came so, sent ahead of the replies
  for (;;) {
    if (stopping.load()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // No limit while the head is read: the route's own limit is known only once the guard and
    // the router have seen the head (a declared length above it would end the read unanswered).
    parser.body_limit(boost::none);
    ahead = next_came ? ahead + 1 : 0;
    if (buf.size() == 0) {
      // The first byte may take the idle time; the rest of the head only a few seconds. Once
      // the connection is readable, what came is taken with one read of its own.
      c->expires_after(std::chrono::seconds(limits.idle_s));
      if (!co_await first_bytes(*c, buf)) break;
    }
    c->expires_after(std::chrono::seconds(limits.head_s));
    // A head that came whole is parsed at once; only one still arriving is waited for.
    beast::error_code pec;
    std::size_t n = parser.put(buf.data(), pec);
    buf.consume(n);
    if (pec && pec != bhttp::error::need_more) break;
    if (!parser.is_header_done()) {
      auto [ec, more] = co_await bhttp::async_read_header(c->socket, buf, parser, use_tuple);
      if (ec) break;
      n += more;
    }
    c->no_deadline();
    c->got += n;

    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : head) req.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    const bool is_head = head.method() == bhttp::verb::head;
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();

    bool body_read = parser.is_done() && !req.header("transfer-encoding");
    bool fatal = false;
    Response resp;
    // Which host is meant must be plain: a second Host header is refused, not read past.
    if (std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) { return h.first == "host"; }) > 1) {
      resp = Response::text(400, "Die Anfrage nennt mehr als einen Host.");
      keep_alive = false;
    } else {
      resp = co_await answer(req, parser, buf, *c, body_read, fatal);
    }
    if (fatal) break;
    // A body that was never read leaves the connection unusable for a next request.
    if (!body_read) keep_alive = false;
    // A client that keeps sending requests ahead without taking the replies gets this many
    // answered; the last reply closes the connection, and what it sent ahead is not read.
    const bool ahead_full = ahead >= limits.max_pipelined;
    if (ahead_full) keep_alive = false;

    // A body made as it goes out ends an HTTP/1.0 connection: its end is the connection's.
    if (resp.body_stream && version < 11) keep_alive = false;
    const bool again = keep_alive && !stopping.load();
    boost::system::error_code pending;
    next_came = buf.size() > 0 || c->socket.available(pending) > 0;
    start_reply(*c);
    begin_reply(*c);
    bool written = false;
    if (resp.body_stream)
      written = co_await write_stream_reply(*c, resp, version, again, is_head);
    else if (resp.body_file)
      written = co_await write_file_reply(*c, resp, version, again, is_head);
    else if (!resp.body_view.empty())
      written = co_await write_reply<bhttp::span_body<const char>>(
          *c, resp, {resp.body_view.data(), resp.body_view.size()}, version, again, is_head);
    else
      written = co_await write_reply<bhttp::string_body>(*c, resp, std::move(resp.body), version, again, is_head);
    end_reply(*c);
    if (!written) break;
    c->got = 0;
    c->since = now_ms();
    c->handling = false;
    if (!again) {
      unread = !body_read || ahead_full;
      break;
    }
  }
  boost::system::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unread && !ec) {
    // A reply sent before the client finished its body: what it still sends is read and dropped
    // for a moment, so that closing with unread data does not reset the connection before the
    // client has read the reply.
    c->expires_after(std::chrono::seconds(kLingerS));
    std::array<char, 16384> sink;
    for (std::size_t dropped = 0; dropped < kLingerMax;) {
      auto [rec, n] = co_await c->socket.async_read_some(net::buffer(sink), use_tuple);
      if (rec) break;
      dropped += n;
    }
  }
  c->done = true;
  c->watchdog.cancel();
  c->socket.close(ec);
  forget(c);
}

}  // namespace qlm_box::http
