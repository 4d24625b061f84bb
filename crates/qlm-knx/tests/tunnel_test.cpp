/*
 * Sets QLM_KNX_NAT to one table value after another and checks nat_mode() each time, which
 * requires the variable to be read anew on every call.
 */
#include "qlm_knx/tunnel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(NatMode, OnlyTheExactWords) {
  struct Case {
    const char* value;  // nullptr: unset
    bool nat;
  };
  // Case and spaces count: "ja" switches it on, "JA" and "1 " do not.
  const Case cases[] = {{nullptr, false}, {"true", true}, {"ja", true},   {"1", true},   {"JA", false},
                        {"yes", false},   {" 1", false},  {"1 ", false},  {"", false},   {"True", false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QLM_KNX_NAT", c.value, 1);
    else ::unsetenv("QLM_KNX_NAT");
    EXPECT_EQ(qlm_knx::tunnel::nat_mode(), c.nat) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QLM_KNX_NAT");
}

}  // namespace
