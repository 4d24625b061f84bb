/*
 * Runs one control step for the battery: it reads the configuration, starts a plan build when one
 * is due, takes the command for the running quarter hour from the newest plan, adapts it to a
 * fast-charging car and to the peak limit, and writes it to the inverter. The steps meet in the
 * shared PlanRuntime: the build leaves its plan or problem there, and the tick reads it and
 * records the command, the controlled device and the last error. Locks on that state end before
 * each wait, so the build and the tick can take turns on it.
 */
#include "planner/tick.hpp"

// g++ 12 reports the coroutine frames' own operator delete as mismatched with their operator
// new (a known false positive of its coroutine lowering); nothing here allocates by hand.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/app.hpp"
#include "energy/commands.hpp"
#include "energy/tick.hpp"
#include "planner/build.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_mod_energy/params.hpp"

namespace qlm_box::planner {

using boost::asio::awaitable;
using qlm_devices::StorageCmd;
using qlm_mod_energy::plan::Action;

namespace {

// A quarter hour in milliseconds, the grid on which plan slots and builds lie.
constexpr std::int64_t kQ = 900'000;
// Serves twice: a smaller planned charge is raised to this power, and a peak headroom below it
// turns charging into holding.
constexpr double kMinChargeW = 500;
constexpr double kFastHoldW = 1000;
constexpr std::string_view kRevert =
    " Der Wechselrichter kehrt spätestens nach der Rückfallzeit (15 min) selbst in den Normalbetrieb zurück.";

std::string title(const StorageCmd& cmd) {
  switch (cmd.kind) {
    case StorageCmd::Kind::charge: return "Speicher: Netzladen " + qlm_mod_energy::kw(cmd.w);
    case StorageCmd::Kind::hold: return "Speicher: halten";
    case StorageCmd::Kind::auto_: break;
  }
  return "Speicher: Normalbetrieb";
}

struct Step {
  StorageCmd cmd;
  std::string text;
  std::string key;
};

// The command of the running slot of the plan, or auto with the problem.
Step current_step(const PlanRuntime& rt, std::int64_t now, double battery_max_w) {
  // Both a slot and a block must cover the present moment, start included and end excluded;
  // otherwise the battery falls back to automatic, as it does without a plan.
  if (rt.plan) {
    const auto& plan = *rt.plan;
    const auto slot = std::ranges::find_if(plan.slots, [&](const auto& s) { return s.ts <= now && now < s.ts + kQ; });
    const auto block = std::ranges::find_if(plan.blocks, [&](const auto& b) { return b.from <= now && now < b.to; });
    if (slot != plan.slots.end() && block != plan.blocks.end()) {
      Step s;
      switch (slot->action) {
        case Action::normal: s.cmd = StorageCmd::automatic(); break;
        case Action::hold: s.cmd = StorageCmd::holding(); break;
        case Action::charge: {
          // Charging is negative in the plan, so the sign is turned: -1800 W gives 1800 W, and
          // -200 W is raised to 500 W. The battery limit comes last and wins even over that
          // minimum; NaN means that no limit is set.
          const double w = std::max(-slot->batt_w, kMinChargeW);
          s.cmd = StorageCmd::charging(std::isnan(battery_max_w) ? w : std::min(battery_max_w, w));
          break;
        }
      }
      s.text = block->text;
      // The key holds the block's start and action, not the slot's, so the quarter hours of one
      // block share one entry in the decision log.
      s.key = std::to_string(block->from) + "-" + std::string(qlm_mod_energy::plan::action_log_text(block->action));
      return s;
    }
  }
  return {StorageCmd::automatic(), rt.problem.value_or("Kein Fahrplan."), "none"};
}

// A device id that is not in the configuration counts as not permitted.
bool inverter_allowed(App& app, const std::string& inverter) {
  auto cfg = app.config.lock();
  for (const auto& d : cfg->devices)
    if (d.id == inverter) return d.allow_control;
  return false;
}

// A build's result becomes the plan in force, or its problem the reason why there is none.
awaitable<void> build_beside(App& app, std::string inverter, std::int64_t now, std::int64_t quarter,
                             qlm_mod_energy::plan::PlanParams p) {
  auto built = co_await build(app, std::move(inverter), now, std::move(p));
  auto rt = app.plan.lock();
  // This is the quarter in which the build began. If the build ends after the quarter has turned,
  // the next tick finds a mismatch and asks for another one.
  rt->built_quarter = quarter;
  if (built) {
    rt->plan = std::move(*built);
    rt->problem.reset();
  } else {
    rt->problem = std::move(built.error());
    rt->plan.reset();
  }
}

}  // namespace

awaitable<void> release_if(App& app, std::string device, std::string reason) {
  // An empty controlling value also differs from the device, so nothing is written when the
  // planner holds no battery.
  if (app.plan.lock()->controlling != device) co_return;
  const auto written = co_await energy::storage_command(app, device, StorageCmd::automatic(), true);
  if (written) {
    app.decide("plan", "Speicher: Steuerung abgegeben, Normalbetrieb", reason);
  } else {
    app.decide("plan", "Speicher: Steuerung abgeben fehlgeschlagen", written.error() + std::string(kRevert));
  }
  auto rt = app.plan.lock();
  rt->controlling.reset();
  rt->current.reset();
}

awaitable<void> tick(App& app) {
  // The section is copied, so the reference p stays valid across the waits below while the shared
  // configuration may change.
  const energy::EnergyConfig section = app.config.lock()->energy;
  const auto& p = section.plan;
  const std::int64_t now = qlm_core::now_ms();
  // Integer division rounds down to the quarter's start: 1,000,000 ms becomes 900,000 ms.
  const std::int64_t quarter = now / kQ * kQ;

  if (!section.inverter || !p.enabled) {
    if (const auto held = app.plan.lock()->controlling)
      co_await release_if(app, *held, "Planer ausgeschaltet oder kein Wechselrichter gewählt.");
    auto rt = app.plan.lock();
    rt->plan.reset();
    rt->problem = p.enabled ? "Kein Wechselrichter gewählt." : "Planer ausgeschaltet.";
    co_return;
  }
  const std::string inverter = *section.inverter;

  // A due build runs beside the loop, where its outside requests may take their whole time-outs;
  // meanwhile the plan in force (or none) stays, and a later tick takes the finished one.
  bool due = false;
  {
    auto rt = app.plan.lock();
    // A failed build removes the plan, so the last condition makes it due again at the next tick,
    // even within the same quarter.
    due = rt->rebuild || rt->built_quarter != quarter || !rt->plan;
  }
  if (due && !app.plan_run.running()) {
    // The flag is cleared before the start, not after the end, so a request that arrives during
    // the build survives and leads to another build.
    app.plan.lock()->rebuild = false;
    app.plan_run.start(build_beside(app, inverter, now, quarter, p));
  }

  // The lock lasts until this statement ends, so the plan cannot be replaced while it is searched;
  // the step holds its own copies.
  Step step = current_step(*app.plan.lock(), now, p.battery_max_w);

  // The battery is not emptied into the car while it fast-charges.
  if (step.cmd.kind == StorageCmd::Kind::auto_ && p.hold_for_fast && section.params.mode == qlm_mod_energy::Mode::fast &&
      section.wallbox) {
    const auto car = app.registry.number(*section.wallbox + ".charge_power");
    if (car && *car > kFastHoldW)
      step = {StorageCmd::holding(),
              "Sofortladen läuft: Der Speicher wird nicht ins Auto entladen. Seine Energie ist für das Haus am Abend "
              "gedacht, das Auto lädt aus PV und Netz.",
              "fast-hold"};
  }

  // The 15-minute peak limit bounds the grid charging.
  if (step.cmd.kind == StorageCmd::Kind::charge) {
    const auto g = app.registry.number(inverter + ".grid_power");
    const auto b = app.registry.number(inverter + ".battery_power");
    const auto a = energy::peak_allowed_w(app);
    if (g && b && a) {
      // Grid plus battery power is the load without the battery, since charging counts as
      // negative. With 5000 W allowed, 3000 W from the grid and -1000 W at the battery, 4850 -
      // 2000 leaves 2850 W, and a planned 4000 W becomes 2800 W after rounding down to whole
      // hundreds. With only 350 W left the battery holds.
      double headroom = 0.97 * *a - (*g + *b);
      // Written as a negation so that NaN also becomes zero.
      if (!(headroom > 0)) headroom = 0;
      if (step.cmd.w > headroom) {
        step.cmd = headroom < kMinChargeW ? StorageCmd::holding() : StorageCmd::charging(std::floor(headroom / 100) * 100);
        step.text += " Gedrosselt auf " + qlm_mod_energy::kw(headroom) + " wegen der 15-Minuten-Grenze (" +
                     qlm_mod_energy::kw(*a) + ").";
      }
    }
  }

  const bool allowed = inverter_allowed(app, inverter);
  bool log = false;
  {
    auto rt = app.plan.lock();
    rt->preview = !allowed;
    rt->current = std::pair{step.cmd, step.text};
    // Throttling changes the power and the text but not the key, so a limit that moves from tick
    // to tick makes no new log entry.
    if (rt->last_key != step.key) {
      rt->last_key = step.key;
      log = true;
    }
  }
  if (log) app.decide(allowed ? "plan" : "plan (Vorschau)", title(step.cmd), step.text);

  if (!allowed) {
    if (const auto held = app.plan.lock()->controlling) co_await release_if(app, *held, "Speichersteuerung entzogen.");
    co_return;
  }
  const auto written = co_await energy::storage_command(app, inverter, step.cmd, false);
  std::optional<std::string> failure;
  {
    auto rt = app.plan.lock();
    if (written) {
      // Control is recorded only after a successful write; this is what release_if later checks
      // before it hands the battery back.
      rt->controlling = inverter;
      rt->error.reset();
    } else if (rt->error != written.error()) {
      rt->error = written.error();
      failure = written.error();
    }
  }
  if (failure) app.decide("plan", "Speicherbefehl nicht geschrieben", *failure + std::string(kRevert));
}

}  // namespace qlm_box::planner
