// The Modbus scan of a whole /24 on the three usual ports (762 targets), inside a network
// namespace of its own: 192.168.178.10/24 sits on a bridge that leads nowhere, so every host
// but the box's own addresses stays silent and costs a connect time-out. Two Modbus servers
// (pymodbus) listen on .20:502 (SunSpec inverter) and .21:1502 (wallbox registers, every unit id
// answers). The second case adds a device on .22:6607 that is silent on unit ids other than 1,
// as many are, so its SunSpec probe waits for four time-outs.
//
// Connections in flight are counted at the system calls: a TCP socket counts from its connect()
// until its close() (the linker routes both through the counters below).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "qlm_core/runtime.hpp"
#include "qlm_modbus/pool.hpp"
#include "qlm_modbus/scan.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

namespace {

struct InFlight {
  std::mutex mutex;
  std::unordered_set<int> fds;
  std::size_t peak = 0;
};

InFlight& in_flight() {
  static InFlight* const f = new InFlight();
  return *f;
}

}  // namespace

extern "C" {
int __real_connect(int fd, const sockaddr* addr, socklen_t len);
int __real_close(int fd);

int __wrap_connect(int fd, const sockaddr* addr, socklen_t len) {
  if (addr != nullptr && addr->sa_family == AF_INET) {
    auto& f = in_flight();
    std::lock_guard guard(f.mutex);
    f.fds.insert(fd);
    f.peak = std::max(f.peak, f.fds.size());
  }
  return __real_connect(fd, addr, len);
}

int __wrap_close(int fd) {
  {
    auto& f = in_flight();
    std::lock_guard guard(f.mutex);
    f.fds.erase(fd);
  }
  return __real_close(fd);
}
}

namespace {

using nlohmann::json;
using qlm_core::Ipv4;

std::vector<Ipv4> slash24() {
  std::vector<Ipv4> out;
  for (int i = 1; i <= 254; ++i) out.push_back(Ipv4::of(192, 168, 178, static_cast<std::uint8_t>(i)));
  return out;
}

void scan_once(benchmark::State& state) {
  std::size_t peak = 0, found = 0;
  for (auto _ : state) {
    // Each run starts without pooled connections of the one before.
    qlm_modbus::reap_once(std::chrono::steady_clock::now() + std::chrono::hours(1));
    {
      std::lock_guard guard(in_flight().mutex);
      in_flight().peak = in_flight().fds.size();
    }
    const auto records = qlm_core::block_on(qlm_modbus::scan(slash24(), {502, 1502, 6607}));
    std::lock_guard guard(in_flight().mutex);
    peak = std::max(peak, in_flight().peak);
    found = records.size();
  }
  state.counters["peak_in_flight"] = static_cast<double>(peak);
  state.counters["found"] = static_cast<double>(found);
  state.counters["targets"] = 254 * 3;
}

json wallbox_image(bool other_units_answer) {
  json image = {{"units", {{"1", qlm_test::holding_at(141, {0x414D, 0x5452})}}}};
  if (other_units_answer) {
    for (const char* unit : {"126", "3", "71", "2"}) image["units"][unit] = {{"holding", json::object()}};
  }
  return image;
}

std::unique_ptr<qlm_test::ModbusPeer> inverter, wallbox, silent;

void BM_ScanSlash24(benchmark::State& state) { scan_once(state); }

void BM_ScanSlash24_OneDeviceSilentOnOtherUnits(benchmark::State& state) {
  if (!silent) silent = std::make_unique<qlm_test::ModbusPeer>(wallbox_image(false), "192.168.178.22", 6607);
  scan_once(state);
}

BENCHMARK(BM_ScanSlash24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ScanSlash24_OneDeviceSilentOnOtherUnits)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  if (!qlm_test::sh("set -e; ip link set lo up; ip link add qlm0 type bridge; "
                    "for a in 10 20 21 22; do ip addr add 192.168.178.$a/24 dev qlm0; done; ip link set qlm0 up")) {
    std::fprintf(stderr, "network namespace set-up failed\n");
    return 1;
  }
  inverter = std::make_unique<qlm_test::ModbusPeer>(
      json{{"units", {{"1", qlm_test::holding_at(40000, qlm_test::inverter_chain().regs())}}}}, "192.168.178.20", 502);
  wallbox = std::make_unique<qlm_test::ModbusPeer>(wallbox_image(true), "192.168.178.21", 1502);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  silent.reset();
  wallbox.reset();
  inverter.reset();
  return 0;
}
