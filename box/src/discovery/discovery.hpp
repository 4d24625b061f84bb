#pragma once
// The box makes itself findable on the local network: a DNS-SD service over multicast DNS
// (through the avahi daemon) and the answer to the UDP question "QLM?" on port 47890. Both
// carry the box id, the site name, the HTTP port and the version.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "core/guarded.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::discovery {

inline constexpr std::uint16_t UDP_PORT = 47890;
inline constexpr std::string_view SERVICE_TYPE = "_rizezeduduru._tcp";

// The mDNS responder: a client of the avahi daemon on a poll thread of its own.
struct Responder;

// The responder (made by the first announce that reaches a daemon, kept for the life of the
// process) and the full name of the service announce registered last ("" when none); after a
// collision in the network the responder publishes the service under the next free name itself.
struct Daemon {
  std::shared_ptr<Responder> responder;
  std::string full_name;
};
extern Guarded<Daemon> DAEMON;

// Withdraws the box's service and registers it again with the current box id, site name and
// version: instance name the box id, host "box-xxxxxxxx.local" with the IPv4 addresses of the
// interfaces that are up (published again when they change), TXT box, name, version. A name
// that another host claims is given up for the next free one ("BOX-00C0FFEE #2",
// "box-00c0ffee-2.local"), so the box stays listed. Never fails: a missing daemon or a refused
// registration is logged, and the next call tries again.
// Talks to the daemon over D-Bus and may wait for it: call it from the blocking pool.
void announce(App& app, std::uint16_t port);

// Binds UDP port 47890 at once, so the box answers "QLM?" from the moment it returns, and answers
// on `io` until the process ends; when the port cannot be bound it logs why and returns.
void start_udp_responder(boost::asio::io_context& io, std::shared_ptr<App> app, std::uint16_t port);

// The answer datagram: {"box","name","port","product","version"}, compact, in this order.
std::string answer(App& app, std::uint16_t port);

// How many questions the responder answers: the sender's address of a datagram can be forged, so
// that the answers (several times the question's size) would go to a host that never asked. At
// most kPerSource answers a second go to one address and at most kInAll in all, of which
// kForNew are kept for addresses that asked nothing in the last kSeenFor: a flood from
// addresses that keep asking (forged or not) leaves room for the app, which asks once, from an
// address of its own, and is answered at once. The addresses seen are remembered up to
// kSeenMax at a time; beyond that a new one counts as not seen.
class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kPerSource = 3;
  static constexpr unsigned kInAll = 20;
  static constexpr unsigned kForNew = 5;
  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr auto kSeenFor = std::chrono::minutes(1);
  static constexpr std::size_t kSeenMax = 4096;
  // Whether a question from the IPv4 address `source` is answered now; counts it when it is.
  bool take(std::uint32_t source, Clock::time_point now);

 private:
  // Whether `source` asked within kSeenFor before `now`; notes that it asks now.
  bool seen(std::uint32_t source, Clock::time_point now);

  Clock::time_point window_end_;
  unsigned in_all_ = 0;
  std::unordered_map<std::uint32_t, unsigned> per_source_;
  std::unordered_map<std::uint32_t, Clock::time_point> last_asked_;
  Clock::time_point next_forget_;
};

}  // namespace qlm_box::discovery
