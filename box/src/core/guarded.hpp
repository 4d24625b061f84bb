#pragma once
// A value behind a plain mutex. Holders only read, copy or replace the value; nobody waits for
// the network, a timer or another task while holding the lock.
//
//   auto cfg = app.config.lock();   // locked until `cfg` goes
//   cfg->allow_send = true;
//   std::string name = app.config.lock()->name.value_or("");
#include <mutex>
#include <utility>

namespace qlm_box {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }


 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace qlm_box
