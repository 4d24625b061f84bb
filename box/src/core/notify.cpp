#include "core/notify.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qlm_box {

namespace {
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

// Each waiter gets a channel of its own with room for one message. A cancelled wait is taken
// out of the queue; a notification that reached it anyway is passed on, so none is lost.
struct Notify::Impl {
  std::mutex mutex;
  bool permit = false;
  std::deque<std::shared_ptr<Channel>> waiters;

  // Under `mutex`: to the first waiter that still takes it, else stored.
  void give() {
    while (!waiters.empty()) {
      auto ch = std::move(waiters.front());
      waiters.pop_front();
      if (ch->try_send(boost::system::error_code{})) return;
    }
    permit = true;
  }
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->permit) impl_->give();  // a waiter is queued only while no permit is stored
}

boost::asio::awaitable<void> Notify::notified() {
  auto ch = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
  {
    std::lock_guard lock(impl_->mutex);
    if (std::exchange(impl_->permit, false)) co_return;
    impl_->waiters.push_back(ch);
  }
  try {
    co_await ch->async_receive(boost::asio::use_awaitable);
  } catch (...) {
    std::lock_guard lock(impl_->mutex);
    auto& w = impl_->waiters;
    if (auto it = std::find(w.begin(), w.end(), ch); it != w.end())
      w.erase(it);
    else if (ch->try_receive([](boost::system::error_code) {}))
      impl_->give();
    throw;
  }
}

}  // namespace qlm_box
