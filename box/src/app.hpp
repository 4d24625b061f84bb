#pragma once
// Process-wide flags and values of the running box, outside its shared state.
#include <atomic>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "guarded.hpp"
#include "notify.hpp"

namespace qlm_box {

// The status the box ends with after a graceful stop; -1: none. Set (by an atomic swap) right
// before RESTART is notified: 75 after an installed update, 0 after a restored backup.
extern std::atomic<std::int32_t> EXIT_CODE;
// Ends the HTTP server for a restart; notified only together with EXIT_CODE.
extern Notify RESTART;
// The desktop app was asked to run the box as a background service; once set it stays set.
extern std::atomic<bool> SERVICE_REQUEST;
// The last result of the device search through the API: {"modbus", "ts"}.
extern Guarded<std::optional<nlohmann::json>> LAST_FOUND;

}  // namespace qlm_box
