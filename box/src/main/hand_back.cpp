#include "main/hand_back.hpp"

#include <mutex>

#include "core/app.hpp"
#include "energy/commands.hpp"

namespace qlm_box {
namespace {

std::mutex PLAN_RELEASE_MUTEX;
PlanRelease PLAN_RELEASE;

}  // namespace

void set_plan_release(PlanRelease release) {
  std::lock_guard lock(PLAN_RELEASE_MUTEX);
  PLAN_RELEASE = std::move(release);
}

qlm_core::awaitable<void> hand_back(App& app, std::string id, std::string reason) {
  const auto steered = app.energy.lock()->controlling;
  if (steered == id) co_await energy::release(app, id, reason);
  PlanRelease plan;
  {
    std::lock_guard lock(PLAN_RELEASE_MUTEX);
    plan = PLAN_RELEASE;
  }
  if (plan) co_await plan(app, std::move(id), std::move(reason));
}

}  // namespace qlm_box
