#include "core/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "qlm_core/runtime.hpp"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// True when the notification arrives within `limit`, false when the time runs out first.
bool woken_within(qlm_box::Notify& n, std::chrono::milliseconds limit) {
  return qlm_core::block_on([&]() -> qlm_core::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto r = co_await (n.notified() || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
  }());
}

TEST(Notify, PermitStoredBeforeTheWaitIsTakenOnce) {
  qlm_box::Notify n;
  n.notify();
  n.notify();  // a second one stores nothing more
  EXPECT_TRUE(woken_within(n, 2s));
  EXPECT_FALSE(woken_within(n, 50ms));
  n.notify();  // the cancelled wait took no permit
  EXPECT_TRUE(woken_within(n, 2s));
}

TEST(Notify, WakesAWaiterFromAnotherThread) {
  qlm_box::Notify n;
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    n.notify();
  });
  EXPECT_TRUE(woken_within(n, 5s));
  later.join();
  EXPECT_FALSE(woken_within(n, 50ms));
}

}  // namespace
