#pragma once
// The KNX record in the shared state between ticks and requests.
namespace qlm_box::knx {

// The KNX link and its bookkeeping.
struct KnxRuntime {};

}  // namespace qlm_box::knx
