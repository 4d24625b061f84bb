/*
 * Holds the pending outside change and its start-up flag; the acquire load pairs with the release
 * store made after EXTERNAL is set.
 */
#include "external.hpp"

namespace qlm_box {

Guarded<std::optional<ExternalChange>> EXTERNAL;
std::atomic<bool> STARTUP_EXTERNAL{false};

void own_save_settles_external() {
  if (!STARTUP_EXTERNAL.load(std::memory_order_acquire)) EXTERNAL.set(std::nullopt);
}

nlohmann::json external_change_json() {
  auto change = EXTERNAL.copy();
  return change ? qlm_core::json::to_value(*change) : nlohmann::json(nullptr);
}

}  // namespace qlm_box
