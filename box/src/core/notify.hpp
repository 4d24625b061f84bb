#pragma once
// A notification with one stored permit: notify() wakes one waiter; with nobody waiting it
// stores one permit, which the next wait takes at once. Further notifications while a permit
// is stored add nothing.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qlm_box {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Safe from any thread.
  void notify();
  // Completes on a notification or a stored permit. A wait that is cancelled takes no permit.
  boost::asio::awaitable<void> notified();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm_box
