// Sequential reads of 10 holding registers over one pooled connection on loopback, against a
// local libmodbus server, beside the libmodbus client doing the same reads. Prints both medians,
// their ratio, and how much heap memory 100000 reads of our client leave behind.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "qlm_bench/timing.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_modbus/client.hpp"
#include "server.h"

// Counts every allocation of the program, for the growth check.
namespace {

// The reads run on the device thread, as the control loop's do.
using qlm_bench::on_device;
std::atomic<long> g_news{0};
std::atomic<long> g_live_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_news.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = qlm_modbus::Duration(2500);
std::uint16_t g_port = 0;

void fail(const char* what) {
  std::fprintf(stderr, "modbus_read: %s\n", what);
  std::exit(1);
}

// Runs `reads` reads of our client inside the runtime; with `times`, the duration of each.
void qlm_reads(long reads, std::vector<double>* times) {
  on_device([](long n, std::vector<double>* t) -> qlm_core::awaitable<void> {
    for (long i = 0; i < n; ++i) {
      const auto start = Clock::now();
      const auto r = co_await qlm_modbus::read("127.0.0.1", g_port, 1, qlm_modbus::Kind::holding, 0, 10, kTimeout);
      if (!r || (*r)[9] != 9) fail(r ? "wrong values" : r.error().c_str());
      if (t) t->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }(reads, times));
}

modbus_t* libmodbus_client() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", g_port);
  if (!ctx || modbus_connect(ctx) != 0) fail("libmodbus cannot connect");
  modbus_set_response_timeout(ctx, 2, 500000);
  return ctx;
}

void libmodbus_reads(modbus_t* ctx, long reads, std::vector<double>* times) {
  std::uint16_t regs[10];
  for (long i = 0; i < reads; ++i) {
    const auto start = Clock::now();
    if (modbus_read_registers(ctx, 0, 10, regs) != 10 || regs[9] != 9) fail("libmodbus read failed");
    if (times) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void BM_QlmRead10Holding(benchmark::State& state) {
  on_device([](benchmark::State& s) -> qlm_core::awaitable<void> {
    for (auto _ : s) {
      auto r = co_await qlm_modbus::read("127.0.0.1", g_port, 1, qlm_modbus::Kind::holding, 0, 10, kTimeout);
      benchmark::DoNotOptimize(r);
    }
  }(state));
}
BENCHMARK(BM_QlmRead10Holding)->UseRealTime();

void BM_LibmodbusRead10Holding(benchmark::State& state) {
  modbus_t* ctx = libmodbus_client();
  std::uint16_t regs[10];
  for (auto _ : state) benchmark::DoNotOptimize(modbus_read_registers(ctx, 0, 10, regs));
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_LibmodbusRead10Holding)->UseRealTime();

using qlm_bench::median;

}  // namespace

int main(int argc, char** argv) {
  // The server runs in a child process, started before the runtime's threads exist.
  int server = 0;
  g_port = qlm_bench_modbus_start(&server);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Medians per read, in alternating rounds so that both see the same machine state.
  constexpr long kRounds = 10, kPerRound = 2000;
  std::vector<double> ours, theirs;
  ours.reserve(kRounds * kPerRound);
  theirs.reserve(kRounds * kPerRound);
  modbus_t* ctx = libmodbus_client();
  for (long round = 0; round < kRounds; ++round) {
    qlm_reads(kPerRound, &ours);
    libmodbus_reads(ctx, kPerRound, &theirs);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  const double m_ours = median(ours), m_theirs = median(theirs);
  std::printf("median per read of 10 holding registers: qlm_modbus %.1f us, libmodbus %.1f us, ratio %.2f\n",
              m_ours, m_theirs, m_ours / m_theirs);

  // Heap growth over 100000 reads after a warm-up.
  constexpr long kReads = 100000;
  qlm_reads(1000, nullptr);
  const long news_before = g_news.load(), live_before = g_live_bytes.load();
  const auto arena_before = mallinfo2().uordblks;
  qlm_reads(kReads, nullptr);
  const long news = g_news.load() - news_before, live = g_live_bytes.load() - live_before;
  const long arena = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(arena_before);
  std::printf("over %ld reads: %.1f operator new calls per read, live heap %+ld bytes, malloc arena in use %+ld bytes\n",
              kReads, static_cast<double>(news) / kReads, live, arena);

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
