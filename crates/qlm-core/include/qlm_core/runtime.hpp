#pragma once
// The box's asynchronous runtime: two executors and a pool, created on first use and kept until
// the process ends.
//  - io(): a few worker threads (2 to 4) for the HTTP server and its handlers and for the
//    background tasks that talk to no device. Requests of different connections run in parallel.
//  - device_io(): one thread of its own for the control loop, the Modbus links and their pool,
//    the KNX link and every device exchange. A tick and a Modbus exchange never change threads on
//    the way, so they pay no hand-off between threads and no worker load delays them; a handler
//    that needs a device awaits the exchange there (on_device) and resumes on its own executor.
//  - blocking_pool(): blocking work (key derivation, libcurl, SQLite flushes, ZIP), awaited from
//    the coroutine with run_blocking. Neither executor ever blocks.
//  - outside_pool(): requests to outside services (prices, forecasts, car portals), which may
//    hold a thread for their whole time-out; awaited with run_outside. A silent service never
//    keeps the control loop's own blocking work (its history flush) waiting for a thread.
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
boost::asio::io_context& device_io();
boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& outside_pool();

// How many threads run io().
unsigned worker_threads();
// True on the device thread.
bool on_device_thread();

// Runs a task on the device thread: at once when the caller is there already (no hand-off),
// else on the device thread, and the caller resumes on its own executor.
template <class T>
awaitable<T> on_device(awaitable<T> task) {
  if (on_device_thread()) co_return co_await std::move(task);
  co_return co_await boost::asio::co_spawn(device_io(), std::move(task), boost::asio::use_awaitable);
}

// Runs a coroutine on the workers and waits for its result (command line, tests).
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

// The same on the outside pool, for a request to an outside service.
template <class F>
auto run_outside(F f) -> awaitable<std::invoke_result_t<F>> {
  co_return co_await boost::asio::co_spawn(outside_pool(), detail::call_in_pool(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace qlm_core
