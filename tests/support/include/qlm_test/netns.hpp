#pragma once
// A gtest test in a network namespace of its own.
#include <gtest/gtest.h>

#include <string>

#include "qlm_test/support.hpp"

namespace qlm_test {

// Outside an own namespace: runs the test `test` again inside a fresh one (with `own_mounts`
// also a mount namespace), expects it to pass and gives false. Inside: brings lo up with a
// route for multicast (224.0.0.0/4) on it and gives true, and the test goes on.
inline bool enter_own_netns(const std::string& test, bool own_mounts = false) {
  if (in_own_netns()) {
    EXPECT_TRUE(sh("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    return true;
  }
  std::string out;
  EXPECT_EQ(rerun_in_own_netns({"--gtest_filter=" + test}, out, 120000, own_mounts), 0) << out;
  return false;
}

}  // namespace qlm_test
