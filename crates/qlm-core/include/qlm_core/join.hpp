#pragma once
// Runs several coroutines at once, each as its own task on the runtime, and waits for all of
// them. Include only in .cpp files: it pulls in Asio's parallel groups.
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qlm_core/runtime.hpp"

namespace qlm_core {

namespace join_detail {
template <class T>
auto spawn_all(std::vector<awaitable<T>>& tasks) {
  using Op = decltype(boost::asio::co_spawn(io(), std::move(tasks.front()), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(boost::asio::co_spawn(io(), std::move(t), boost::asio::deferred));
  return boost::asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

inline void rethrow_first(const std::vector<std::exception_ptr>& errors) {
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}
}  // namespace join_detail

// The results in the order of `tasks`.
template <class T>
awaitable<std::vector<T>> join_all(std::vector<awaitable<T>> tasks) {
  if (tasks.empty()) co_return std::vector<T>{};
  auto [order, errors, values] = co_await join_detail::spawn_all(tasks);
  join_detail::rethrow_first(errors);
  co_return std::move(values);
}

inline awaitable<void> join_all(std::vector<awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto [order, errors] = co_await join_detail::spawn_all(tasks);
  join_detail::rethrow_first(errors);
}

}  // namespace qlm_core
