// Wallbox controller: one million steps per run, 5 s apart; the time per iteration is the time
// per step, text building included.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "qlm_mod_energy/controller.hpp"

namespace {

constexpr std::int64_t kStart = 1780315200000;  // a quarter-hour start
constexpr std::int64_t kSteps = 1000000;

// A PV day in miniature: the surplus swings between 0 and 7 kW over about 40 minutes, so the
// run passes through waits, one- and three-phase charging, switching, holds and stops; the
// home battery is present and its state of charge crosses the release threshold.
void BM_StepPv(benchmark::State& state) {
  qlm_mod_energy::Params p;
  p.mode = qlm_mod_energy::Mode::pv;
  qlm_mod_energy::Controller c;
  qlm_mod_energy::Input in;
  in.has_storage = true;
  in.wallbox_w = 0;
  in.vehicle = true;
  in.tz_offset_s = 3600;
  std::int64_t i = 0;
  for (auto _ : state) {
    const double phase = static_cast<double>(i % 500) / 500 * 6.283185307179586;
    const double surplus = 3500 + 3500 * std::sin(phase);
    in.now_ms = kStart + i * 5000;
    // The wallbox draws what it was allowed in the step before.
    in.grid_w = -surplus + 300 + *in.wallbox_w;
    in.battery_w = -300;
    in.soc_pct = 80 + 15 * std::cos(phase);
    const auto d = c.step(p, in);
    in.wallbox_w = d.limit_w.value_or(0);
    benchmark::DoNotOptimize(d);
    ++i;
  }
  state.counters["steps"] = static_cast<double>(i);
}
BENCHMARK(BM_StepPv)->Iterations(kSteps)->Unit(benchmark::kNanosecond);

// Fast charging against the peak cap: the house load swings, so most steps are cut.
void BM_StepFastCapped(benchmark::State& state) {
  qlm_mod_energy::Params p;
  p.mode = qlm_mod_energy::Mode::fast;
  p.grid_max_w = 20000;
  qlm_mod_energy::Controller c;
  qlm_mod_energy::Input in;
  in.wallbox_w = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    in.now_ms = kStart + i * 5000;
    in.grid_w = 2000 + 6000 * std::sin(static_cast<double>(i % 180) / 180 * 6.283185307179586) + *in.wallbox_w;
    const auto d = c.step(p, in);
    in.wallbox_w = d.limit_w.value_or(0);
    benchmark::DoNotOptimize(d);
    ++i;
  }
}
BENCHMARK(BM_StepFastCapped)->Iterations(kSteps)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
