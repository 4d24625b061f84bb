#pragma once
// The runtime records the features keep in the shared state between ticks and requests. Each
// starts out as a box that has done nothing yet; a feature fills in its own record when it is
// built.
namespace qlm_box {

namespace knx {
// The KNX link and its bookkeeping.
struct KnxRuntime {};
}  // namespace knx

namespace bridge {
// The Modbus bridge's bookkeeping.
struct BridgeRuntime {};
}  // namespace bridge

namespace energy {
// The energy controller's memory between ticks.
struct EnergyRuntime {};
// Who currently holds control of the battery and the wallbox.
struct ControlRuntime {};
}  // namespace energy

namespace planner {
// The current plan and the planner's state.
struct PlanRuntime {};
}  // namespace planner

}  // namespace qlm_box
