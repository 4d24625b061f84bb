#pragma once
// A value behind a plain mutex. Holders only read, copy or replace the value; nobody waits for
// the network, a timer or another task while holding the lock.
//
//   auto cfg = app.config.lock();   // locked until `cfg` goes
//   cfg->allow_send = true;
//   std::string name = app.config.read()->name.value_or("");
//
// Every lock() and set() counts as a change (version() moves on when it ends); read() and
// copy() do not. A reader that takes version() before its copies knows, while it stays the
// same, that what it copied is still current.
#include <atomic>
#include <cstdint>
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
    // Counted while the lock is still held, so a reader never sees the new version with the
    // old value.
    ~Locked() { version_->fetch_add(1, std::memory_order_release); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& m, T& v, std::atomic<std::uint64_t>& version) : lock_(m), value_(&v), version_(&version) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
    std::atomic<std::uint64_t>* version_;
  };

  // Read access under the lock; no change.
  class Reading {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Reading(std::mutex& m, const T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    const T* value_;
  };

  Locked lock() { return Locked(mutex_, value_, version_); }
  Reading read() const { return Reading(mutex_, value_); }

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    version_.fetch_add(1, std::memory_order_release);
  }

  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  T value_{};
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace qlm_box
