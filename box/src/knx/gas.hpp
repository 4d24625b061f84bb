#pragma once
// The group-address list in the data folder ("gas.json").
#include <vector>

#include "knx/config.hpp"

namespace qlm_box::knx {

// The list as "gas.json" holds it; a missing, unreadable or malformed file gives an empty list
// and no message.
std::vector<GaEntry> load_gas();

}  // namespace qlm_box::knx
