/*
 * Runs delayed tasks on a clock that moves only when advance() is called. Tasks are ordered by due
 * time and then by id, so equal times run in the order added.
 */
#include "qlm_app/timers.hpp"

#include <algorithm>

namespace qlm_app {

std::uint64_t VirtualTimers::add(std::int64_t delay_ms, std::function<void()> task) {
  const auto id = next_id_++;
  timers_.emplace(std::make_pair(now_ + std::max<std::int64_t>(delay_ms, 0), id), std::move(task));
  return id;
}

void VirtualTimers::cancel(std::uint64_t id) {
  std::erase_if(timers_, [&](const auto& t) { return t.first.second == id; });
}

void VirtualTimers::advance(std::int64_t ms) {
  const auto until = now_ + std::max<std::int64_t>(ms, 0);
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    // Taken out before it runs, so the task may itself add or cancel timers; one added within the
    // span still runs in this call.
    auto node = timers_.extract(timers_.begin());
    now_ = std::max(now_, node.key().first);
    node.mapped()();
  }
  now_ = until;
}

}  // namespace qlm_app
