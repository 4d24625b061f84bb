#pragma once
// The planner's record in the shared state between ticks and requests.
namespace qlm_box::planner {

// The current plan and the planner's state.
struct PlanRuntime {};

}  // namespace qlm_box::planner
