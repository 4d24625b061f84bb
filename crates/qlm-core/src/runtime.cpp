#include "qlm_core/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace qlm_core {
namespace {

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  boost::asio::thread_pool pool{4};

  Runtime() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { ctx.run(); }).detach();
  }
};

// Never destroyed: tasks are never joined and may run until the process ends.
Runtime& runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

boost::asio::io_context& io() { return runtime().ctx; }
boost::asio::thread_pool& blocking_pool() { return runtime().pool; }

}  // namespace qlm_core
