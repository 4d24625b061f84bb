#include "qlm_core/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

qlm_core::awaitable<int> offload() {
  const auto caller = std::this_thread::get_id();
  const auto worker = co_await qlm_core::run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(worker, caller);
  co_return 42;
}

TEST(Runtime, BlockingWorkRunsOffTheRuntime) { EXPECT_EQ(qlm_core::block_on(offload()), 42); }

qlm_core::awaitable<std::size_t> offload_owned(std::string text) {
  auto job = [t = std::move(text)] { return t.size(); };
  co_return co_await qlm_core::run_blocking(std::move(job));
}

// A function object that owns memory is destroyed once (a double free aborted the process).
TEST(Runtime, BlockingWorkMayOwnMemory) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(qlm_core::block_on(offload_owned(std::string(100, 'x'))), 100u);
}

}  // namespace
