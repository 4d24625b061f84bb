#pragma once
// The energy controller's records in the shared state between ticks and requests. Each starts
// out as a box that has done nothing yet.
namespace qlm_box::energy {

// The energy controller's memory between ticks.
struct EnergyRuntime {};
// Who currently holds control of the battery and the wallbox.
struct ControlRuntime {};

}  // namespace qlm_box::energy
