// The tunnelling link against knxd, in a network namespace of its own:
// - 200 writes queued at once through Link::send, beside a minimal sender that does the same
//   exchange by hand with the same pacing (send, wait for the acknowledgement and the bus
//   confirmation, pause 50 ms); goal: within 1.2x of it.
// - A connected link left idle (130 s by default, past knxd's 120 s drop of silent tunnels, so
//   the heartbeats must work): CPU time of the process beside a bare 20 ms timer loop over the
//   same time; goal: within 1.5x of the loop and under 1 % of one core, still connected.
// --idle_s=N shortens the idle part for a quick look.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_knx/dpt.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_knx/link.hpp"
#include "qlm_test/support.hpp"

namespace {

namespace knxip = qlm_knx::knxip;
using qlm_knx::link::Link;
using qlm_knx::link::SendKind;
using qlm_knx::link::SendResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWrites = 200;
qlm_test::KnxdPeer* knxd = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "knx_link: %s\n", what.c_str());
  std::exit(1);
}

knxip::GroupValue value() { return *qlm_knx::dpt::encode({9, 1}, 21.5); }

void BM_Link200Writes(benchmark::State& state) {
  auto [link, rx] = Link::start("127.0.0.1", knxd->port());
  const auto until = Clock::now() + 10s;
  while (link.status().state != "connected" && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (link.status().state != "connected") fail("link not connected: " + link.status().message);
  auto order = boost::asio::make_strand(qlm_core::io());
  for (auto _ : state) {
    std::vector<std::future<SendResult>> sends;
    for (int i = 0; i < kWrites; ++i)
      sends.push_back(boost::asio::co_spawn(order, link.send(0x0A03, SendKind::Write, value()), boost::asio::use_future));
    for (auto& f : sends)
      if (const auto r = f.get(); !r) fail("write: " + r.error());
  }
}

std::uint16_t service_of(const qlm_test::UdpSocket::Datagram& d) {
  return d.bytes.size() >= 6 ? static_cast<std::uint16_t>(d.bytes[2] << 8 | d.bytes[3]) : 0;
}

// The same exchange by hand: one telegram, its acknowledgement and confirmation, 50 ms pause.
void BM_Reference200Writes(benchmark::State& state) {
  const qlm_test::UdpSocket s;
  const knxip::Endpoint me{qlm_core::Ipv4::of(127, 0, 0, 1), s.port()};
  s.send_to(knxd->port(), knxip::connect_request(me, knxip::kTunnelLinkLayer));
  const auto reply = s.receive(5000);
  if (!reply || service_of(*reply) != knxip::kConnectResponse) fail("reference: no CONNECT_RESPONSE");
  const std::uint8_t channel = reply->bytes[6];
  const auto cemi = knxip::group_request(0x0A03, value());
  std::uint8_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWrites; ++i) {
      s.send_to(knxd->port(), knxip::tunnelling_request(channel, seq, cemi));
      bool acked = false, confirmed = false;
      while (!acked || !confirmed) {
        const auto d = s.receive(3000);
        if (!d) fail("reference: no answer");
        if (service_of(*d) == knxip::kTunnellingAck && d->bytes.size() >= 10 && d->bytes[8] == seq) acked = true;
        if (service_of(*d) == knxip::kTunnellingRequest && d->bytes.size() >= 11) {
          const std::uint8_t ack[] = {0x04, channel, d->bytes[8], 0x00};
          s.send_to(knxd->port(), knxip::frame(knxip::kTunnellingAck, ack));
          if (d->bytes[10] == 0x2E) confirmed = true;
        }
      }
      ++seq;
      std::this_thread::sleep_for(50ms);
    }
  }
  s.send_to(knxd->port(), knxip::disconnect_request(channel, me));
}

BENCHMARK(BM_Link200Writes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Reference200Writes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

boost::asio::awaitable<void> bare_loop(std::shared_ptr<std::atomic<bool>> stop) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  while (!*stop) {
    next += 20ms;
    t.expires_at(next);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

void idle(int seconds) {
  double link_cpu;
  std::string state;
  {
    auto [link, rx] = Link::start("127.0.0.1", knxd->port());
    const auto until = Clock::now() + 10s;
    while (link.status().state != "connected" && Clock::now() < until) std::this_thread::sleep_for(10ms);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    link_cpu = cpu_seconds() - before;
    state = link.status().state;
  }
  std::this_thread::sleep_for(500ms);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(qlm_core::io(), bare_loop(stop), boost::asio::detached);
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double bare_cpu = cpu_seconds() - before;
  *stop = true;
  std::printf("idle %d s: link %.3f s CPU (%.3f %% of one core), bare 20 ms loop %.3f s CPU; link / loop %.2f "
              "(goal below 1.5, under 1 %%); state at the end: %s\n",
              seconds, link_cpu, 100 * link_cpu / seconds, bare_cpu, bare_cpu > 0 ? link_cpu / bare_cpu : 0.0,
              state.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  if (!qlm_test::sh("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1")) fail("lo startet nicht");
  qlm_core::log::configure({.filter = "warn", .file = "", .color = false});
  int idle_s = 130;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_s=", 9) == 0) idle_s = std::atoi(argv[i] + 9);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  qlm_test::KnxdPeer peer(8);
  knxd = &peer;
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  idle(idle_s);
  knxd = nullptr;
  return 0;
}
