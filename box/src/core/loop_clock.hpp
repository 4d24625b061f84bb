#pragma once
// The monotonic clock of the box's long-running loops (the control loop, the update loop) and
// their waits; tests put a clock of their own in its place.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace qlm_box {

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::int64_t mono_ms() = 0;
  virtual boost::asio::awaitable<void> sleep_until(std::int64_t mono_ms) = 0;
};

// The process's steady clock with real timers.
LoopClock& steady_loop_clock();

}  // namespace qlm_box
