// The KNX interface search over 254 targets (127.0.0.1 to 127.0.0.254, one scripted interface at
// .77 answering its description request), inside a network namespace of its own, beside the
// search's own pacing floor: 15 ms after every 64th of the 508 requests, 400 ms between the
// passes, 2.5 s of collection. Then the device search of the running box, GET /api/suchen over
// the same /24 with both halves, beside the KNX half alone (GET with nur=knx) and the Modbus
// half alone (the scan on the same targets and ports), all in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <thread>

#include "qlm_core/runtime.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_knx/tunnel.hpp"
#include "qlm_modbus/scan.hpp"
#include "qlm_test/support.hpp"

namespace {

using qlm_core::Ipv4;
using Clock = std::chrono::steady_clock;

// Times a KNX search and a Modbus scan called directly in this process, then the same work asked
// of a separately started box over HTTP. main brings up loopback, starts the responder thread and
// then the box, and polls the box before the benchmarks run. The order matters because the request
// benchmarks take the port from a global that main fills. The direct search and the box look for
// the same responder, which lives until main returns.
constexpr const char* kResponder = "127.0.0.77";

std::vector<Ipv4> targets() {
  std::vector<Ipv4> out;
  for (int i = 1; i <= 254; ++i) out.push_back(Ipv4::of(127, 0, 0, static_cast<std::uint8_t>(i)));
  return out;
}

// The search's own waits for a list of n addresses, in milliseconds.
double pacing_floor_ms(std::size_t n) {
  // Two requests go to each address, and a pause counts only when more requests follow it, hence
  // the minus one: 64 requests give no pause, 65 give one. For 254 addresses that is 508 requests
  // and 507 / 64 = 7 pauses, so 105 + 400 + 2500 = 3005 ms. The zero check keeps the unsigned
  // subtraction from wrapping.
  const std::size_t requests = 2 * n;
  const std::size_t bursts = requests == 0 ? 0 : (requests - 1) / 64;
  return static_cast<double>(bursts) * 15 + (n == 0 ? 0 : 400) + 2500;
}

// An interface at .77:3671 that answers every description request.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(kResponder);
    a.sin_port = htons(3671);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
    // The 100 ms receive timeout lets the thread look at stop_ even when nothing arrives; without
    // it the join in the destructor could block forever.
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      // The first byte repeats the block's length of 54. The name starts at byte 24 without its
      // terminator; its 19 characters end at byte 42, and the zeros the vector was filled with
      // follow.
      std::vector<std::uint8_t> dib(54, 0);
      dib[0] = 54;
      dib[1] = 0x01;
      dib[2] = 0x02;
      const char name[] = "Bench-Schnittstelle";
      std::copy(std::begin(name), std::end(name) - 1, dib.begin() + 24);
      const auto reply = qlm_knx::knxip::frame(0x0204, dib);
      while (!stop_) {
        std::uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // This covers a timeout, where n is -1, as well as datagrams too short to hold the bytes
        // up to index 13 read below.
        if (n < 14) continue;
        sockaddr_in back{};
        back.sin_family = AF_INET;
        // The reply goes to the address and port written in the request, not to the sender in
        // from. Both are already in network byte order, so they are copied without conversion.
        std::memcpy(&back.sin_addr.s_addr, buf + 8, 4);
        std::memcpy(&back.sin_port, buf + 12, 2);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&back), sizeof back);
      }
    });
  }
  ~Responder() {
    // The flag must be set before the join, which then takes about one receive timeout at most.
    // The socket is closed last because the thread uses it until it ends.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_KnxSearch254(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    const auto list = qlm_core::block_on(qlm_knx::tunnel::search(targets()));
    found = 0;
    // Adds one for each entry with the responder's address, so the counter shows 1 when the search
    // lists it once and 0 when it misses it.
    for (const auto& d : list) found += d.host == kResponder;
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["floor_ms"] = pacing_floor_ms(254);
}

void BM_ModbusHalf254(benchmark::State& state) {
  for (auto _ : state) {
    auto records = qlm_core::block_on(qlm_modbus::scan(
        targets(), std::vector<std::uint16_t>(std::begin(qlm_modbus::kScanPorts), std::end(qlm_modbus::kScanPorts))));
    benchmark::DoNotOptimize(records);
  }
}

// The box is declared after its data directory, so on a normal exit it is destroyed first and the
// directory outlives the process using it.
std::unique_ptr<qlm_test::TempDir> box_data;
std::unique_ptr<qlm_test::Process> box;
std::uint16_t box_port = 0;

void get(benchmark::State& state, const std::string& query) {
  for (auto _ : state) {
    // The body is discarded and curl prints just the status code, which is why the output can be
    // compared with 200. The measured time includes starting curl.
    qlm_test::Process curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "http://127.0.0.1:" + std::to_string(box_port) + "/api/suchen?" + query});
    curl.wait(60000);
    if (curl.output() != "200") state.SkipWithError("GET /api/suchen failed");
  }
}

void BM_GetSuchenBothHalves(benchmark::State& state) { get(state, "auto=0&hosts=127.0.0.0/24"); }
void BM_GetSuchenKnxHalf(benchmark::State& state) { get(state, "auto=0&hosts=127.0.0.0/24&nur=knx"); }

// Real time is what counts here, since the search mostly waits and would show little CPU time. One
// iteration per repetition is enough for runs lasting seconds.
BENCHMARK(BM_KnxSearch254)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ModbusHalf254)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_GetSuchenKnxHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_GetSuchenBothHalves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  // With set -e a failure of the first command also fails the whole line, instead of being hidden
  // by the result of the second.
  if (!qlm_test::sh("set -e; ip link set lo up; ip route add 224.0.0.0/4 dev lo src 127.0.0.1")) {
    std::fprintf(stderr, "network namespace set-up failed\n");
    return 1;
  }
  Responder responder;
  box_data = std::make_unique<qlm_test::TempDir>();
  box_port = qlm_test::free_port();
  box = std::make_unique<qlm_test::Process>(
      std::vector<std::string>{QLM_BINARY_DIR "/box/qlm-box", "start"},
      std::vector<std::string>{"QLM_DATA=" + box_data->path().string(), "QLM_PORT=" + std::to_string(box_port),
                               "NO_COLOR=1", "QLM_LOG=warn", "QLM_LOG_FILE=", "QLM_SERVICE=",
                               "QLM_UPDATE_MANIFEST=https://127.0.0.1:9/latest.json",
                               "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qlm-bench-no-bus"});
  // Tries up to 100 times with 100 ms between attempts. If the box never answers, the benchmarks
  // still start and the request ones report an error.
  for (int i = 0; i < 100; ++i) {
    qlm_test::Process probe({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                             "http://127.0.0.1:" + std::to_string(box_port) + "/api/health"});
    probe.wait(5000);
    if (probe.output() == "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  box->signal_and_wait(SIGINT);
  box.reset();
  return 0;
}
