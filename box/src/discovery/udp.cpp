/*
 * Answers discovery questions sent over UDP with a short JSON description of the box. The
 * responder binds an IPv4 socket and hands it to a coroutine that waits for datagrams, checks
 * their first bytes, asks the budget and sends the answer back to the sender. The budget is local
 * to that coroutine, so it needs no lock. If the port cannot be opened, the problem is logged and
 * the caller simply carries on.
 */
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/version.hpp"
#include "discovery/discovery.hpp"
#include "qlm_core/log.hpp"

namespace qlm_box::discovery {

namespace {
namespace net = boost::asio;
using net::ip::udp;
constexpr std::string_view kUdpLog = "discovery";
}  // namespace

std::string answer(App& app, std::uint16_t port) {
  nlohmann::ordered_json a;
  a["box"] = app.box_id;
  a["name"] = site_name(app);
  a["port"] = port;
  a["product"] = "knx-quillmere";
  a["version"] = VERSION;
  // With the `replace` handler, invalid UTF-8 in the site name becomes a replacement character.
  // The default handler would throw, and an exception here would end the answering loop.
  return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tells whether the source asked less than `kSeenFor` ago and notes the new time in the same step,
// so a source that keeps asking stays known even while it is refused.
bool AnswerBudget::seen(std::uint32_t source, Clock::time_point now) {
  const auto it = last_asked_.find(source);
  if (it != last_asked_.end()) {
    const bool recent = now - it->second < kSeenFor;
    it->second = now;
    return recent;
  }
  // Full: the addresses that asked long ago are forgotten, at most once a window.
  if (last_asked_.size() >= kSeenMax && now >= next_forget_) {
    std::erase_if(last_asked_, [&](const auto& e) { return now - e.second >= kSeenFor; });
    next_forget_ = now + kWindow;
  }
  // When the table is still full, a newcomer is not stored and counts as new again next time.
  if (last_asked_.size() < kSeenMax) last_asked_.emplace(source, now);
  return false;
}

bool AnswerBudget::take(std::uint32_t source, Clock::time_point now) {
  // A window starts with the first question after the previous one has ended, not on a fixed grid.
  if (now >= window_end_) {
    window_end_ = now + kWindow;
    in_all_ = 0;
    per_source_.clear();
  }
  // Runs before either limit is tested, so that refused questions are remembered too.
  const bool known = seen(source, now);
  // Known sources are cut off `kForNew` answers early, which keeps the rest for newcomers. If the
  // limits were 20 and 5, a known source would be refused from 15 answers on, a new one from 20.
  if (in_all_ >= (known ? kInAll - kForNew : kInAll)) return false;
  unsigned& taken = per_source_[source];  // at most kInAll sources a window
  if (taken >= kPerSource) return false;
  ++taken;
  ++in_all_;
  return true;
}

namespace {

net::awaitable<void> answer_questions(udp::socket socket, std::shared_ptr<App> app, std::uint16_t port) {
  std::array<char, 64> buf{};  // a longer datagram is cut to its first 64 bytes
  udp::endpoint from;
  AnswerBudget budget;
  for (;;) {
    auto [received, n] = co_await socket.async_receive_from(net::buffer(buf), from, net::as_tuple(net::use_awaitable));
    if (received == net::error::operation_aborted) co_return;
    // The length test matters because `buf` still holds the bytes of the previous datagram behind
    // a short one.
    if (received || n < 4 || std::memcmp(buf.data(), "QLM?", 4) != 0) continue;
    // A question whose sender may be forged: answered only within the budget.
    if (!budget.take(from.address().to_v4().to_uint(), AnswerBudget::Clock::now())) continue;
    // The send buffer only refers to this string, so it has to live until the send has completed.
    const std::string text = answer(*app, port);
    (void)co_await socket.async_send_to(net::buffer(text), from, net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

void start_udp_responder(net::io_context& io, std::shared_ptr<App> app, std::uint16_t port) {
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Skipped after a failed open, so `ec` keeps the first error for the log.
  if (!ec) socket.bind(udp::endpoint(net::ip::address_v4::any(), UDP_PORT), ec);
  if (ec) {
    qlm_core::log::info(kUdpLog, "UDP-Antwort auf " + std::to_string(UDP_PORT) + " nicht möglich (" + ec.message() +
                                  ") – Suche per IP nur über die Standard-Ports");
    return;
  }
  net::co_spawn(io, answer_questions(std::move(socket), std::move(app), port), net::detached);
}

}  // namespace qlm_box::discovery
