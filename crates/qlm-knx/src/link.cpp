#include "qlm_knx/link.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/tunnel.hpp"

namespace qlm_knx::link {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
// A wake-up without a value; one waiting is enough, more are dropped.
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

namespace {

constexpr const char* kLog = "qlm_knx::link";
constexpr std::size_t kQueueCapacity = 200;
// Received telegrams waiting for the receiver. The bus brings a few dozen a second and the
// receiver takes them at once; a backlog this long means a flood, whose rest is dropped.
constexpr std::size_t kTelegramBacklog = 10000;
// What reaches the link at all: the system discards, before anything wakes, every datagram that
// is not a whole frame of a service the link reads, or that names another channel (a filter on
// the socket). The rest is handled in batches of kBatch with a yield between them, so that the
// control loop and the device links on the same thread never wait long, and after the socket runs
// dry it is looked at again kCoalesce later at the earliest, so that a stream of datagrams wakes
// the thread in bursts and not once per datagram. Everything that passes is read: the
// interface's acknowledgements and its next request never wait behind a flood.
// The interface numbers its requests one after the other and sends the next only once the link
// acknowledged the last: the request with the next number (and its repeat) is the interface's
// own, acknowledged and handed on ahead of everything else. What is handed on is bounded: at
// most kWindowBudget telegrams per kWindow (a bus line brings a few dozen a second), of which
// kKeptForNext are kept for the interface's next requests; beyond that they are acknowledged and
// dropped. Requests with other numbers (a flood, or an interface that lost count) are taken
// within bounds: at most kAckBudget of them are acknowledged per kWindow; beyond that they are
// dropped unanswered, and the filter lets only the acknowledgements, connection frames and
// requests numbered near the next through until the window ends, so that a flood on the link's
// own channel holds the thread no longer than that. Each time the filter opens again it lets a
// flood's burst in, which can fill the socket's buffer before the link is through with it: while
// a flood lasts it stays closed for twice as long each time (up to kClosedMax), and the budget is
// small enough that the link is through with it before the buffer fills. Datagrams the filter or an overflowing
// buffer discarded and telegrams over the bounds are counted as `dropped`.
constexpr auto kWindow = std::chrono::milliseconds(100);
constexpr unsigned kWindowBudget = 200;
constexpr unsigned kKeptForNext = 50;
constexpr unsigned kAckBudget = 300;
constexpr auto kClosedMax = std::chrono::milliseconds(3200);
// While the bound holds, the filter passes the requests numbered from one before the next (its
// repeat) to kSeqSpan - 2 after it, and is moved on once the next is kSeqMove past its start:
// a request that follows close on the last is never discarded before the link sees it.
constexpr std::uint8_t kSeqSpan = 16;
constexpr std::uint8_t kSeqMove = 8;
constexpr unsigned kBatch = 32;
constexpr auto kCoalesce = std::chrono::milliseconds(1);
constexpr auto kFloodLogEvery = std::chrono::seconds(60);

constexpr const char* kNoConnection = "Keine Verbindung zur KNX-Schnittstelle";
constexpr const char* kQueueFull = "Zu viele Telegramme in der Warteschlange";
constexpr const char* kLinkGone = "KNX-Verbindung beendet";
constexpr const char* kInterrupted = "Verbindung unterbrochen";

void poke(Signal& s) { s.try_send(error_code{}); }

}  // namespace

// ---------------------------------------------------------------- replies

struct Reply::Slot {
  explicit Slot(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code, SendResult)> ch;
};

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->ch.close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Reply::~Reply() {
  if (slot_) slot_->ch.close();
}

void Reply::answer(SendResult result) {
  if (!slot_) return;
  slot_->ch.try_send(error_code{}, std::move(result));
  slot_.reset();
}

// ---------------------------------------------------------------- shared state

struct Shared {
  explicit Shared(Strand s) : strand(s), wake(s, 1), telegram_signal(s, 1) {}
  Strand strand;

  std::mutex queue_m;
  std::deque<SendReq> queue;
  bool closed = false;  // the last handle is gone
  Signal wake;          // the link task looks at the queue again

  std::mutex status_m;
  LinkStatus status;

  std::mutex telegram_m;
  std::deque<knxip::Telegram> telegrams;
  bool task_ended = false;
  bool receiver_gone = false;
  Signal telegram_signal;

