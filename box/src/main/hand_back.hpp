#pragma once
// Before a device leaves the site, the box gives up whatever control it holds over it: the
// wallbox the energy control steers gets its release value back, and the battery the plan
// steers goes back to normal operation.
#include <string>

#include "qlm_core/runtime.hpp"

namespace qlm_box {

struct App;

// The energy control's hand-back when it steers this wallbox, then the planner's in every
// case, each with `reason`. No lock is held while they run; their failures are only recorded.
qlm_core::awaitable<void> hand_back(App& app, std::string id, std::string reason);

}  // namespace qlm_box
