/*
 * Supplies wall-clock and monotonic milliseconds, both of which can be switched to one shared fake
 * time. Two atomics hold that state: the flag chooses the source and the value carries the time.
 */
#include "qlm_core/clock.hpp"

#include <atomic>

namespace qlm_core {
namespace {
std::atomic<bool> g_fake_active{false};
std::atomic<std::int64_t> g_fake_ms{0};
}  // namespace

std::int64_t ms_from_system(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto since = tp.time_since_epoch();
  // A time before 1970 gives 0. Otherwise 1,234,567,890 ns becomes 1 s plus 234,567,890 ns, so
  // 1000 + 234 = 1234.
  if (since < nanoseconds::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto sub_ns = duration_cast<nanoseconds>(since - secs).count();
  return static_cast<std::int64_t>(secs.count()) * 1000 + sub_ns / 1'000'000;
}

std::int64_t now_ms() {
  if (g_fake_active.load(std::memory_order_acquire)) {
    const auto ms = g_fake_ms.load(std::memory_order_acquire);
    return ms < 0 ? 0 : ms;
  }
  return ms_from_system(std::chrono::system_clock::now());
}

std::int64_t mono_ms() {
  if (g_fake_active.load(std::memory_order_acquire)) return g_fake_ms.load(std::memory_order_acquire);
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void set_fake_now_ms(std::int64_t ms) {
  // The value goes in before the flag, so a reader that sees the flag also sees this time.
  g_fake_ms.store(ms, std::memory_order_release);
  g_fake_active.store(true, std::memory_order_release);
}

void advance_fake_now_ms(std::int64_t delta_ms) { g_fake_ms.fetch_add(delta_ms, std::memory_order_acq_rel); }

void clear_fake_now_ms() { g_fake_active.store(false, std::memory_order_release); }

bool fake_clock_active() { return g_fake_active.load(std::memory_order_acquire); }

}  // namespace qlm_core