  template <class F>
  void update(F f) {
    std::lock_guard lock(status_m);
    f(status);
  }
};

struct Link::Handle {
  std::shared_ptr<Shared> shared;
  ~Handle() {
    {
      std::lock_guard lock(shared->queue_m);
      shared->closed = true;
    }
    poke(shared->wake);
  }
};

nlohmann::json to_json(const LinkStatus& s) {
  return {{"dropped", s.dropped}, {"host", s.host}, {"message", s.message}, {"received", s.received}, {"send_errors", s.send_errors},
          {"sent", s.sent},   {"state", s.state},     {"tunnel_pa", s.tunnel_pa}};
}

knxip::Bytes group_cemi(std::uint16_t ga, SendKind kind, const knxip::GroupValue& value) {
  switch (kind) {
    case SendKind::Write: return knxip::group_request(ga, value);
    case SendKind::Response: {
      knxip::Bytes cemi = knxip::group_request(ga, value);
      cemi[10] = static_cast<std::uint8_t>((cemi[10] & 0x3F) | 0x40);
      return cemi;
    }
    case SendKind::Read: break;
  }
  return knxip::group_request(ga, knxip::GroupValue::read());
}

// ---------------------------------------------------------------- the link task

namespace {

// One connection's state; created fresh for every attempt.
struct Conn {
  explicit Conn(const Strand& s) : socket(s), buffer(1024) {}
  udp::socket socket;
  std::vector<std::uint8_t> buffer;
  bool readable = false;    // a wait for data has completed; the next receive may find some
  bool read_armed = false;  // a wait for data is outstanding
  Clock::time_point read_after;  // the socket ran dry: no new wait for data before this
  Clock::time_point window_end;  // the current window of the bounds
  unsigned window_taken = 0;     // telegrams handed on in it
  unsigned window_acked = 0;     // requests with other numbers than the next taken in it
  bool in_sequence_only = false;  // the filter passes only requests numbered near the next until the window ends
  std::uint8_t filter_from = 0;   // the first number it passes then
  Clock::time_point closed_until;  // when it opens again
  Clock::duration closed_for = kWindow;  // how long it stays closed the next time
  unsigned batch = 0;            // datagrams handled since the last yield
  std::uint32_t overflow = 0;    // the system's count of datagrams dropped on this socket
  knxip::Endpoint endpoint;
  std::uint8_t channel = 0;
  std::uint8_t send_seq = 0;
  std::uint8_t next_in_seq = 0;  // the number of the interface's next request (its first is 0)
  std::optional<std::uint8_t> last_other;  // of the last request with another number
  std::deque<SendReq> list;
  std::optional<InFlight> in_flight;
  Clock::time_point next_send;
  std::optional<Clock::time_point> heartbeat_pending;
  Clock::time_point next_tick;
  Clock::time_point next_heartbeat;
};

// How a connection ended: the queue closed (the task ends), or an error.
struct Closed {};
struct Failed {
  std::string text;
};
using Outcome = std::variant<Closed, Failed>;

// Why the connected loop stops: an error that takes the closing steps, or a failed socket send,
// which ends the connection at once (`abrupt`).
struct End {
  std::string text;
  bool abrupt = false;
};

// A received datagram or receive error, taken from the socket and not handled yet.
struct Pending {
  std::size_t size = 0;
  error_code error;
};

// What the socket filter lets through: before the connection stands only a CONNECT_RESPONSE;
// then the services the connected link reads, each at its least length and with the link's
// channel id; or those but of the interface's requests only the ones numbered `from` to
// from + kSeqSpan - 1.
enum class Admit { Connecting, Connected, InSequence };

// Attaches the filter: always a KNXnet/IP header whose declared total length the datagram holds,
// and one of the rules of the mode. The filter reads the datagram from its UDP header on.
error_code admit(udp::socket& socket, Admit mode, std::uint8_t channel = 0, std::uint8_t from = 0) {
  struct Check {
    std::uint8_t at;  // octet of the body
    std::uint8_t value;
    std::uint8_t span = 0;  // 0: equal to `value`; else (octet - value) mod 256 below it
    std::size_t size() const { return span == 0 ? 2 : 4; }
  };
  struct Rule {
    std::uint16_t service;
    std::uint16_t least_total;
    std::vector<Check> checks;
  };
  const Check own_request{1, channel}, own{0, channel}, numbered{2, from, kSeqSpan};
  std::vector<Rule> rules;
  if (mode == Admit::Connecting) {
    rules = {{knxip::kConnectResponse, 6, {}}};
  } else {
    if (mode == Admit::Connected) rules.push_back({knxip::kTunnellingRequest, 10, {own_request}});
    else rules.push_back({knxip::kTunnellingRequest, 10, {own_request, numbered}});
    rules.push_back({knxip::kTunnellingAck, 10, {own_request}});
    rules.push_back({knxip::kConnectionstateResponse, 8, {own}});
    rules.push_back({knxip::kDisconnectRequest, 7, {own}});
  }
  constexpr std::uint32_t kHeader = 8, kBody = kHeader + 6;
  // The program: the header checks up to the load of the service, one comparison of the service
  // per rule, one block per rule (the length, its checks, a jump to "accept"), then "accept" and
  // "drop". Jumps count the instructions they skip.
  constexpr std::size_t kHeaderChecks = 8;
  std::vector<std::size_t> block_at;
  std::size_t at = kHeaderChecks + rules.size();
  for (const Rule& r : rules) {
    block_at.push_back(at);
    at += 2 + 1;
    for (const Check& c : r.checks) at += c.size();
  }
  const std::size_t accept = at, drop = at + 1;
  std::vector<sock_filter> p;
  const auto jump = [&p](std::size_t target) { return static_cast<std::uint8_t>(target - p.size() - 1); };
  const auto stay = std::uint8_t{0};
  p.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kHeader));  // 06 10
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0610, stay, jump(drop)));
  p.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kHeader + 4));  // total length into X
  p.push_back(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  p.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4));  // the UDP length, less its header
  p.push_back(BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, kHeader));
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_X, 0, stay, jump(drop)));
  p.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kHeader + 2));  // the service
  for (std::size_t i = 0; i < rules.size(); ++i)
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rules[i].service, jump(block_at[i]),
                         i + 1 == rules.size() ? jump(drop) : stay));
  for (const Rule& r : rules) {
    p.push_back(BPF_STMT(BPF_MISC | BPF_TXA, 0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, r.least_total, stay, jump(drop)));
    for (const Check& c : r.checks) {
      p.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kBody + c.at));
      if (c.span == 0) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c.value, stay, jump(drop)));
      } else {
        p.push_back(BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, c.value));
        p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, c.span, jump(drop), stay));
      }
    }
    p.push_back(BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(accept - p.size() - 1)));
  }
  p.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
  p.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  const sock_fprog program{static_cast<unsigned short>(p.size()), p.data()};
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return error_code(errno, boost::system::system_category());
  return {};
}

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(std::shared_ptr<Shared> shared, std::string host, std::uint16_t port, Timings t)
      : s_(std::move(shared)), host_(std::move(host)), port_(port), t_(t), timer_(s_->strand),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<Outcome> connection();
  asio::awaitable<Outcome> attempt(const std::shared_ptr<Conn>& c);
  asio::awaitable<std::optional<std::string>> set_up(Conn& c);
  asio::awaitable<Outcome> connected(const std::shared_ptr<Conn>& c);
  asio::awaitable<Outcome> fail(Conn& c, std::string text);
  // Sleeps until `until` or a wake-up, whichever comes first; with a connection, data on its
  // socket wakes too.
  asio::awaitable<void> doze(Clock::time_point until, const std::shared_ptr<Conn>& c);
  // Takes the next datagram or receive error off the socket when one may be there.
  std::optional<Pending> take(Conn& c);

  std::optional<End> on_datagram(Conn& c, std::size_t n);
  std::optional<End> on_tick(Conn& c);
  std::optional<End> on_heartbeat(Conn& c);
  // Sends one datagram; a failure is an abrupt end with the system's text.
  std::optional<End> send(Conn& c, knxip::View frame);
  void finish(Conn& c, SendResult result, bool gap);
  void deliver(knxip::Telegram t);
  // Counts datagrams dropped in a flood (a warning now and then).
  void dropped(std::uint64_t n);
  // After a handled datagram: a yield once a batch is full.
  asio::awaitable<void> pace(Conn& c);

  std::optional<SendReq> pop_queue(bool& closed);

  std::shared_ptr<Shared> s_;
  std::string host_;
  std::uint16_t port_;
  Timings t_;
  asio::steady_timer timer_;
  std::minstd_rand rng_;
  std::optional<Clock::time_point> flood_logged_;
};

