#include "qlm_modbus/scan.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qlm_core/join.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_modbus/sunspec.hpp"

namespace qlm_modbus {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qlm_core::Ipv4;
constexpr auto kRaceTuple = asio::as_tuple(asio::use_awaitable);

// Socket and timer live on the device thread, so the loser of the race is cancelled safely.
asio::awaitable<Reach> attempt(Ipv4 address, std::uint16_t port, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(qlm_core::device_io());
  asio::steady_timer timer(qlm_core::device_io(), timeout);
  const tcp::endpoint target(asio::ip::address_v4(address.value), port);
  const auto outcome = co_await (socket.async_connect(target, kRaceTuple) || timer.async_wait(kRaceTuple));
  // Closed here, before the caller hears of it: the attempt no longer counts as in flight.
  boost::system::error_code ignored;
  socket.close(ignored);
  if (outcome.index() == 1) co_return Reach::failed;
  const auto [ec] = std::get<0>(outcome);
  if (!ec) co_return Reach::connected;
  co_return ec == asio::error::connection_refused ? Reach::refused : Reach::failed;
}

struct Target {
  Ipv4 address;
  std::uint16_t port = 0;
};

// Stage 1: workers take the next target until none is left; open ones are kept in the order
// their connection was made.
struct Stage1 {
  explicit Stage1(const std::vector<Target>& t) : targets(t) {}
  const std::vector<Target>& targets;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<Target> open;
};

asio::awaitable<void> connect_worker(Stage1& s) {
  for (std::size_t i; (i = s.next.fetch_add(1)) < s.targets.size();) {
    const Target t = s.targets[i];
    if (co_await try_connect(t.address, t.port, kConnectTimeout) == Reach::connected) {
      std::lock_guard guard(s.mutex);
      s.open.push_back(t);
    }
  }
}

// The SunSpec probe of one open target: the first unit id with the marker wins.
asio::awaitable<nlohmann::json> probe(Target t) {
  const std::string host = t.address.text();
  auto record = nlohmann::json::object({{"host", host}, {"port", t.port}, {"sunspec", false}, {"unit", 1}});
  for (const std::uint8_t unit : kSunSpecUnits) {
    const auto base = co_await find_base(host, t.port, unit, kProbeTimeout);
    if (!base) continue;
    record["unit"] = unit;
    record["sunspec"] = true;
    record["base"] = *base;
    if (auto identity = co_await identify(host, t.port, unit, *base, kProbeTimeout)) {
      for (auto& [key, value] : identity->items()) record[key] = std::move(value);
    }
    break;
  }
  co_return record;
}

struct Stage2 {
  explicit Stage2(const std::vector<Target>& o) : open(o), records(o.size()) {}
  const std::vector<Target>& open;
  std::atomic<std::size_t> next{0};
  std::vector<nlohmann::json> records;  // one slot per open target
};

asio::awaitable<void> probe_worker(Stage2& s) {
  for (std::size_t i; (i = s.next.fetch_add(1)) < s.open.size();) s.records[i] = co_await probe(s.open[i]);
}

template <class Stage>
asio::awaitable<void> run_workers(Stage& stage, std::size_t work, std::size_t most,
                                  asio::awaitable<void> (*worker)(Stage&)) {
  std::vector<asio::awaitable<void>> workers;
  for (std::size_t n = std::min(work, most); n > 0; --n) workers.push_back(worker(stage));
  co_await qlm_core::join_all(std::move(workers));
}

}  // namespace

asio::awaitable<Reach> try_connect(Ipv4 address, std::uint16_t port, Duration timeout) {
  co_return co_await qlm_core::on_device(attempt(address, port, timeout));
}

namespace {

asio::awaitable<std::vector<nlohmann::json>> scan_here(std::vector<Ipv4> addresses, std::vector<std::uint16_t> ports) {
  std::vector<Target> targets;
  targets.reserve(addresses.size() * ports.size());
  for (const Ipv4 a : addresses) {
    for (const std::uint16_t p : ports) targets.push_back({a, p});
  }

  Stage1 one{targets};
  co_await run_workers(one, targets.size(), kConnectsInFlight, &connect_worker);

  Stage2 two{one.open};
  co_await run_workers(two, one.open.size(), kProbesInFlight, &probe_worker);

  std::vector<std::size_t> order(one.open.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return std::pair(one.open[i].address, one.open[i].port); });
  std::vector<nlohmann::json> sorted;
  sorted.reserve(order.size());
  for (const std::size_t i : order) sorted.push_back(std::move(two.records[i]));
  co_return sorted;
}

}  // namespace

// The whole search runs on the device thread: its many connections and reads hop nowhere.
asio::awaitable<std::vector<nlohmann::json>> scan(std::vector<Ipv4> addresses, std::vector<std::uint16_t> ports) {
  co_return co_await qlm_core::on_device(scan_here(std::move(addresses), std::move(ports)));
}

}  // namespace qlm_modbus
