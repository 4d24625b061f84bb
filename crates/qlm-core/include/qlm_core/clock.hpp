#pragma once
#include <chrono>
#include <cstdint>

namespace qlm_core {

// The box's clock: Unix milliseconds, 0 when the system clock reads before 1970.
std::int64_t now_ms();

// Milliseconds of a system-clock instant, by the same rule as now_ms().
std::int64_t ms_from_system(std::chrono::system_clock::time_point tp);

// A monotonic clock in milliseconds for intervals (repeat times, log pauses): never jumps
// with the system clock. While a fake time is set it gives the fake time.
std::int64_t mono_ms();

// Test seam: while a fake time is set, now_ms() returns it instead of the system clock.
// A negative fake time stands for a system clock before 1970 (now_ms() then gives 0).
void set_fake_now_ms(std::int64_t ms);
void advance_fake_now_ms(std::int64_t delta_ms);
void clear_fake_now_ms();
bool fake_clock_active();

}  // namespace qlm_core