std::optional<SendReq> Task::pop_queue(bool& closed) {
  std::lock_guard lock(s_->queue_m);
  closed = s_->closed;
  if (s_->queue.empty()) return std::nullopt;
  SendReq r = std::move(s_->queue.front());
  s_->queue.pop_front();
  return r;
}

asio::awaitable<void> Task::doze(Clock::time_point until, const std::shared_ptr<Conn>& c) {
  if (c && c->readable) co_return;
  // Just run dry: the socket is looked at again a little later.
  if (c && !c->read_armed && Clock::now() < c->read_after) until = std::min(until, c->read_after);
  else if (c && !c->read_armed && c->socket.is_open()) {
    c->read_armed = true;
    c->socket.async_wait(udp::socket::wait_read, [c, shared = s_](error_code ec) {
      c->read_armed = false;
      if (!ec) c->readable = true;
      poke(shared->wake);
    });
  }
  timer_.expires_at(until);
  timer_.async_wait([shared = s_](error_code ec) {
    if (!ec) poke(shared->wake);
  });
  co_await s_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  timer_.cancel();
}

std::optional<Pending> Task::take(Conn& c) {
  if (!c.readable) return std::nullopt;
  iovec iov{c.buffer.data(), c.buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(c.socket.native_handle(), &msg, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    c.readable = false;
    c.read_after = Clock::now() + kCoalesce;
    return std::nullopt;
  }
  if (n < 0) return Pending{0, error_code(errno, boost::system::system_category())};
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SO_RXQ_OVFL) continue;
    std::uint32_t count = 0;
    std::memcpy(&count, CMSG_DATA(h), sizeof count);
    if (count > c.overflow) dropped(count - c.overflow);
    c.overflow = count;
  }
  return Pending{static_cast<std::size_t>(n), {}};
}

