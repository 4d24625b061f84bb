// The plan optimiser against its own arithmetic: make_plan over 144 quarter hours (a day and a
// half with all three actions) beside the bare one-slot step evaluated as often as the backward
// pass does (144 × 1001 × 3). Also counts the allocations of one make_plan call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "qlm_mod_energy/plan.hpp"
#include "sample_day.hpp"

namespace {
// Measures the planner against a plain loop over its one-slot step, and counts heap use through
// replaced global allocation operators. Both benchmarks use the same sample day and parameters, so
// their times are comparable. A custom reporter collects the medians as results arrive and prints
// their ratio at the end, which needs the repetitions that main forces.
std::atomic<long> g_allocs{0};
std::atomic<long> g_bytes{0};
}  // namespace

// The totals only grow, as delete subtracts nothing; callers take differences. A request for zero
// bytes becomes one, because malloc(0) may return null, which would be taken for exhausted memory.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qlm_mod_energy::plan;

constexpr std::size_t kSlots = 144;
constexpr std::int64_t kStart = 1718402400000;  // 2024-06-14 22:00 UTC, local midnight at +2 h

PlanParams bench_params() {
  PlanParams p;
  p.wear_ct = 1.0;
  return p;
}

void BM_make_plan(benchmark::State& state) {
  const auto slots = qlm_plan_fixture::sample_day(kSlots, kStart);
  const PlanParams params = bench_params();
  long allocs = 0;
  long bytes = 0;
  for (auto _ : state) {
    const long a0 = g_allocs.load();
    const long b0 = g_bytes.load();
    Plan plan = make_plan(params, 37.0, 10240.0, slots, true, 11000.0, 1, 7200);
    // Read before the plan goes out of scope. The counters hold the last iteration's difference,
    // not a sum over iterations.
    allocs = g_allocs.load() - a0;
    bytes = g_bytes.load() - b0;
    benchmark::DoNotOptimize(plan);
  }
  const Plan plan = make_plan(params, 37.0, 10240.0, slots, true, 11000.0, 1, 7200);
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["blocks"] = static_cast<double>(plan.blocks.size());
}
BENCHMARK(BM_make_plan)->Unit(benchmark::kMicrosecond);

// The same number of one-slot evaluations, with nothing around them.
void BM_bare_steps(benchmark::State& state) {
  const auto slots = qlm_plan_fixture::sample_day(kSlots, kStart);
  // The two numbers must match those passed to make_plan above, or the ratio compares different
  // work.
  const Sim sim(bench_params(), 10240.0, 11000.0);
  const double step = sim.capacity_wh / kLevels;
  for (auto _ : state) {
    double sum = 0.0;
    // Testing before decrementing walks t from 143 down to 0 without the unsigned index wrapping.
    for (std::size_t t = kSlots; t-- > 0;) {
      for (int k = 0; k <= kLevels; ++k) {
        for (Action a : {Action::normal, Action::hold, Action::charge}) {
          const StepResult r = sim.step(a, slots[t], k * step);
          sum += r.soc_wh + r.cost_ct;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["steps"] = static_cast<double>(kSlots * (kLevels + 1) * 3);
}
BENCHMARK(BM_bare_steps)->Unit(benchmark::kMicrosecond);

// Prints the medians' ratio after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The adjusted time is in each benchmark's own unit; both are registered in microseconds,
      // which the printed text relies on.
      if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto plan = medians_.find("BM_make_plan");
    const auto bare = medians_.find("BM_bare_steps");
    // A command-line filter can leave either median out, and then no ratio is printed.
    if (plan != medians_.end() && bare != medians_.end() && bare->second > 0) {
      std::printf("make_plan median %.1f us, bare steps median %.1f us, ratio %.2f (goal <= 1.5)\n", plan->second,
                  bare->second, plan->second / bare->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9";
  std::string aggr = "--benchmark_report_aggregates_only=true";
  // Appended after the user's arguments, so these values win over earlier ones for the same flags.
  // Both strings must outlive Initialize, which gets pointers into them.
  args.push_back(reps.data());
  args.push_back(aggr.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
