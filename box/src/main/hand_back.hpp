#pragma once
// Before a device leaves the site, the box gives up whatever control it holds over it: the
// wallbox the energy control steers gets its release value back, and the battery the plan
// steers goes back to normal operation.
#include <functional>
#include <string>

#include "qlm_core/runtime.hpp"

namespace qlm_box {

struct App;

// The planner's hand-back: gives the battery back when `id` is the storage the plan is
// steering, with `reason` in the decision log, and does nothing otherwise. The planner puts its
// own in place before the server starts; without one no plan steers a battery.
using PlanRelease = std::function<qlm_core::awaitable<void>(App& app, std::string id, std::string reason)>;
void set_plan_release(PlanRelease release);

// The energy control's hand-back when it steers this wallbox, then the planner's in every
// case, each with `reason`. No lock is held while they run; their failures are only recorded.
qlm_core::awaitable<void> hand_back(App& app, std::string id, std::string reason);

}  // namespace qlm_box