void Task::dropped(std::uint64_t n) {
  s_->update([n](LinkStatus& st) { st.dropped += n; });
  const auto now = Clock::now();
  if (flood_logged_ && now - *flood_logged_ < kFloodLogEvery) return;
  flood_logged_ = now;
  qlm_core::log::warn(kLog, "Datagramme von " + host_ + " verworfen: " + std::to_string(n) +
                                " (fremder Kanal, fehlerhaft oder mehr als " +
                                std::to_string(kWindowBudget * 1000 / kWindow.count()) + " Telegramme je Sekunde)");
}

asio::awaitable<void> Task::pace(Conn& c) {
  if (++c.batch < kBatch) co_return;
  c.batch = 0;
  co_await asio::post(s_->strand, asio::use_awaitable);
}

asio::awaitable<void> Task::run() {
  auto self = shared_from_this();
  auto wait = t_.first_wait;
  for (;;) {
    s_->update([](LinkStatus& st) { st.state = "connecting"; });
    const Outcome outcome = co_await connection();
    if (std::holds_alternative<Closed>(outcome)) break;
    const std::string& error = std::get<Failed>(outcome).text;
    qlm_core::log::warn(kLog, "KNX-Verbindung zu " + host_ + ": " + error);
    s_->update([&](LinkStatus& st) {
      st.state = "retrying";
      st.message = error;
      st.tunnel_pa.clear();
    });
    const auto until = Clock::now() + wait;
    bool closed = false;
    for (;;) {
      while (auto req = pop_queue(closed)) req->reply.answer(std::unexpected(kNoConnection));
      if (closed || Clock::now() >= until) break;
      co_await doze(until, nullptr);
    }
    if (closed) break;
    wait = std::min(2 * wait, t_.max_wait);
  }
  std::lock_guard lock(s_->telegram_m);
  s_->task_ended = true;
  poke(s_->telegram_signal);
}

