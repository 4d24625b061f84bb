// One bridge poll pass over 50 registers of one device, beside the same 50 reads done bare with
// qlm_modbus::read, against the local libmodbus server of bench/modbus_read. The difference is
// what the bridge adds per register: decoding, scaling, the source text and the registry.
// Prints both medians and their ratio (goal: the pass within 1.1x of the bare reads).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qlm_bench/timing.hpp"
#include "qlm_mod_bridge/coding.hpp"
#include "qlm_mod_bridge/poll.hpp"
#include "qlm_modbus/client.hpp"
#include "server.h"

namespace {

// Both run on the device thread, as the control loop's tick does.
using qlm_bench::median;
using qlm_bench::ms_of;
using qlm_bench::on_device;

void fail(const char* what) {
  std::fprintf(stderr, "bridge_poll: %s\n", what);
  std::exit(1);
}

std::vector<qlm_mod_bridge::BridgeDevice> g_devices;
qlm_core::Registry g_registry;

// 50 registers of every type over addresses 0 to 99.
qlm_mod_bridge::BridgeDevice device(std::uint16_t port) {
  using qlm_mod_bridge::ValueType;
  qlm_mod_bridge::BridgeDevice d{"bank", "Prüfstand", "127.0.0.1", port, 1, false, {}};
  const ValueType types[] = {ValueType::u16, ValueType::i16, ValueType::u32, ValueType::i32, ValueType::f32};
  for (int i = 0; i < 50; ++i) {
    qlm_mod_bridge::Register r;
    r.id = "r" + std::to_string(i);
    r.name = "Register " + std::to_string(i);
    r.address = static_cast<std::uint16_t>(i * 2);
    r.kind = qlm_modbus::Kind::holding;
    r.type = types[i % 5];
    r.factor = 0.1;
    r.unit = "W";
    d.registers.push_back(r);
  }
  return d;
}

qlm_core::awaitable<void> bare_reads() {
  for (const auto& r : g_devices[0].registers) {
    auto words = co_await qlm_modbus::read("127.0.0.1", g_devices[0].port, 1, r.kind, r.address,
                                           qlm_mod_bridge::word_count(r.type), qlm_mod_bridge::kRequestTimeout);
    if (!words) fail(words.error().c_str());
  }
}

// A pass and the bare reads in turns, so that a changing load meets both alike.
void BM_PollBesideBareReads(benchmark::State& st) {
  std::vector<double> passes, bare, ratios;
  for (auto _ : st) {
    const double p = ms_of([] { on_device(qlm_mod_bridge::poll(g_devices, g_registry)); });
    const double b = ms_of([] { on_device(bare_reads()); });
    passes.push_back(p);
    bare.push_back(b);
    ratios.push_back(p / b);
  }
  st.counters["pass_ms"] = median(passes);
  st.counters["reads_ms"] = median(bare);
  st.counters["ratio"] = median(ratios);
  std::printf("bridge poll of 50 registers: median %.3f ms; 50 bare reads: median %.3f ms; pass / reads: %.3f "
              "(goal below 1.10)\n",
              median(passes), median(bare), median(ratios));
}
BENCHMARK(BM_PollBesideBareReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // The server runs in a child process, started before the runtime's threads exist.
  int server = 0;
  const auto port = qlm_bench_modbus_start(&server);
  g_devices = {device(port)};
  on_device(qlm_mod_bridge::poll(g_devices, g_registry));  // connects; kept out of the figures
  for (const auto& dp : g_registry.with_prefix(""))
    if (dp.quality != qlm_core::Quality::ok) fail((dp.id + ": " + dp.error.value_or("")).c_str());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
