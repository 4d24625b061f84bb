#include "qlm_core/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

qlm_core::awaitable<int> offload() {
  const auto caller = std::this_thread::get_id();
  const auto worker = co_await qlm_core::run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(worker, caller);
  co_return 42;
}

TEST(Runtime, BlockingWorkRunsOffTheRuntime) { EXPECT_EQ(qlm_core::block_on(offload()), 42); }

}  // namespace
