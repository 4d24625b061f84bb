#include "main/poll_loop.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service_manager.hpp"
#include "energy/tick.hpp"
#include "fleet/tick.hpp"
#include "main/routes_state.hpp"
#include "planner/tick.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_mod_bridge/poll.hpp"
#include "savings/tick.hpp"

namespace qlm_box {

using boost::asio::awaitable;

Guarded<std::optional<bool>> BACKUP_LAST;

namespace {

constexpr std::string_view kLoopLog = "qlm_box";

std::vector<std::string> device_ids(App& app) {
  std::vector<std::string> ids;
  auto cfg = app.config.lock();
  ids.reserve(cfg->devices.size());
  for (const auto& d : cfg->devices) ids.push_back(d.id);
  return ids;
}

// Every configured device with a known template, read into the registry, its checks refreshed.
awaitable<void> device_pass(App& app, LoopState& state) {
  auto devices = app.config.lock()->devices;
  qlm_devices::StoreChecks store = [&app](const std::string& id, std::vector<qlm_devices::CheckResult> results) {
    (*app.checks.lock())[id] = std::move(results);
  };
  co_await qlm_devices::poll_devices(std::move(devices), app.templates, state.devices, app.registry, std::move(store));
}

// A tick that fails by an exception is given up; the next tick comes on time.
awaitable<void> guarded_tick(App& app, LoopState& state, LoopClock& clock) {
  try {
    co_await tick(app, state, clock);
  } catch (const std::exception& e) {
    qlm_core::log::error(kLoopLog, std::string("Regelschleife: Takt abgebrochen: ") + e.what());
  }
  // The service's watchdog is fed by the loop alone: a loop that stops gets the box restarted.
  service::feed_watchdog();
}

}  // namespace

void TickSchedule::ran(std::int64_t now) {
  due_ = now - due_ > kLateMs ? now + kPeriodMs : due_ + kPeriodMs;
}

LoopState::LoopState(std::int64_t start) : last_flush(start), last_prune(start - kPruneEveryMs) {}

void usable_soc(App& app) {
  std::vector<std::string> ids;
  std::optional<double> soc_min;
  {
    auto cfg = app.config.lock();
    for (const auto& d : cfg->devices) ids.push_back(d.id);
    soc_min = cfg->energy.soc_min_pct;
  }
  for (const auto& id : ids) {
    const auto soc = app.registry.number(id + ".battery_soc");
    if (!soc) continue;
    const double reserve = app.registry.number(id + ".battery_min_reserve").value_or(soc_min.value_or(0.0));
    // 99, not 100: a full reserve would divide by zero.
    const double r = std::clamp(reserve, 0.0, 99.0);
    const double usable = qlm_core::round_half_away(std::clamp((*soc - r) / (100.0 - r) * 100.0, 0.0, 100.0), 1);
    app.registry.set(id + ".battery_soc_usable", "Speicher-Ladestand (nutzbar)", "%", "berechnet",
                     std::isfinite(usable) ? nlohmann::json(usable) : nlohmann::json(nullptr));
  }
}

void backup_watch(App& app) {
  bool found = false;
  bool on = false;
  for (const auto& id : device_ids(app)) {
    if (auto v = app.registry.number(id + ".backup_mode")) {
      found = true;
      on = on || *v >= 0.5;
    }
  }
  // Nobody reports the mode (an unreachable inverter): the last state stays.
  if (!found) return;
  auto last = BACKUP_LAST.lock();
  if (*last == on) return;
  if (on) {
    app.decide("energy", "Stromausfall: Notstrombetrieb aktiv",
               "Der Wechselrichter versorgt das Haus aus PV und Speicher. Netzladen ist nicht möglich; die Wallbox "
               "sollte nicht laden.");
  } else if (*last) {
    app.decide("energy", "Netz wieder da: Notstrombetrieb beendet", "Der Wechselrichter arbeitet wieder am Netz.");
  }
  *last = on;
}

awaitable<void> history_step(App& app, LoopState& state, LoopClock& clock) {
  const std::int64_t now = qlm_core::now_ms();
  for (const auto& dp : app.registry.with_prefix("")) {
    if (dp.quality != qlm_core::Quality::ok || now - dp.ts > kSampleAgeMs || !dp.value.is_number()) continue;
    // The value's own time stamp: an unchanged value lands in the minute it was read.
    app.store.sample(dp.id, dp.ts, dp.value.get<double>());
  }
  // The running minute stays in memory; a later flush or the stop writes it. The database work
  // runs on the blocking pool: the device thread stays free for other device exchanges (a test
  // read, a KNX write) while SQLite writes, and the tick goes on once it is done.
  const bool flush = clock.mono_ms() - state.last_flush >= kFlushEveryMs;
  const bool prune = clock.mono_ms() - state.last_prune >= kPruneEveryMs;
  if (!flush && !prune) co_return;
  qlm_store::Store* store = &app.store;
  auto job = [store, now, flush, prune] {
    std::optional<std::string> failed;
    if (flush) {
      if (auto written = store->flush(now); !written) failed = written.error();
    }
    // A failed prune is tried again a day later; nothing to tell anybody.
    if (prune) (void)store->prune(now);
    return failed;
  };
  const auto failed = co_await qlm_core::run_blocking(std::move(job));
  if (failed) qlm_core::log::warn(kLoopLog, "Verlauf nicht gespeichert: " + *failed);
  if (flush) state.last_flush = clock.mono_ms();
  if (prune) state.last_prune = clock.mono_ms();
}

awaitable<void> tick(App& app, LoopState& state, LoopClock& clock) {
  // For the state reply, which would otherwise open a socket for it on every request.
  refresh_lan_address();
  co_await device_pass(app, state);

  // The copy lives until the poll is done with it.
  const auto bridge_devices = app.config.lock()->bridge;
  co_await qlm_mod_bridge::poll(bridge_devices, app.registry);

  app.registry.mark_stale(kStaleAfterMs);
  usable_soc(app);
  backup_watch(app);
  energy::fast_return_watch(app);
  fleet::tick(app);
  energy::publish_extra_pv(app);
  energy::publish_virtual(app);

  co_await planner::publish_prices(app);
  co_await savings::tick(app);
  co_await energy::tick(app);
  co_await planner::tick(app);

  co_await history_step(app, state, clock);
}

awaitable<void> run_on_schedule(LoopClock& clock, std::function<awaitable<void>()> body, std::optional<int> ticks) {
  TickSchedule schedule(clock.mono_ms());
  while (!ticks || (*ticks)-- > 0) {
    if (clock.mono_ms() < schedule.due()) co_await clock.sleep_until(schedule.due());
    schedule.ran(clock.mono_ms());
    co_await body();
  }
}

awaitable<void> poll_loop(std::shared_ptr<App> app) {
  LoopClock& clock = steady_loop_clock();
  LoopState state(clock.mono_ms());
  std::function<awaitable<void>()> body = [&] { return guarded_tick(*app, state, clock); };
  co_await run_on_schedule(clock, std::move(body));
}

void reset_loop_for_tests() { BACKUP_LAST.set(std::nullopt); }

}  // namespace qlm_box