asio::awaitable<std::optional<std::string>> Task::set_up(Conn& c) {
  const std::string trimmed = qlm_core::trim_unicode_space(host_);
  const auto address = trimmed.size() <= 15 ? qlm_core::Ipv4::parse(trimmed) : std::nullopt;
  if (!address) co_return "Ungültige IP-Adresse der KNX-Schnittstelle";
  error_code ec;
  const auto local = tunnel::local_ip_for(*address);
  c.socket.open(udp::v4(), ec);
  if (!ec) c.socket.bind(udp::endpoint(asio::ip::address_v4(local.value), 0), ec);
  if (!ec) c.socket.connect(udp::endpoint(asio::ip::address_v4(address->value), port_), ec);
  if (!ec) c.socket.non_blocking(true, ec);
  if (!ec) {
    // The system counts what it drops on this socket (read with every datagram).
    const int on = 1;
    if (::setsockopt(c.socket.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
      ec = error_code(errno, boost::system::system_category());
  }
  if (!ec) ec = admit(c.socket, Admit::Connecting);
  udp::endpoint me;
  if (!ec) me = c.socket.local_endpoint(ec);
  if (ec) co_return ec.message();
  if (!me.address().is_v4()) co_return "IPv6 wird nicht unterstützt";
  c.endpoint = tunnel::nat_mode() ? knxip::Endpoint{}
                                  : knxip::Endpoint{qlm_core::Ipv4{me.address().to_v4().to_uint()}, me.port()};
  co_return std::nullopt;
}

asio::awaitable<Outcome> Task::connection() {
  auto c = std::make_shared<Conn>(s_->strand);
  Outcome outcome = co_await attempt(c);
  // Closing the socket also ends a wait on it, which holds the connection.
  error_code ignored;
  c->socket.close(ignored);
  co_return outcome;
}

asio::awaitable<Outcome> Task::attempt(const std::shared_ptr<Conn>& c) {
  if (auto error = co_await set_up(*c)) co_return Failed{std::move(*error)};
  if (auto end = send(*c, knxip::connect_request(c->endpoint, knxip::kTunnelLinkLayer))) co_return Failed{end->text};

  const auto deadline = Clock::now() + t_.connect_response;
  std::optional<knxip::ConnectResponse> response;
  while (!response) {
    const auto p = take(*c);
    if (!p) {
      if (Clock::now() >= deadline) co_return Failed{"Keine Antwort von " + host_ + ":" + std::to_string(port_)};
      co_await doze(deadline, c);
      continue;
    }
    co_await pace(*c);
    if (p->error == asio::error::connection_reset) continue;
    if (p->error) co_return Failed{p->error.message()};
    const knxip::View d(c->buffer.data(), p->size);
    if (d.size() < 6 || d[0] != 0x06 || d[1] != 0x10) continue;
    const std::size_t total = d[4] << 8 | d[5];
    if (total < 6 || total > d.size() || (d[2] << 8 | d[3]) != knxip::kConnectResponse) continue;
    response = knxip::parse_connect_response(d.subspan(6));
    if (!response) co_return Failed{"Ungültige Antwort der Schnittstelle"};
  }
  if (response->status != 0) {
    char code[3];
    std::snprintf(code, sizeof code, "%02X", response->status);
    co_return Failed{std::string("Verbindung abgelehnt: ") + knxip::status_text(response->status) + " (0x" + code +
                     ")"};
  }
  c->channel = response->channel;
  if (const error_code ec = admit(c->socket, Admit::Connected, c->channel)) co_return Failed{ec.message()};
  const std::string pa = response->tunnel_pa ? knxip::pa_to_string(*response->tunnel_pa) : "";
  qlm_core::log::info(kLog, "KNX verbunden mit " + host_ + " · Kanal " + std::to_string(c->channel) +
                                " · Tunneladresse " + pa);
  s_->update([&](LinkStatus& st) {
    st.state = "connected";
    st.tunnel_pa = pa;
    st.message.clear();
  });
  const auto now = Clock::now();
  c->next_send = now;
  c->next_tick = now;
  c->next_heartbeat = now + t_.heartbeat;
  co_return co_await connected(c);
}

asio::awaitable<Outcome> Task::connected(const std::shared_ptr<Conn>& c) {
  std::optional<Pending> pending;
  enum Event { kDatagram, kQueue, kTick, kHeartbeat };
  for (;;) {
    if (!pending) pending = take(*c);
    bool queue_ready;
    {
      std::lock_guard lock(s_->queue_m);
      queue_ready = s_->closed || !s_->queue.empty();
    }
    const auto now = Clock::now();
    std::array<Event, 4> ready{};
    std::size_t n = 0;
    if (pending) ready[n++] = kDatagram;
    if (queue_ready) ready[n++] = kQueue;
    if (now >= c->next_tick) ready[n++] = kTick;
    if (now >= c->next_heartbeat) ready[n++] = kHeartbeat;
    if (n == 0) {
      co_await doze(std::min(c->next_tick, c->next_heartbeat), c);
      continue;
    }
    // When several events are ready, none has priority: the one looked at first is chosen at random.
    std::optional<End> end;
    switch (ready[n == 1 ? 0 : rng_() % n]) {
      case kDatagram: {
        const Pending p = *pending;
        pending.reset();
        if (p.error == asio::error::connection_reset) break;
        if (p.error) end = End{p.error.message()};
        else end = on_datagram(*c, p.size);
        if (!end) co_await pace(*c);
        break;
      }
      case kQueue: {
        bool closed = false;
        if (auto req = pop_queue(closed)) {
          c->list.push_back(std::move(*req));
        } else if (closed) {
          send(*c, knxip::disconnect_request(c->channel, c->endpoint));
          co_return Closed{};
        }
        break;
      }
      case kTick:
        c->next_tick += t_.tick;
        end = on_tick(*c);
        break;
      case kHeartbeat:
        c->next_heartbeat = now + t_.heartbeat;
        end = on_heartbeat(*c);
        break;
    }
    if (end) {
      // After a failed send nothing more goes out, and the waiting requests stay unanswered.
      if (end->abrupt) co_return Failed{std::move(end->text)};
      co_return co_await fail(*c, std::move(end->text));
    }
  }
}

asio::awaitable<Outcome> Task::fail(Conn& c, std::string text) {
  if (c.in_flight) {
    c.in_flight->req.reply.answer(std::unexpected(kInterrupted));
    c.in_flight.reset();
  }
  for (auto& req : c.list) req.reply.answer(std::unexpected(kInterrupted));
  c.list.clear();
  send(c, knxip::disconnect_request(c.channel, c.endpoint));  // a failure here is ignored
  const auto until = Clock::now() + t_.closing_pause;
  while (Clock::now() < until) co_await doze(until, nullptr);
  co_return Failed{std::move(text)};
}

std::optional<End> Task::send(Conn& c, knxip::View frame) {
  error_code ec;
  c.socket.send(asio::buffer(frame.data(), frame.size()), 0, ec);
  if (ec) return End{ec.message(), true};
  return std::nullopt;
}

void Task::finish(Conn& c, SendResult result, bool gap) {
  if (!c.in_flight) return;
  const bool ok = result.has_value();
  s_->update([&](LinkStatus& st) { ++(ok ? st.sent : st.send_errors); });
  c.in_flight->req.reply.answer(std::move(result));
  c.in_flight.reset();
  if (gap) c.next_send = Clock::now() + t_.gap;
}

void Task::deliver(knxip::Telegram t) {
  bool kept = false;
  {
    std::lock_guard lock(s_->telegram_m);
    if (s_->receiver_gone) return;
    if (s_->telegrams.size() < kTelegramBacklog) {
      s_->telegrams.push_back(std::move(t));
      kept = true;
    }
  }
  if (kept) poke(s_->telegram_signal);
  else dropped(1);
}

std::optional<End> Task::on_datagram(Conn& c, std::size_t size) {
  const knxip::View d(c.buffer.data(), size);
  if (d.size() < 6 || d[0] != 0x06 || d[1] != 0x10) return std::nullopt;
  const std::size_t total = d[4] << 8 | d[5];
  if (total < 6 || total > d.size()) return std::nullopt;
  const knxip::View body = d.subspan(6, total - 6);
  switch (d[2] << 8 | d[3]) {
    case knxip::kTunnellingRequest: {
      if (total < 10 || body[1] != c.channel) return std::nullopt;
      const std::uint8_t seq = body[2];
      const auto now = Clock::now();
      if (now >= c.window_end) {
        if (c.window_acked < kAckBudget && !c.in_sequence_only) c.closed_for = kWindow;  // the flood is over
        c.window_end = now + kWindow;
        c.window_taken = 0;
        c.window_acked = 0;
      }
      // The interface's next request goes ahead; the others count against the bound first.
      const bool next = seq == c.next_in_seq;
      if (!next) {
        if (++c.window_acked == kAckBudget && !c.in_sequence_only) {
          c.filter_from = static_cast<std::uint8_t>(c.next_in_seq - 1);
          if (const error_code ec = admit(c.socket, Admit::InSequence, c.channel, c.filter_from)) return End{ec.message()};
          c.in_sequence_only = true;
          c.closed_until = c.window_end + (c.closed_for - kWindow);
          c.closed_for = std::min<Clock::duration>(2 * c.closed_for, kClosedMax);
        }
        if (c.window_acked > kAckBudget) {
          dropped(1);
          return std::nullopt;
        }
      }
      const std::uint8_t ack[] = {0x04, c.channel, seq, 0x00};
      if (auto end = send(c, knxip::frame(knxip::kTunnellingAck, ack))) return end;
      if (next) {
        c.next_in_seq = static_cast<std::uint8_t>(seq + 1);
        if (c.in_sequence_only && static_cast<std::uint8_t>(c.next_in_seq - 1 - c.filter_from) >= kSeqMove) {
          c.filter_from = static_cast<std::uint8_t>(c.next_in_seq - 1);
          if (const error_code ec = admit(c.socket, Admit::InSequence, c.channel, c.filter_from)) return End{ec.message()};
        }
      } else {
        // A repeat of the last request (of the next's or of another number) is acknowledged only.
        const bool repeat = seq == static_cast<std::uint8_t>(c.next_in_seq - 1) || c.last_other == seq;
        c.last_other = seq;
        if (repeat) return std::nullopt;
      }
      const auto cemi = knxip::parse_cemi(body.subspan(4));
      if (!cemi || !std::holds_alternative<knxip::Telegram>(*cemi)) return std::nullopt;
      auto& t = std::get<knxip::Telegram>(*cemi);
      if (t.msg == knxip::Msg::Con) {
        if (c.in_flight && t.dst == c.in_flight->req.ga) {
          // The confirm bit of control field 1 marks a telegram the bus did not take.
          const std::size_t ctrl1 = 2 + std::size_t{body[4 + 1]};
          const bool failed = 4 + ctrl1 < body.size() && (body[4 + ctrl1] & 0x01) != 0;
          if (failed) finish(c, std::unexpected("Der Bus hat das Telegramm nicht bestätigt"), true);
          else finish(c, {}, true);
        }
        return std::nullopt;
      }
      if (!t.group) return std::nullopt;
      if (c.window_taken >= (next ? kWindowBudget : kWindowBudget - kKeptForNext)) {
        dropped(1);
        return std::nullopt;
      }
      ++c.window_taken;
      s_->update([](LinkStatus& st) { ++st.received; });
      deliver(std::move(t));
      return std::nullopt;
    }
    case knxip::kTunnellingAck:
      if (total >= 10 && body[1] == c.channel && c.in_flight && body[2] == c.in_flight->seq && body[3] == 0) {
        c.in_flight->acked = true;
        c.in_flight->deadline = Clock::now() + t_.confirm;
      }
      return std::nullopt;
    case knxip::kConnectionstateResponse:
      if (total < 8 || body[0] != c.channel) return std::nullopt;
      c.heartbeat_pending.reset();
      if (body[1] != 0)
        return End{std::string("Verbindung von der Schnittstelle beendet: ") + knxip::status_text(body[1])};
      return std::nullopt;
    case knxip::kDisconnectRequest: {
      if (body.empty() || body[0] != c.channel) return std::nullopt;
      const std::uint8_t response[] = {c.channel, 0x00};
      send(c, knxip::frame(knxip::kDisconnectResponse, response));  // a failure here is ignored
      return End{"Schnittstelle hat die Verbindung getrennt"};
    }
    default: return std::nullopt;
  }
}

std::optional<End> Task::on_tick(Conn& c) {
  const auto now = Clock::now();
  if (c.in_sequence_only && now >= c.closed_until) {
    if (const error_code ec = admit(c.socket, Admit::Connected, c.channel)) return End{ec.message()};
    c.in_sequence_only = false;
  }
  if (c.in_flight && now > c.in_flight->deadline) {
    InFlight& f = *c.in_flight;
    if (f.acked) {
      finish(c, std::unexpected("Keine Bestätigung vom Bus"), false);
    } else if (!f.repeated) {
      f.repeated = true;
      f.deadline = now + t_.ack;
      if (auto end = send(c, knxip::tunnelling_request(c.channel, f.seq, f.cemi))) return end;
    } else {
      finish(c, std::unexpected("Die Schnittstelle hat das Telegramm nicht quittiert"), false);
      return End{"Schnittstelle quittiert nicht mehr"};
    }
  }
  if (!c.in_flight && now >= c.next_send && !c.list.empty()) {
    SendReq req = std::move(c.list.front());
    c.list.pop_front();
    knxip::Bytes cemi = group_cemi(req.ga, req.kind, req.value);
    const std::uint8_t seq = c.send_seq++;
    const knxip::Bytes frame = knxip::tunnelling_request(c.channel, seq, cemi);
    c.in_flight = InFlight{std::move(cemi), std::move(req), now + t_.ack, false, seq, false};
    if (auto end = send(c, frame)) return end;
  }
  if (c.heartbeat_pending && now - *c.heartbeat_pending > t_.heartbeat_answer)
    return End{"Keine Lebenszeichen mehr von der Schnittstelle"};
  return std::nullopt;
}

std::optional<End> Task::on_heartbeat(Conn& c) {
  c.heartbeat_pending = Clock::now();
  return send(c, knxip::connectionstate_request(c.channel, c.endpoint));
}

asio::awaitable<void> run_task(std::shared_ptr<Task> task) { co_await task->run(); }

}  // namespace

// ---------------------------------------------------------------- handles

// The link runs on the device thread, beside the control loop and the Modbus links.
std::pair<Link, TelegramReceiver> Link::start(std::string host, std::uint16_t port, Timings timings) {
  auto shared = std::make_shared<Shared>(asio::make_strand(qlm_core::device_io()));
  shared->status.host = host;
  shared->status.state = "connecting";
  auto task = std::make_shared<Task>(shared, std::move(host), port, timings);
  asio::co_spawn(shared->strand, run_task(std::move(task)), asio::detached);
  auto handle = std::make_shared<Handle>();
  handle->shared = shared;
  return {Link(std::move(handle)), TelegramReceiver(std::move(shared))};
}

LinkStatus Link::status() const {
  std::lock_guard lock(h_->shared->status_m);
  return h_->shared->status;
}

asio::awaitable<SendResult> Link::send(std::uint16_t ga, SendKind kind, knxip::GroupValue value) const {
  const std::shared_ptr<Handle> keep = h_;  // the link lives while its request is waiting
  Shared& s = *keep->shared;
  auto slot = std::make_shared<Reply::Slot>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(s.queue_m);
    if (s.closed) co_return std::unexpected(kLinkGone);
    if (s.queue.size() >= kQueueCapacity) co_return std::unexpected(kQueueFull);
    s.queue.push_back(SendReq{std::move(value), Reply(slot), ga, kind});
  }
  poke(s.wake);
  auto [ec, result] = co_await slot->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(kLinkGone);
  co_return result;
}

