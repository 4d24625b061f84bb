// The tunnelling link against knxd, in a network namespace of its own:
// - 200 writes queued at once through Link::send, beside a minimal sender that does the same
//   exchange by hand with the same pacing (send, wait for the acknowledgement and the bus
//   confirmation, pause 50 ms); goal: within 1.2x of it.
// - A connected link left idle (130 s by default, past knxd's 120 s drop of silent tunnels, so
//   the heartbeats must work): CPU time of the process beside a bare 20 ms timer loop over the
//   same time; goal: within 1.5x of the loop and under 1 % of one core, still connected.
// - Junk at 20,000 datagrams a second from the interface's address (a scripted fake: another
//   channel id, frames whose length lies) for 20 s, three runs, while the fake sends real group
//   writes at 4 a second and the link sends a write every 500 ms: the share of real writes handed
//   on and of own writes confirmed (goal: at least 95 % and all), the period of a 1 s timer on the
//   device thread beside the link (as the control loop's tick runs; goal: within a few ms), the
//   device thread's CPU share and the process's peak RSS; min/median/max over the runs. The same
//   with floods on the link's own channel (which the link bounds): group writes at 20,000/s, bus
//   confirmations at 44,000/s, cut frames at 20,000/s; the interface's real writes must all be
//   handed on there too.
// --idle_s=N shortens the idle part for a quick look; --junk_s=N the junk runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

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
#include "qlm_bench/timing.hpp"
#include "qlm_test/knx_fake.hpp"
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

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A 1 s timer on the device thread: the time between its wake-ups, in ms, and the CPU time the
// thread (the link's and the timer's) used from its first to its last wake-up.
boost::asio::awaitable<void> tick(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::vector<double>> periods,
                                  std::shared_ptr<std::atomic<double>> cpu) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  auto last = next;
  const double cpu_start = thread_cpu_seconds();
  while (!*stop) {
    next += 1s;
    t.expires_at(next);
    co_await t.async_wait(boost::asio::use_awaitable);
    const auto now = Clock::now();
    periods->push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  *cpu = thread_cpu_seconds() - cpu_start;
}

// The group address of the interface's real writes (the floods write to 1/1/9).
constexpr std::uint16_t kRealGa = 0x0A05;

boost::asio::awaitable<void> count_telegrams(qlm_knx::link::TelegramReceiver rx, std::shared_ptr<std::atomic<int>> n) {
  while (auto t = co_await rx.next())
    if (t->dst == kRealGa) ++*n;
}

using Junk = qlm_test::KnxFake::Junk;

int rate_of(Junk kind) { return kind == Junk::OwnConfirmations ? 44'000 : 20'000; }

const char* name_of(Junk kind) {
  switch (kind) {
    case Junk::OtherChannel: return "junk";
    case Junk::OwnWrites: return "own writes";
    case Junk::OwnConfirmations: return "own confirm";
    case Junk::OwnMalformed: return "own cut";
  }
  return "";
}

struct JunkRun {
  double taken = 0, confirmed = 0, tick_min = 0, tick_max = 0, cpu = 0;
};

JunkRun junk_run(int seconds, Junk kind) {
  qlm_test::KnxFakeScript script;
  script.one_at_a_time = true;  // as an interface sends its requests
  qlm_test::KnxFake fake(script);
  auto [link, rx] = Link::start("127.0.0.1", fake.port());
  auto received = std::make_shared<std::atomic<int>>(0);
  boost::asio::co_spawn(qlm_core::io(), count_telegrams(std::move(rx), received), boost::asio::detached);
  const auto until = Clock::now() + 10s;
  while (link.status().state != "connected" && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (link.status().state != "connected") fail("junk: link not connected: " + link.status().message);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto periods = std::make_shared<std::vector<double>>();
  auto device_cpu = std::make_shared<std::atomic<double>>(0);
  boost::asio::co_spawn(qlm_core::device_io(), tick(stop, periods, device_cpu), boost::asio::detached);
  auto order = boost::asio::make_strand(qlm_core::io());
  const std::vector<std::uint8_t> write{0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, kRealGa >> 8, kRealGa & 0xFF, 0x01, 0x00, 0x81};
  std::vector<std::future<SendResult>> sends;
  fake.junk(rate_of(kind), kind);
  const auto start = Clock::now();
  const int writes = seconds * 4;
  for (int i = 0; i < writes; ++i) {
    std::this_thread::sleep_until(start + i * 250ms);
    fake.send_tunnelling(write);
    if (i % 2 == 0)
      sends.push_back(boost::asio::co_spawn(order, link.send(0x0A03, SendKind::Write, value()), boost::asio::use_future));
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  fake.junk(0);
  JunkRun r;
  int ok = 0;
  for (auto& f : sends)
    if (f.wait_for(5s) == std::future_status::ready && f.get()) ++ok;
  std::this_thread::sleep_for(500ms);
  *stop = true;
  r.taken = static_cast<double>(received->load()) / writes;
  r.confirmed = static_cast<double>(ok) / static_cast<double>(sends.size());
  std::this_thread::sleep_for(1100ms);  // the tick's last wake-up
  r.cpu = *device_cpu / (static_cast<double>(periods->size()));
  if (periods->size() > 1) {
    const auto [lo, hi] = std::minmax_element(periods->begin() + 1, periods->end());
    r.tick_min = *lo;
    r.tick_max = *hi;
  }
  return r;
}

void junk(int seconds, Junk kind) {
  std::vector<double> taken, confirmed, tick_min, tick_max, cpu;
  for (int run = 0; run < 3; ++run) {
    const JunkRun r = junk_run(seconds, kind);
    taken.push_back(100 * r.taken);
    confirmed.push_back(100 * r.confirmed);
    tick_min.push_back(r.tick_min);
    tick_max.push_back(r.tick_max);
    cpu.push_back(100 * r.cpu);
  }
  const char* what = name_of(kind);
  const auto line = [what, kind](const char* measured, std::vector<double> v, const char* unit) {
    std::printf("%-11s %6d/s, %-38s min %8.1f  median %8.1f  max %8.1f %s\n", what, rate_of(kind), measured,
                *std::ranges::min_element(v), qlm_bench::median(v), *std::ranges::max_element(v), unit);
  };
  line(kind == Junk::OtherChannel ? "real writes handed on (goal >= 95)" : "real writes handed on (goal 100)", taken,
       "%");
  line("own writes confirmed (goal 100)", confirmed, "%");
  line("shortest period of a 1 s device timer", tick_min, "ms");
  line("longest period of a 1 s device timer", tick_max, "ms");
  line("CPU of the device thread", cpu, "% of one core");
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%s: peak RSS of the process (the fake interface and its record of every datagram included) %ld KiB\n",
              what, u.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  if (!qlm_test::sh("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1")) fail("lo startet nicht");
  qlm_core::log::configure({.filter = "warn", .file = "", .color = false});
  int idle_s = 130, junk_s = 20;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_s=", 9) == 0) idle_s = std::atoi(argv[i] + 9);
    else if (std::strncmp(argv[i], "--junk_s=", 9) == 0) junk_s = std::atoi(argv[i] + 9);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  qlm_test::KnxdPeer peer(8);
  knxd = &peer;
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  idle(idle_s);
  for (const Junk kind : {Junk::OtherChannel, Junk::OwnWrites, Junk::OwnConfirmations, Junk::OwnMalformed})
    junk(junk_s, kind);
  knxd = nullptr;
  return 0;
}
