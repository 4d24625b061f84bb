/*
 * Runs at most one coroutine at a time on the device thread: start claims the flag, run clears it
 * and wakes waiters, both under the same mutex.
 */
#include "core/beside.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"

namespace qlm_box {

Beside::~Beside() { wait_idle(); }

boost::asio::awaitable<void> Beside::run(Beside* self, boost::asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    qlm_core::log::error("qlm_box", self->name_ + ": abgebrochen: " + e.what());
  }
  // Notifying while still holding the lock keeps a waiting destructor from destroying idle_ before
  // notify_all has returned.
  std::lock_guard lock(self->m_);
  self->running_ = false;
  self->idle_.notify_all();
}

bool Beside::start(boost::asio::awaitable<void> task) {
  {
    std::lock_guard lock(m_);
    if (running_) return false;
    // Claimed before the spawn, so a second start is refused even if the first coroutine has not
    // begun.
    running_ = true;
  }
  boost::asio::co_spawn(qlm_core::device_io(), run(this, std::move(task)),
                        boost::asio::detached);
  return true;
}

bool Beside::running() const {
  std::lock_guard lock(m_);
  return running_;
}

void Beside::wait_idle() const {
  std::unique_lock lock(m_);
  idle_.wait(lock, [this] { return !running_; });
}

}  // namespace qlm_box