TelegramReceiver::TelegramReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TelegramReceiver::~TelegramReceiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->telegram_m);
  shared_->receiver_gone = true;
  shared_->telegrams.clear();
}

TelegramFeed::TelegramFeed(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TelegramFeed::~TelegramFeed() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->telegram_m);
    shared_->task_ended = true;
  }
  poke(shared_->telegram_signal);
}

void TelegramFeed::push(knxip::Telegram telegram) {
  {
    std::lock_guard lock(shared_->telegram_m);
    if (shared_->receiver_gone) return;
    shared_->telegrams.push_back(std::move(telegram));
  }
  poke(shared_->telegram_signal);
}

std::pair<TelegramFeed, TelegramReceiver> telegram_channel() {
  auto shared = std::make_shared<Shared>(asio::make_strand(qlm_core::device_io()));
  return {TelegramFeed(shared), TelegramReceiver(shared)};
}

asio::awaitable<std::optional<knxip::Telegram>> TelegramReceiver::next() {
  const std::shared_ptr<Shared> s = shared_;
  for (;;) {
    {
      std::lock_guard lock(s->telegram_m);
      if (!s->telegrams.empty()) {
        knxip::Telegram t = std::move(s->telegrams.front());
        s->telegrams.pop_front();
        co_return t;
      }
      if (s->task_ended) co_return std::nullopt;
    }
    co_await s->telegram_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qlm_knx::link
