/*
 * Advances a small state machine by one step per call: the plug state, and whether a session
 * without an end exists, decide if energy is counted, the session is closed or a new one is
 * opened. The step runs under one hold of STORE, with LAST taken inside it. The save of a running
 * session takes STORE again, and the decision is logged last, from a copy, with no lock held.
 */
#include "fleet/tick.hpp"

#include <algorithm>
#include <cmath>

#include "core/app.hpp"
#include "fleet/store.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "vehicle/ops.hpp"

namespace qlm_box::fleet {
namespace {

constexpr double kMinWh = 50;             // a shorter session is dropped
constexpr double kMaxGapH = 0.1;          // a longer gap between samples counts as 6 min
constexpr std::int64_t kSaveWindow = 6000;  // the first 6 s of each minute

// The closed session's decision, written after STORE is released.
struct Closed {
  double energy_wh = 0;
  bool company = false;
};

}  // namespace

Guarded<std::optional<Sample>> LAST;

std::optional<std::string> charging_vehicle() {
  const auto cars = vehicle::list(false);
  if (!cars.is_array()) return std::nullopt;
  std::optional<std::string> found;
  int n = 0;
  for (const auto& c : cars) {
    if (!c.is_object()) continue;
    const auto charging = c.find("charging");
    const auto id = c.find("id");
    if (charging == c.end() || charging->type() != nlohmann::json::value_t::boolean || !charging->get<bool>()) continue;
    if (id == c.end() || !id->is_string()) continue;
    found = id->get<std::string>();
    ++n;
  }
  // With two cars charging, found holds the later one but n is 2, so neither is returned.
  return n == 1 ? found : std::nullopt;
}

void tick(App& app) {
  const auto wallbox = app.config.lock()->energy.wallbox;
  if (!wallbox) return;
  {
    auto slot = STORE.lock();
    if (!loaded(*slot).config.enabled) return;
  }
  const auto state = app.registry.number(*wallbox + ".vehicle_state");
  const double power = std::max(app.registry.number(*wallbox + ".charge_power").value_or(0.0), 0.0);
  const auto meter = app.registry.number(*wallbox + ".energy_total");
  const std::int64_t now = qlm_core::now_ms();
  // Without a plug state neither a start nor an end can be told, so an open session stays open.
  if (!state) return;
  const bool plugged = *state >= 2.0;

  std::optional<Closed> closed;
  bool ran_on = false;
  {
    auto slot = STORE.lock();
    Store& store = loaded(*slot);
    const auto open = std::find_if(store.sessions.begin(), store.sessions.end(),
                                   [](const Session& s) { return !s.end; });
    if (open != store.sessions.end() && plugged) {
      ran_on = true;
      auto last = LAST.lock();
      if (open->meter_start && meter) {
        // A start at 1,250,000 Wh and a reading of 1,257,400 Wh give 7,400 Wh. A reading below the
        // start leaves the energy as it was.
        if (*meter >= *open->meter_start) open->energy_wh = *meter - *open->meter_start;
        // Counted by the meter: a later fall-back to power counts only from this tick on.
        *last = Sample{now, power};
      } else {
        if (*last) {
          // A tick 6 s after the last at a steady 11,000 W adds 11,000 * 6 / 3600 = 18.3 Wh. A
          // clock that was set back adds nothing.
          const double dt = std::clamp(static_cast<double>(now - (*last)->at) / 3'600'000.0, 0.0, kMaxGapH);
          open->energy_wh += ((*last)->power_w + power) * 0.5 * dt;
        }
        *last = Sample{now, power};
      }
    } else if (open != store.sessions.end()) {
      open->end = now;
      LAST.lock()->reset();
      if (open->energy_wh < kMinWh) {
        // The removal is saved too, but closed stays empty, so no decision is logged.
        store.sessions.erase(open);
      } else {
        closed = Closed{open->energy_wh, open->company};
      }
      (void)save(store);
    } else if (plugged) {
      const FleetConfig& cfg = store.config;
      std::optional<std::string> car = charging_vehicle();
      if (!car) car = cfg.default_vehicle;
      Session s;
      s.id = "s" + std::to_string(now);
      s.start = now;
      // Settled once at the opening; later ticks do not work it out again when the settings
      // change.
      s.company = cfg.company_enabled && car &&
                  std::find(cfg.company_vehicles.begin(), cfg.company_vehicles.end(), *car) != cfg.company_vehicles.end();
      s.vehicle = car;
      s.meter_start = meter;
      store.sessions.push_back(std::move(s));
      LAST.set(Sample{now, power});
      (void)save(store);
    }
  }
  // Opening and closing save at once. In between, the counted energy reaches the file only in this
  // window, so a restart can lose what was counted since.
  if (ran_on && now % 60'000 < kSaveWindow) {
    auto slot = STORE.lock();
    (void)save(loaded(*slot));
  }
  if (closed)
    app.decide("fleet", "Ladung beendet: " + qlm_core::decimal_comma(closed->energy_wh / 1000, 2) + " kWh",
               closed->company ? "Als Dienstwagen erfasst (Quillmere Fleet)." : "Als privat erfasst (Quillmere Fleet).");
}

void reset_tick_for_tests() { LAST.lock()->reset(); }

}  // namespace qlm_box::fleet
