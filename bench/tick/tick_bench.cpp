// One control-loop tick with the three built-in devices (inverter with battery and meter, two
// wallboxes) against local peers, beside the same reads done alone, one after another. The
// difference is what the tick adds: decoding, registry, checks, the box's own values, the
// energy steps (setting datapoints, the wallbox tick steering one wallbox), history.
// Prints both medians and their ratio. Runs in a network namespace of its own: the inverter's
// HTTP interface is on port 80 of its host.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "main/poll_loop.hpp"
#include "qlm_bench/timing.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_devices/http_json.hpp"
#include "qlm_modbus/client.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/support.hpp"

namespace {

// The tick and the bare reads run on the device thread, as the control loop does.
using qlm_bench::median;
using qlm_bench::ms_of;
using qlm_bench::on_device;

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tick: %s\n", what.c_str());
  std::exit(1);
}

// A Modbus TCP server on libmodbus serving a register image ({"units": {"1": {"holding":
// {"40000": [...]}}}}) on host:502, in a child process; much quicker to answer than the test
// peer, so the box's own share of the time shows. Unknown units get no answer.
class FastModbusPeer {
 public:
  FastModbusPeer(const json& image, const std::string& host) {
    std::map<int, modbus_mapping_t*> units;
    for (const auto& [unit, tables] : image.at("units").items()) {
      int lo = 65535, hi = 0;
      for (const auto& [start, regs] : tables.at("holding").items()) {
        lo = std::min(lo, std::stoi(start));
        hi = std::max(hi, std::stoi(start) + static_cast<int>(regs.size()));
      }
      auto* m = modbus_mapping_new_start_address(0, 0, 0, 0, static_cast<unsigned>(lo), static_cast<unsigned>(hi - lo),
                                                 0, 0);
      for (const auto& [start, regs] : tables.at("holding").items())
        for (std::size_t i = 0; i < regs.size(); ++i)
          m->tab_registers[static_cast<std::size_t>(std::stoi(start) - lo) + i] = regs[i].get<std::uint16_t>();
      units[std::stoi(unit)] = m;
    }
    modbus_t* ctx = modbus_new_tcp(host.c_str(), 502);
    const int listen_fd = modbus_tcp_listen(ctx, 8);
    if (listen_fd < 0) fail("Modbus-Server auf " + host + ":502 startet nicht");
    pid_ = fork();
    if (pid_ != 0) {
      close(listen_fd);
      return;
    }
    for (;;) {
      const int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([fd, units] {
        modbus_t* c = modbus_new_tcp("127.0.0.1", 0);
        modbus_set_socket(c, fd);
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
          const int n = modbus_receive(c, query);
          if (n < 0) break;
          const auto unit = units.find(query[6]);
          if (n > 0 && unit != units.end()) modbus_reply(c, query, n, unit->second);
        }
        close(fd);
        modbus_free(c);
      }).detach();
    }
  }
  ~FastModbusPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// One read of a tick, done alone.
struct BareRead {
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t unit = 0;
  std::uint16_t start = 0, count = 0;
  std::string url;  // set: an HTTP GET instead
};

// The reads one tick makes, in its order, once the SunSpec models are known: every register
// datapoint, one block per SunSpec model and one GET per URL of each device.
std::vector<BareRead> reads_of_a_tick(qlm_box::App& app, const qlm_devices::DeviceStates& states) {
  std::vector<BareRead> reads;
  for (const auto& device : app.config.copy().devices) {
    const auto* tmpl = qlm_devices::find_template(app.templates, device.template_id);
    if (!tmpl) continue;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> blocks;
    std::vector<std::string> urls;
    for (const auto& dp : tmpl->datapoints) {
      const auto* conn = tmpl->connection(dp.source.conn());
      if (!conn) continue;
      const std::uint16_t port = conn->is_modbus() ? device.port.value_or(conn->port()) : conn->port();
      if (const auto* r = std::get_if<qlm_devices::Source::Register>(&dp.source.form)) {
        reads.push_back({device.host, port, r->unit, r->address, qlm_devices::reg_count(r->type), ""});
      } else if (const auto* s = std::get_if<qlm_devices::Source::Sunspec>(&dp.source.form)) {
        if (std::ranges::find(blocks, std::pair{s->unit, s->model}) != blocks.end()) continue;
        blocks.emplace_back(s->unit, s->model);
        const auto& map = states.at(device.id).models.at(s->unit);
        const auto len = map.at(static_cast<std::uint16_t>(s->model | 0x8000));
        reads.push_back({device.host, port, s->unit, map.at(s->model), std::min<std::uint16_t>(len, 125), ""});
      } else if (const auto* j = std::get_if<qlm_devices::Source::Json>(&dp.source.form)) {
        std::string url = "http://" + device.host + ":" + std::to_string(port) + j->path;
        if (std::ranges::find(urls, url) != urls.end()) continue;
        urls.push_back(url);
        reads.push_back({device.host, port, 0, 0, 0, url});
      }
    }
  }
  return reads;
}

