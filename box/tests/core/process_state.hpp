#pragma once
// The one place where a test puts the box's process-wide state back as at a new start: each
// part's own reset, and the real clock in place of a fake one.
#include "auth/login_file.hpp"
#include "core/app.hpp"
#include "energy/inputs.hpp"
#include "fleet/store.hpp"
#include "fleet/tick.hpp"
#include "main/poll_loop.hpp"
#include "planner/prices.hpp"
#include "qlm_core/clock.hpp"
#include "savings/tick.hpp"
#include "update/update.hpp"
#include "vehicle/store.hpp"

namespace qlm_box::test {

inline void reset_process_state() {
  reset_core_for_tests();
  reset_loop_for_tests();
  auth::reset_for_tests();
  energy::reset_for_tests();
  planner::reset_for_tests();
  vehicle::reset_for_tests();
  fleet::reset_for_tests();
  fleet::reset_tick_for_tests();
  savings::reset_for_tests();
  update::detail::reset();
  qlm_core::clear_fake_now_ms();
}

}  // namespace qlm_box::test
