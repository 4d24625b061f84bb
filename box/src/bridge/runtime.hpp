#pragma once
// The Modbus bridge's record in the shared state between ticks and requests.
namespace qlm_box::bridge {

// The Modbus bridge's bookkeeping.
struct BridgeRuntime {};

}  // namespace qlm_box::bridge