qlm_core::awaitable<void> bare_reads(const std::vector<BareRead>& reads) {
  for (const auto& r : reads) {
    if (!r.url.empty()) {
      auto doc = co_await qlm_devices::http_get_json(r.url);
      if (!doc) fail(r.url + ": " + doc.error());
    } else {
      auto regs = co_await qlm_modbus::read(r.host, r.port, r.unit, qlm_modbus::Kind::holding, r.start, r.count,
                                            std::chrono::milliseconds(2500));
      if (!regs) fail(r.host + ": " + regs.error());
    }
  }
}

struct House {
  qlm_test::TempDir dir;
  std::shared_ptr<qlm_box::App> app;
  std::unique_ptr<qlm_box::LoopState> state;
  std::vector<BareRead> reads;
};
House* house = nullptr;

// A tick and the same reads alone, in turns, so that a changing load on the machine meets both
// alike; the ratio is the median of the pairs' ratios.
void BM_TickBesideItsReads(benchmark::State& st) {
  auto& clock = qlm_box::steady_loop_clock();
  std::vector<double> ticks, bare, ratios;
  for (auto _ : st) {
    const double t = ms_of([&] { on_device(qlm_box::tick(*house->app, *house->state, clock)); });
    const double b = ms_of([&] { on_device(bare_reads(house->reads)); });
    ticks.push_back(t);
    bare.push_back(b);
    ratios.push_back(t / b);
  }
  st.counters["tick_ms"] = median(ticks);
  st.counters["reads_ms"] = median(bare);
  st.counters["reads"] = static_cast<double>(house->reads.size());
  st.counters["ratio"] = median(ratios);
  std::printf("one tick: median %.3f ms; its %zu reads alone: median %.3f ms; tick / reads: %.3f (goal below 1.05)\n",
              median(ticks), house->reads.size(), median(bare), median(ratios));
}

BENCHMARK(BM_TickBesideItsReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  if (!qlm_test::sh("ip link set lo up")) fail("lo startet nicht");
  qlm_core::log::configure({.filter = "warn", .file = "", .color = false});

  const FastModbusPeer inverter(qlm_test::inverter_image(), "127.0.0.2");
  const qlm_test::HttpPeer solar_api(qlm_test::inverter_routes(), "127.0.0.2", 80);
  const FastModbusPeer wallbox(qlm_test::wallbox_image(), "127.0.0.3");
  const FastModbusPeer wallbox_pro(qlm_test::wallbox_image(), "127.0.0.4");

  House h;
  ::setenv("QLM_DATA", h.dir.path().c_str(), 1);
  // No outside service is asked: their addresses point at a closed local port.
  for (const char* v : {"QLM_ENTSOE_URL", "QLM_AWATTAR_AT_URL", "QLM_AWATTAR_DE_URL", "QLM_OEMAG_URL", "QLM_OPEN_METEO_URL",
                        "QLM_GEOCODING_URL", "QLM_GEOSPHERE_URL", "QLM_DWD_OPENDATA_URL", "QLM_DWD_URL", "QLM_NOMINATIM_URL"})
    ::setenv(v, "https://127.0.0.1:9", 1);
  qlm_box::Config cfg;
  const auto device = [](std::string id, std::string tmpl, std::string host) {
    qlm_devices::DeviceConfig d;
    d.id = std::move(id);
    d.template_id = std::move(tmpl);
    d.host = std::move(host);
    return d;
  };
  cfg.devices = {device("wr", "fronius-gen24", "127.0.0.2"), device("wb", "mennekes-amtron-4you", "127.0.0.3"),
                 device("wb2", "mennekes-amtron-professional", "127.0.0.4")};
  // Energy control on: the wallbox tick steers "wb" from the surplus and the setting
  // datapoints are published, so the tick carries the energy steps too.
  cfg.devices[1].allow_control = true;
  cfg.energy.inverter = "wr";
  cfg.energy.wallbox = "wb";
  cfg.energy.params.mode = qlm_mod_energy::Mode::pv;
  cfg.energy.params.start_delay_s = 0;
  auto store = qlm_store::Store::open(h.dir / "verlauf.db");
  if (!store) fail(store.error());
  h.app = std::make_shared<qlm_box::App>(qlm_devices::builtin_templates(), std::move(cfg), std::move(*store),
                                         "BOX-BENCH");
  h.state = std::make_unique<qlm_box::LoopState>(qlm_box::steady_loop_clock().mono_ms());
  // The first tick finds the SunSpec models and prunes; both are kept out of the figures.
  on_device(qlm_box::tick(*h.app, *h.state, qlm_box::steady_loop_clock()));
  for (const auto& dp : h.app->registry.with_prefix(""))
    if (dp.quality == qlm_core::Quality::error) fail(dp.id + ": " + dp.error.value_or(""));
  h.reads = reads_of_a_tick(*h.app, h.state->devices);
  house = &h;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  house = nullptr;
  return 0;
}
