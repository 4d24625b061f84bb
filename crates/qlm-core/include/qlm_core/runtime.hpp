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

namespace detail {
// The function travels as a parameter of a named coroutine: g++ 12 destroys the captures of a
// coroutine lambda twice (a double free for anything that owns memory).
template <class F>
awaitable<std::invoke_result_t<F>> call_in_pool(F f) {
  co_return f();
}
}  // namespace detail

// Runs a blocking function on the blocking pool and resumes the caller on its own executor.
// Name a function object that owns memory before the co_await; g++ 12 also destroys a lambda
// temporary with init-captures inside a co_await expression twice:
//   auto job = [pw = std::move(password)] { return check(pw); };
//   const bool ok = co_await qlm_core::run_blocking(std::move(job));
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  co_return co_await boost::asio::co_spawn(blocking_pool(), detail::call_in_pool(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace qlm_core
