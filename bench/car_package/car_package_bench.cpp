// A car data package of 20 MiB of JSON (deflated in its ZIP) decoded as the portal client does
// (read_zip_json, then normalize), beside a plain nlohmann::json::parse of the same text. Each
// side runs in a child process of its own, so that its peak resident memory above the child's
// starting point can be read; times are min / median / max of several runs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qlm_test/zip_maker.hpp"
#include "vehicle/package.hpp"

namespace {

constexpr std::size_t kTarget = 20 * 1024 * 1024 - 4096;  // just within the entry limit
constexpr int kRuns = 5;

// A Data list of many records as the portals deliver them: a few hundred field names, each
// repeated with newer time stamps, some values plain, some nested, some JSON inside a text.
std::string make_document() {
  std::string out = R"({"Data":[)";
  out.reserve(kTarget + 1024);
  for (int i = 0;; ++i) {
    const int field = i % 400;
    const int minute = (i / 400) % 60;
    const int hour = (i / 24000) % 24;
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-03-01T%02d:%02d:%02dZ", hour, minute, i % 60);
    std::string rec;
    switch (field) {
      case 0: rec = R"({"dataFieldName":"state_of_charge","value":")" + std::to_string(i % 101) + "\""; break;
      case 1: rec = R"({"dataFieldName":"cruising_range_electric_km","value":)" + std::to_string(i % 500); break;
      case 2:
        rec = R"({"dataFieldName":"battery_state_report","value":"{\"charge_power\": 7.4, \"remaining_charging_time\": \")" +
              std::to_string(i % 9000) + R"( s\"}")";
        break;
      case 3:
        rec = R"({"dataFieldName":"RTS","value":{"tripData":[{"mileage":)" + std::to_string(i) +
              R"(},{"mileage":"n/a"}]})";
        break;
      default:
        rec = R"({"dataFieldName":"field_)" + std::to_string(field) + R"(","value":)" +
              (field % 3 ? std::to_string(i % 1000) + ".5" : R"(" Wert )" + std::to_string(i % 7) + " \"");
    }
    rec += R"(,"timestampUtc":")" + std::string(ts) + "\"}";
    if (out.size() + rec.size() + 3 > kTarget) break;
    if (i) out += ',';
    out += rec;
  }
  return out + "]}";
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

struct Outcome {
  double min_ms, median_ms, max_ms;
  long peak_kb;  // above the child's resident memory at its start
  bool ok;
};

// Runs `job` kRuns times in a child; the child reports through a pipe.
Outcome in_child(const std::function<bool()>& job) {
  int fd[2];
  if (::pipe(fd) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
    const long base = status_kb("VmRSS:");
    std::vector<double> ms;
    bool ok = true;
    for (int r = 0; r < kRuns; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      ok = job() && ok;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    Outcome o{ms.front(), ms[ms.size() / 2], ms.back(), status_kb("VmHWM:") - base, ok};
    (void)!::write(fd[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fd[1]);
  Outcome o{};
  if (::read(fd[0], &o, sizeof o) != sizeof o) std::exit(1);
  ::close(fd[0]);
  ::waitpid(pid, nullptr, 0);
  return o;
}

void print(const char* what, const Outcome& o) {
  std::printf("%-28s time min %8.1f  median %8.1f  max %8.1f ms   peak +%7.1f MiB\n", what, o.min_ms, o.median_ms,
              o.max_ms, static_cast<double>(o.peak_kb) / 1024);
}

}  // namespace

int main() {
  const std::string text = make_document();
  const std::string zip = qlm_test::make_zip({{"DATA.JSON", text}});
  std::printf("package: %.1f MiB of JSON, %.1f MiB deflated\n", static_cast<double>(text.size()) / 1048576,
              static_cast<double>(zip.size()) / 1048576);

  const Outcome decode = in_child([&] {
    auto doc = qlm_box::vehicle::read_zip_json(zip);
    auto r = doc ? qlm_box::vehicle::normalize(*doc, std::nullopt, 0) : std::nullopt;
    return r && r->soc;
  });
  const Outcome plain = in_child([&] { return nlohmann::json::parse(text).is_object(); });
  print("read_zip_json + normalize", decode);
  print("nlohmann::json::parse", plain);
  std::printf("ratio: time %.2f  peak %.2f\n", decode.median_ms / plain.median_ms,
              static_cast<double>(decode.peak_kb) / static_cast<double>(plain.peak_kb));
  return decode.ok && plain.ok ? 0 : 1;
}
