// Registry throughput: the control loop's set of one value and the state route's prefix copy.
#include <benchmark/benchmark.h>

#include <string>

#include "qlm_core/registry.hpp"

static void BM_RegistrySet(benchmark::State& state) {
  qlm_core::Registry reg;
  int i = 0;
  for (auto _ : state) {
    reg.set("dev1.pv_power", "PV-Leistung", "W", "Vorlage", ++i);
  }
}
BENCHMARK(BM_RegistrySet);

static void BM_RegistryWithPrefix(benchmark::State& state) {
  qlm_core::Registry reg;
  for (int d = 0; d < 5; ++d)
    for (int p = 0; p < 40; ++p) reg.set("dev" + std::to_string(d) + ".p" + std::to_string(p), "n", "W", "s", p);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg.with_prefix("dev3."));
  }
}
BENCHMARK(BM_RegistryWithPrefix);

BENCHMARK_MAIN();
