#include "qlm_core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace qlm_core {
namespace {

// Named after their executor, so that a look at the process's threads tells who is busy.
void name_thread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  pthread_setname_np(name);
#endif
}

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  // One thread: everything on it runs one step at a time, without locks among its own tasks.
  boost::asio::io_context device{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> device_guard{device.get_executor()};
  boost::asio::thread_pool pool{4};
  boost::asio::thread_pool outside{4};
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);

  Runtime() {
    for (unsigned i = 0; i < workers; ++i)
      std::thread([this] {
        name_thread("qlm-io");
        ctx.run();
      }).detach();
    std::thread([this] {
      name_thread("qlm-device");
      device.run();
    }).detach();
  }
};

// Never destroyed: tasks are never joined and may run until the process ends.
Runtime& runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

boost::asio::io_context& io() { return runtime().ctx; }
boost::asio::io_context& device_io() { return runtime().device; }
unsigned worker_threads() { return runtime().workers; }
bool on_device_thread() { return runtime().device.get_executor().running_in_this_thread(); }
boost::asio::thread_pool& blocking_pool() { return runtime().pool; }
boost::asio::thread_pool& outside_pool() { return runtime().outside; }

}  // namespace qlm_core
