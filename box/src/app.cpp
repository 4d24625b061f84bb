/*
 * Gives the process-wide flags their start values, before anything is requested.
 */
#include "app.hpp"

namespace qlm_box {

std::atomic<std::int32_t> EXIT_CODE{-1};
Notify RESTART;
std::atomic<bool> SERVICE_REQUEST{false};
Guarded<std::optional<nlohmann::json>> LAST_FOUND;

}  // namespace qlm_box
