#pragma once
// The box's one asynchronous runtime: an io_context run by a few worker threads, and a pool
// for blocking work (hashing, libcurl, SQLite flushes, ZIP). Created on first use, kept until
// the process ends.
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace qlm_core {

template <class T>
using awaitable = boost::asio::awaitable<T>;

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

// Runs a coroutine on the runtime and waits for its result (command line, tests).
template <class T>
T block_on(awaitable<T> task) {
  auto fut = boost::asio::co_spawn(io(), std::move(task), boost::asio::use_future);
  return fut.get();
}

// Runs a blocking function on the blocking pool and resumes the caller on its own executor.
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); }, boost::asio::use_awaitable);
}

}  // namespace qlm_core
