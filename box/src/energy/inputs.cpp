/*
 * Applies changes to the energy settings that arrive from the KNX bus or other callers, and ends
 * fast charging once the car has been unplugged. A change is validated, saved and put in force
 * under the configuration lock; after that the virtual values are published and the decision is
 * logged. Switching fast charging on leaves a pending return in `FAST_RETURN`, which
 * `fast_return_watch` carries out when it is called repeatedly.
 */
#include "energy/inputs.hpp"

#include <cmath>
#include <functional>
#include <utility>

#include "core/app.hpp"
#include "energy/tick.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_mod_energy/plan_params.hpp"

namespace qlm_box::energy {

// Holds the mode to go back to after fast charging and the time since which the car has been
// unplugged; empty means no return is pending. It lives in memory only. Where both locks are held,
// the configuration lock is taken first; keep that order, or two threads can block each other.
Guarded<std::optional<FastReturn>> FAST_RETURN;

void reset_for_tests() { FAST_RETURN.set(std::nullopt); }

namespace {

using qlm_mod_energy::Mode;

// Changes the configuration as a copy and saves it; only a saved change is put in force. Runs
// under the configuration lock. The error is the save's own text.
std::expected<void, std::string> change_saved(Config& cfg, const std::function<void(Config&)>& change) {
  Config next = cfg;
  change(next);
  // Returning here leaves `cfg` untouched, so memory and file do not drift apart.
  if (auto saved = save_config(next); !saved) return std::unexpected(saved.error());
  cfg = std::move(next);
  return {};
}

std::string whole_text(double x) { return std::to_string(static_cast<long long>(x)); }

}  // namespace

std::expected<std::string, std::string> set_reserve(App& app, std::string_view from, double pct) {
  using qlm_mod_energy::plan::kReserveMaxPct;
  using qlm_mod_energy::plan::kReserveMinPct;
  // The range is tested before rounding, and the negated form also refuses NaN. 99.6 becomes 100,
  // while 100.2 is refused.
  if (!(pct >= kReserveMinPct && pct <= kReserveMaxPct)) return std::unexpected(std::string("Reserve zwischen 0 und 100 %."));
  const double rounded = std::round(pct);
  {
    auto cfg = app.config.lock();
    auto saved = change_saved(*cfg, [&](Config& c) { c.energy.plan.reserve_pct = rounded; });
    if (!saved) return std::unexpected(saved.error());
  }
  publish_virtual(app);
  std::string action = "Speicher-Reserve: " + whole_text(rounded) + " %";
  app.decide("energy", action, "Gesetzt aus " + std::string(from) + ".");
  return action;
}

// Changes the mode and the pending return together under both locks; if saving fails, both stay as
// they were.
std::expected<void, std::string> set_fast(App& app, bool on, std::string_view from) {
  {
    auto cfg = app.config.lock();
    if (!cfg->energy.wallbox) return std::unexpected(std::string("Keine Wallbox eingerichtet."));
    auto pending = FAST_RETURN.lock();
    std::optional<FastReturn> next_return = *pending;
    Mode next_mode = Mode::fast;
    // Switching on while the mode is already fast leaves the pending return as it is, so a
    // repeated telegram does not alter it.
    if (on) {
      // Off is remembered as pv: after fast charging the car charges from the surplus.
      if (cfg->energy.params.mode != Mode::fast) next_return = FastReturn{Mode::pv, std::nullopt};
    } else {
      // Without a pending return, for example when fast was chosen as a mode, switching off leads
      // to pv.
      next_mode = next_return ? next_return->mode : Mode::pv;
      next_return.reset();
    }
    auto saved = change_saved(*cfg, [&](Config& c) { c.energy.params.mode = next_mode; });
    if (!saved) return std::unexpected(saved.error());
    *pending = std::move(next_return);
  }
  publish_virtual(app);
  app.decide("energy", on ? "Sofortladen eingeschaltet" : "Sofortladen ausgeschaltet",
             "Von " + std::string(from) + ". " +
                 (on ? "Nach dem Abstecken des Autos gilt wieder die vorige Betriebsart." : ""));
  return {};
}

// Routes a value by its id. Reserve and fast charging have their own functions, which save and
// log; mode and maximum current only prepare a change here, which is saved at the end. Unknown ids
// are refused.
std::expected<std::string, std::string> knx_input(App& app, std::string_view id, std::string_view sender,
                                                  double value) {
  const std::string from = "KNX (Gerät " + std::string(sender) + ")";
  if (id == kBatteryReserve) return set_reserve(app, from, value);
  if (id == kWallboxFast) {
    const bool on = value >= 0.5;
    if (auto done = set_fast(app, on, from); !done) return std::unexpected(done.error());
    return std::string("Sofortladen ") + (on ? "ein" : "aus");
  }
  std::function<void(Config&)> change;
  std::string action;
  if (id == kWallboxMode) {
    // Rounded first, so 1.2 selects pv and 2.6 is refused as 3. NaN differs from all three numbers
    // and is refused too.
    const double m = std::round(value);
    if (m != 0 && m != 1 && m != 2)
      return std::unexpected("Betriebsart " + qlm_core::plain_number(value) + " unbekannt (0, 1 oder 2)");
    const Mode mode = m == 0 ? Mode::off : m == 1 ? Mode::pv : Mode::fast;
    change = [mode](Config& c) { c.energy.params.mode = mode; };
    action = "Betriebsart Wallbox: " + std::string(mode_label(mode));
  } else if (id == kWallboxMaxCurrent) {
    const double a = std::round(value);
    // Zero means no limit; otherwise 6 to 32 A after rounding. 5.6 is accepted as 6, 5.4 is
    // refused as 5.
    if (!(a == 0 || (a >= 6 && a <= 32)))
      return std::unexpected("Ladestrom " + qlm_core::plain_number(a) + " A außerhalb 6–32 A");
    change = [a](Config& c) { c.energy.params.max_current_a = a; };
    action = a == 0 ? "Höchster Ladestrom: ohne Begrenzung" : "Höchster Ladestrom: " + whole_text(a) + " A";
  } else {
    return std::unexpected(std::string("Dieser Wert lässt sich nicht vom KNX aus setzen."));
  }
  {
    auto cfg = app.config.lock();
    if (auto saved = change_saved(*cfg, change); !saved) return std::unexpected(saved.error());
  }
  publish_virtual(app);
  app.decide("knx", action, "Vom KNX gesetzt (Gerät " + std::string(sender) + ").");
  return action;
}

// Does one check per call and never waits. The configuration is read and its lock released before
// `FAST_RETURN` is locked, so the two locks are never held in the opposite order to `set_fast`.
void fast_return_watch(App& app) {
  std::optional<std::string> wallbox;
  Mode mode{};
  {
    auto cfg = app.config.lock();
    wallbox = cfg->energy.wallbox;
    mode = cfg->energy.params.mode;
  }
  if (!wallbox) return;
  Mode back{};
  {
    auto pending = FAST_RETURN.lock();
    if (!*pending) return;
    // The mode was changed by another route in the meantime, so that choice stands and the return
    // is dropped.
    if (mode != Mode::fast) {
      pending->reset();
      return;
    }
    const auto state = app.registry.number(*wallbox + ".vehicle_state");
    auto& ret = **pending;
    // A missing reading counts like a connected car: the timer starts over, so only an unbroken
    // run of readings of at most 1 ends fast charging.
    if (!state || *state > 1) {
      ret.unplugged_since.reset();
      return;
    }
    const std::int64_t now = qlm_core::now_ms();
    if (!ret.unplugged_since) ret.unplugged_since = now;
    // The first such reading only starts the timer, and exactly `kUnpluggedMs` is not yet enough.
    if (now - *ret.unplugged_since <= kUnpluggedMs) return;
    back = ret.mode;
    // Cleared before the mode is set, so the return is carried out once.
    pending->reset();
  }
  {
    auto cfg = app.config.lock();
    cfg->energy.params.mode = back;
    // Nobody to tell: the mode is back in memory, the next save writes it.
    (void)save_config(*cfg);
  }
  publish_virtual(app);
  app.decide("energy", "Sofortladen beendet", "Das Auto wurde abgesteckt; es gilt wieder die vorige Betriebsart.");
}

}  // namespace qlm_box::energy
