// Fills a history database through the store, as the control loop does, until the file has
// reached the asked size: minute buckets of many series over the last days (recent enough that
// the box's pruning keeps them), values that vary like measurements. Used by bench/backup.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlm_core/clock.hpp"
#include "qlm_store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <verlauf.db> <MiB>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const std::uintmax_t target = std::strtoull(argv[2], nullptr, 10) << 20;
  auto store = qlm_store::Store::open(path);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  constexpr std::int64_t kMinute = 60'000, kDay = 86'400'000;
  constexpr int kSeries = 100;
  std::vector<std::string> ids;
  for (int s = 0; s < kSeries; ++s) ids.push_back("geraet" + std::to_string(s % 10) + ".wert" + std::to_string(s));
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 25.0);
  const std::int64_t now = qlm_core::now_ms();
  std::int64_t t = (now - 34 * kDay) / kMinute * kMinute;
  std::error_code ec;
  while (t < now - kMinute) {
    const std::int64_t day_end = std::min(t + kDay / 4, now - kMinute);
    for (; t < day_end; t += kMinute)
      for (int s = 0; s < kSeries; ++s) store->sample(ids[s], t + 5'000, 1000.0 + 10.0 * s + noise(rng));
    if (auto r = store->flush(t); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    if (std::filesystem::file_size(path, ec) >= target) break;
  }
  std::printf("%ju\n", static_cast<std::uintmax_t>(std::filesystem::file_size(path, ec)));
  return 0;
}
