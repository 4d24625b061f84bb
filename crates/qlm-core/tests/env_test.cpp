/*
 * Checks that env_var tells an empty variable from an absent one, and counts a value in broken
 * UTF-8 as absent.
 */
#include "qlm_core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Env, UnsetOrNotUtf8CountsAsAbsent) {
  ::setenv("QLM_TEXT_TEST_VAR", "Bäume", 1);
  EXPECT_EQ(qlm_core::env_var("QLM_TEXT_TEST_VAR"), "Bäume");
  ::setenv("QLM_TEXT_TEST_VAR", "", 1);
  EXPECT_EQ(qlm_core::env_var("QLM_TEXT_TEST_VAR"), "");
  ::setenv("QLM_TEXT_TEST_VAR", "B\xE4ume", 1);
  // E4 opens a three-byte sequence that u cannot continue.
  EXPECT_EQ(qlm_core::env_var("QLM_TEXT_TEST_VAR"), std::nullopt);
  ::unsetenv("QLM_TEXT_TEST_VAR");
  EXPECT_EQ(qlm_core::env_var("QLM_TEXT_TEST_VAR"), std::nullopt);
}

}  // namespace
