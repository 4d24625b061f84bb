#pragma once
// Small helpers of the benchmark programs: a task run on the device thread as the control loop
// runs its own, wall-clock milliseconds of a call, and the median of a series.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "qlm_core/runtime.hpp"

namespace qlm_bench {

// Runs the task on the device thread and waits for its result.
template <class T>
T on_device(qlm_core::awaitable<T> task) {
  return boost::asio::co_spawn(qlm_core::device_io(), std::move(task), boost::asio::use_future).get();
}

template <class F>
double ms_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<F>(f)();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace qlm_bench
