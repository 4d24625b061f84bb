#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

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

// "application/json" and any application type with the suffix "+json".
bool is_json_type(std::string_view content_type) {
  auto media = lower(content_type.substr(0, content_type.find(';')));
  const auto first = media.find_first_not_of(" \t");
  const auto last = media.find_last_not_of(" \t");
  media = first == std::string::npos ? "" : media.substr(first, last - first + 1);
  if (media == "application/json") return true;
  return media.starts_with("application/") && media.ends_with("+json");
}

// Writes the reply with a body of that kind (a string of its own, or constant bytes); a HEAD
// reply gets the head alone with the body's length. False when the connection failed.
template <class BodyT>
net::awaitable<bool> write_reply(tcp::socket& socket, const Response& resp, typename BodyT::value_type body,
                                 unsigned version, bool keep_alive, bool is_head) {
  bhttp::response<BodyT> res{static_cast<bhttp::status>(resp.status), version};
  for (const auto& [k, v] : resp.headers) res.set(k, v);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  bhttp::serializer<false, BodyT> sr{res};
  if (is_head) {
    sr.split(true);
    auto [ec, n] = co_await bhttp::async_write_header(socket, sr, use_tuple);
    (void)n;
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(socket, sr, use_tuple);
  (void)n;
  co_return !ec;
}

using Clock = std::chrono::steady_clock;

// Everything here is touched only on the connection's strand.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  tcp::socket socket;
  // One timer per connection guards every read and write: moving the deadline costs no timer
  // operation; the watchdog wakes at the old deadline, sees the new one and sleeps on.
  net::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // the watchdog's wake-up time
  bool busy = false;  // a request is being answered
  bool done = false;  // the session has ended

  void expires_after(std::chrono::seconds s) {
    deadline = Clock::now() + s;
    if (deadline < armed) watchdog.cancel();  // wakes the watchdog to sleep until the earlier time
  }
  void no_deadline() { deadline = Clock::time_point::max(); }
};

net::awaitable<void> watch(std::shared_ptr<Conn> c) {
  while (!c->done) {
    if (Clock::now() >= c->deadline) {
      boost::system::error_code ec;
      c->socket.close(ec);
      co_return;
    }
    c->armed = c->deadline;
    c->watchdog.expires_at(c->armed);
    co_await c->watchdog.async_wait(use_tuple);
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Router r, Guard g, Timeouts t) : router(std::move(r)), guard(std::move(g)), timeouts(t) {}

  Router router;
  Guard guard;
  Timeouts timeouts;
  tcp::acceptor acceptor{qlm_core::io()};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> conns;

  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    std::erase(conns, c);
  }

  std::size_t open_connections() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  net::awaitable<void> session(std::shared_ptr<Conn> c);
  net::awaitable<Response> answer(Request& req, bhttp::request_parser<bhttp::string_body>& parser,
                                  beast::flat_buffer& buf, Conn& c, bool& body_read, bool& fatal);
};

Server::Server(Router router, Guard guard, Timeouts timeouts)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(guard), timeouts)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::bind(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint ep(addr, port);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(128, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

std::uint16_t Server::local_port() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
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
    // On the connection's own strand: an idle connection is closed; a busy one closes itself
    // after its reply went out.
    net::post(c->socket.get_executor(), [c] {
      boost::system::error_code ec;
      if (!c->busy) c->socket.close(ec);
    });
  }
}

net::awaitable<void> Server::run() {
  auto impl = impl_;
  while (!impl->stopping.load()) {
    auto [ec, sock] = co_await impl->acceptor.async_accept(net::make_strand(qlm_core::io()), use_tuple);
    if (ec) {
      if (impl->stopping.load() || !impl->acceptor.is_open()) break;
      // Out of descriptors or a connection reset before accept: wait a little, go on.
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(use_tuple);
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lock(impl->mu);
      impl->conns.push_back(c);
    }
    if (impl->stopping.load()) {
      net::post(c->socket.get_executor(), [c] {
        boost::system::error_code ec;
        c->socket.close(ec);
      });
    }
    net::co_spawn(c->socket.get_executor(), watch(c), net::detached);
    net::co_spawn(c->socket.get_executor(), impl->session(c), net::detached);
  }
  // Draining: wait for the last connection to close.
  net::steady_timer t(co_await net::this_coro::executor);
  while (impl->open_connections() > 0) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(use_tuple);
  }
}

net::awaitable<Response> Server::Impl::answer(Request& req, bhttp::request_parser<bhttp::string_body>& parser,
                                              beast::flat_buffer& buf, Conn& c, bool& body_read, bool& fatal) {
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
  if (m.body == Body::json) {
    const auto ct = req.header("content-type");
    if (!ct || !is_json_type(*ct)) co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  // A declared length is checked against the route's limit here, a chunked body while it is read.
  if (const auto declared = parser.content_length(); declared && *declared > m.limit)
    co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  parser.body_limit(m.limit);
  if (!parser.is_done()) {
    c.expires_after(std::chrono::seconds(timeouts.body_s));
    auto [ec, n] = co_await bhttp::async_read(c.socket, buf, parser, use_tuple);
    (void)n;
    c.no_deadline();
    if (ec == bhttp::error::body_limit) {
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    }
    if (ec) {
      fatal = true;
      co_return Response::empty(400);
    }
  }
  body_read = true;
  req.body = std::move(parser.get().body());
  req.captures = std::move(m.captures);
  try {
    co_return co_await (*m.handler)(std::move(req));
  } catch (const std::exception&) {
    co_return Response::text(500, "Interner Fehler");
  }
}

net::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  bool refused_body = false;  // the last reply went out with the request's body left unread
  for (;;) {
    if (stopping.load()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // No limit while the head is read: the route's own limit is known only once the guard and
    // the router have seen the head (a declared length above it would end the read unanswered).
    parser.body_limit(boost::none);
    c->expires_after(std::chrono::seconds(timeouts.idle_s));
    auto [ec, n] = co_await bhttp::async_read_header(c->socket, buf, parser, use_tuple);
    (void)n;
    if (ec) break;
    c->no_deadline();
    c->busy = true;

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

    bool body_read = parser.is_done();
    bool fatal = false;
    Response resp = co_await answer(req, parser, buf, *c, body_read, fatal);
    if (fatal) break;
    // A body that was never read leaves the connection unusable for a next request.
    if (!body_read) keep_alive = false;

    c->expires_after(std::chrono::seconds(timeouts.body_s));
    const bool again = keep_alive && !stopping.load();
    const bool written = resp.body_view.empty()
                             ? co_await write_reply<bhttp::string_body>(c->socket, resp, std::move(resp.body), version, again, is_head)
                             : co_await write_reply<bhttp::span_body<const char>>(
                                   c->socket, resp, {resp.body_view.data(), resp.body_view.size()}, version, again, is_head);
    if (!written) break;
    c->no_deadline();
    c->busy = false;
    refused_body = !body_read;
    if (!again) break;
  }
  boost::system::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (refused_body && !ec) {
    // The client may still be sending the body that was refused. Closing with its bytes unread
    // would reset the connection, and a reset can discard the reply before the client has read
    // it: drop what still comes for a short while, until the client closes.
    c->expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    for (;;) {
      auto [rec, rn] = co_await c->socket.async_read_some(net::buffer(sink), use_tuple);
      (void)rn;
      if (rec) break;
    }
  }
  c->done = true;
  c->watchdog.cancel();
  c->socket.close(ec);
  forget(c);
}

}  // namespace qlm_box::http
