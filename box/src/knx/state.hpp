#pragma once
// GET /api/knx: the interface, the link status, the send permission, the group-address list's
// size, the imported project, the mappings with their latest send and other sender, and the
// bus monitor.
#include <nlohmann/json.hpp>

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// Keys in byte order at every depth. Never fails.
nlohmann::json state(App& app);

}  // namespace qlm_box::knx
