// The state reply of a box with three live devices: building the reply and writing it, as the
// route does for every poll of every open page and the desktop app.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "http/api.hpp"
#include "main/routes_state.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_test/support.hpp"

namespace {

// Three configured devices with every datapoint of their templates filled, and their checks.
struct LiveBox {
  qlm_test::TempDir dir;
  std::shared_ptr<qlm_box::App> app;

  LiveBox() {
    ::setenv("QLM_DATA", dir.path().c_str(), 1);
    ::setenv("QLM_PORT", "8790", 1);
    qlm_box::Config cfg;
    const char* templates[] = {"fronius-gen24", "mennekes-amtron-4you", "mennekes-amtron-professional"};
    for (int i = 0; i < 3; ++i) {
      qlm_devices::DeviceConfig d;
      d.id = "dev" + std::to_string(i);
      d.template_id = templates[i];
      d.host = "192.168.178." + std::to_string(20 + i);
      cfg.devices.push_back(d);
    }
    auto store = qlm_store::Store::open(dir / "verlauf.db");
    app = std::make_shared<qlm_box::App>(qlm_devices::builtin_templates(), cfg, std::move(*store), "BOX-0A1B2C3D");
    for (const auto& d : cfg.devices) {
      const auto* t = qlm_devices::find_template(app->templates, d.template_id);
      std::vector<qlm_devices::CheckResult> checks;
      for (const auto& c : t->checks)
        checks.push_back({c.id, c.label, qlm_devices::CheckState::warn, "Noch nicht abgefragt", c.guide});
      app->checks.lock()->emplace(d.id, std::move(checks));
      int n = 0;
      for (const auto& dp : t->datapoints) {
        const std::string id = d.id + "." + dp.id;
        app->registry.set(id, dp.name, dp.unit, t->name + " @ " + d.host + " (Modbus)", 1234.5 + ++n);
        if (!dp.labels.empty()) app->registry.set_states(id, dp.labels.begin()->second, dp.labels);
      }
    }
    app->registry.set("quillmere.house_power", "Hausverbrauch", "W", "berechnet", 812.25);
  }
};

// Built afresh: what every reply cost before, and what one costs after a tick.
void BM_StateBuilt(benchmark::State& state) {
  LiveBox box;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = qlm_box::http::Response::json(200, qlm_box::state_text(*box.app));
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateBuilt)->Unit(benchmark::kMicrosecond);

// The route's reply while nothing has changed since the last one.
void BM_StateReply(benchmark::State& state) {
  LiveBox box;
  qlm_box::StateReplies replies(box.app);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = replies.reply();
    bytes = r.body_view.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateReply)->Unit(benchmark::kMicrosecond);

// The same with a registry write before each reply, as when a tick has run since the last one.
void BM_StateReplyAfterTick(benchmark::State& state) {
  LiveBox box;
  qlm_box::StateReplies replies(box.app);
  double v = 0;
  for (auto _ : state) {
    box.app->registry.set("quillmere.house_power", "Hausverbrauch", "W", "berechnet", v += 1);
    benchmark::DoNotOptimize(replies.reply());
  }
}
BENCHMARK(BM_StateReplyAfterTick)->Unit(benchmark::kMicrosecond);

void BM_HealthReply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qlm_box::json_reply(qlm_box::health_json()));
}
BENCHMARK(BM_HealthReply)->Unit(benchmark::kMicrosecond);

}  // namespace


BENCHMARK_MAIN();
