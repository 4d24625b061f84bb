#pragma once
// Timers on a clock that moves only when told: the virtual clock of the tests. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace qlm_app {

class VirtualTimers {
 public:
  std::int64_t now_ms() const { return now_; }
  std::uint64_t add(std::int64_t delay_ms, std::function<void()> task);
  void cancel(std::uint64_t id);
  // Moves the clock forward by `ms`, running every timer that falls due on the way at its own
  // time, in the order of due time and then of creation; timers that those add run too when
  // they fall due within the step.
  void advance(std::int64_t ms);
  std::size_t pending() const { return timers_.size(); }

 private:
  std::int64_t now_ = 0;
  std::uint64_t next_id_ = 1;
  // (due, id) -> task
  std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers_;
};

}  // namespace qlm_app
