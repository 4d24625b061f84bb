// History store: the control loop's flush of a batch of minute buckets, and the history
// route's read of 400 days of quarter rows for five series.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qlm_store/store.hpp"

namespace {

constexpr std::int64_t T = 1'700'000'100'000;
constexpr std::int64_t MIN = 60'000;
constexpr std::int64_t QUARTER = 900'000;
constexpr std::int64_t DAY = 86'400'000;

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : throw std::runtime_error("mkdtemp");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

qlm_store::Store open_store(const TempFolder& dir) {
  auto s = qlm_store::Store::open(dir.path / "verlauf.db");
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// 2000 buckets: 400 series over 5 minutes, as after one 300 s flush interval of a large site.
void BM_Flush2000Buckets(benchmark::State& state) {
  TempFolder dir;
  auto store = open_store(dir);
  std::int64_t base = T;
  for (auto _ : state) {
    state.PauseTiming();
    for (int s = 0; s < 400; ++s)
      for (int m = 0; m < 5; ++m)
        for (int k = 0; k < 12; ++k) store.sample("dev.p" + std::to_string(s), base + m * MIN + k * 5'000, s + k);
    base += 5 * MIN;
    state.ResumeTiming();
    auto n = store.flush(base);
    if (!n || *n != 2000) state.SkipWithError("flush");
  }
}
BENCHMARK(BM_Flush2000Buckets)->Unit(benchmark::kMillisecond);

// Five series, one quarter row per quarter hour over 400 days, read as the history route does.
void BM_Read400DaysOf5Series(benchmark::State& state) {
  TempFolder dir;
  auto store = open_store(dir);
  const std::int64_t from = T - 400 * DAY;
  for (int s = 0; s < 5; ++s)
    for (std::int64_t t = from; t < T; t += QUARTER) store.sample("dev.s" + std::to_string(s), t, double(t % 977));
  if (!store.flush(T)) state.SkipWithError("fill");
  std::size_t points = 0;
  for (auto _ : state) {
    points = 0;
    for (int s = 0; s < 5; ++s) {
      auto r = store.series("dev.s" + std::to_string(s), from, T);
      if (!r) state.SkipWithError("read");
      points += r ? r->size() : 0;
    }
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_Read400DaysOf5Series)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
