/*
 * Copies the steered id in one statement, so its lock ends before either release waits; only the
 * last release may move the strings.
 */
#include "main/hand_back.hpp"

#include "core/app.hpp"
#include "energy/commands.hpp"

namespace qlm_box {

qlm_core::awaitable<void> hand_back(App& app, std::string id, std::string reason) {
  const auto steered = app.energy.lock()->controlling;
  if (steered == id) co_await energy::release(app, id, reason);
  co_await energy::release_plan(app, std::move(id), std::move(reason));
}

}  // namespace qlm_box
