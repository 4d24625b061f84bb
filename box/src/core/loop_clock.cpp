/*
 * Gives loops a time in whole milliseconds and waits on the same steady clock, so a value from
 * mono_ms plus a delay can be passed straight to sleep_until, and changes of the wall clock shift
 * neither.
 */
#include "core/loop_clock.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qlm_box {

namespace {

class SteadyLoopClock final : public LoopClock {
 public:
  std::int64_t mono_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  boost::asio::awaitable<void> sleep_until(std::int64_t t) override {
    using namespace std::chrono;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A time already past completes the wait at once.
    timer.expires_at(steady_clock::time_point(duration_cast<steady_clock::duration>(milliseconds(t))));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

LoopClock& steady_loop_clock() {
  static SteadyLoopClock clock;
  return clock;
}

}  // namespace qlm_box
