// The plan build against the optimiser alone: one build of 144 quarters from cached spot
// prices and a cached weather forecast (no request), beside make_plan on the same inputs; and
// planner ticks with a cold build while the outside services accept connections but never
// answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "core/app.hpp"
#include "planner/build.hpp"
#include "planner/forecast.hpp"
#include "planner/tick.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_test/silent_host.hpp"
#include "qlm_test/support.hpp"

namespace {

constexpr std::int64_t kNow = 1'700'000'040'000;
constexpr std::int64_t kQ = 900'000;

struct House {
  qlm_test::TempDir dir;
  std::shared_ptr<qlm_box::App> app;

  explicit House(qlm_mod_energy::forecast::ForecastSource source) {
    ::setenv("QLM_DATA", dir.path().c_str(), 1);
    qlm_box::Config cfg;
    qlm_devices::DeviceConfig wr;
    wr.id = "wr";
    wr.template_id = "fronius-gen24";
    wr.host = "127.0.114.1";
    cfg.devices.push_back(wr);
    cfg.energy.inverter = "wr";
    cfg.energy.plan.forecast = source;
    cfg.energy.plan.feedin = qlm_mod_energy::prices::Feedin::spot;
    auto store = qlm_store::Store::open(dir / "verlauf.db");
    app = std::make_shared<qlm_box::App>(qlm_devices::builtin_templates(), std::move(cfg), std::move(*store), "BOX-B");
    app->registry.set("wr.battery_soc", "", "", "bench", 50);
    app->registry.set("wr.battery_capacity", "", "", "bench", 10000);
  }
  // Spot prices and the weather forecast in the planner's caches, as a build within the hour finds them.
  void warm() {
    qlm_mod_energy::prices::PriceSeries series;
    qlm_mod_energy::forecast::QuarterMap ghi;
    for (std::int64_t t = kNow / kQ * kQ - 96 * kQ; t < kNow + 200 * kQ; t += kQ) {
      series.push_back({t, t + kQ, 80.0 + static_cast<double>((t / kQ) % 96)});
      ghi[t + kQ] = 300;
    }
    auto rt = app->plan.lock();
    rt->spot = qlm_box::planner::SpotCache{kNow, "awattar:AT", series};
    rt->weather = qlm_box::planner::WeatherCache{"48.20,16.37", kNow, std::pair{std::string("GeoSphere Austria"), ghi}};
    rt->correction = std::pair{kNow, std::nullopt};
  }
};

void BM_build_cached(benchmark::State& state) {
  qlm_core::set_fake_now_ms(kNow);
  House h(qlm_mod_energy::forecast::ForecastSource::weather);
  h.warm();
  const auto p = h.app->config.lock()->energy.plan;
  for (auto _ : state) {
    auto plan = qlm_core::block_on(qlm_box::planner::build(*h.app, "wr", kNow, p));
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
  qlm_core::clear_fake_now_ms();
}
BENCHMARK(BM_build_cached)->Unit(benchmark::kMicrosecond);

void BM_make_plan_same_inputs(benchmark::State& state) {
  qlm_core::set_fake_now_ms(kNow);
  House h(qlm_mod_energy::forecast::ForecastSource::weather);
  h.warm();
  const auto p = h.app->config.lock()->energy.plan;
  const auto built = qlm_core::block_on(qlm_box::planner::build(*h.app, "wr", kNow, p)).value();
  std::vector<qlm_mod_energy::plan::SlotIn> slots;
  for (const auto& s : built.slots) slots.push_back({s.ts, s.buy_ct, s.sell_ct, s.pv_w, s.load_w});
  for (auto _ : state) {
    auto plan = qlm_mod_energy::plan::make_plan(p, 50, 10000, slots, true, 1e18, kNow, 3600);
    benchmark::DoNotOptimize(plan);
  }
  qlm_core::clear_fake_now_ms();
}
BENCHMARK(BM_make_plan_same_inputs)->Unit(benchmark::kMicrosecond);

// Planner ticks while the cold build waits beside the loop on outside services that accept
// connections and never answer: the tick's time (what the control loop waits for; the wallbox
// keeps its last limit meanwhile) and, as the counter "build_s", how long the build took until
// its time-outs ran out.
void BM_tick_cold_build_silent_services(benchmark::State& state) {
  qlm_test::SilentHost silent;
  for (const char* v : {"QLM_AWATTAR_AT_URL", "QLM_GEOSPHERE_URL", "QLM_DWD_URL", "QLM_DWD_OPENDATA_URL", "QLM_OPEN_METEO_URL"})
    ::setenv(v, silent.url().c_str(), 1);
  House h(qlm_mod_energy::forecast::ForecastSource::weather);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) qlm_core::block_on(qlm_box::planner::tick(*h.app));
  h.app->plan_run.wait_idle();
  state.counters["build_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!h.app->plan.lock()->plan) state.SkipWithError("no plan");
}
BENCHMARK(BM_tick_cold_build_silent_services)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
