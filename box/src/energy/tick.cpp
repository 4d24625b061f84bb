/*
 * Runs the wallbox step of the control loop. Each run copies the settings, hands back a wallbox
 * that is no longer the chosen one, gathers fresh readings, lets the controller decide and applies
 * the box's own rules on top. The decision is stored for the interface and logged when it counts
 * as new. Only with the device's permission is a limit written; a decision without a limit hands
 * the wallbox back. `controlling` in the shared runtime carries the knowledge of a held wallbox
 * from one run to the next, and no lock is held across a wait.
 */
#include "energy/tick.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/app.hpp"
#include "energy/commands.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_mod_energy/controller.hpp"

namespace qlm_box::energy {

using boost::asio::awaitable;
using qlm_mod_energy::Decision;
using qlm_mod_energy::Mode;

namespace {

// Turns a current per phase into power: 16 A are 3680 W on one phase and 11040 W on three.
constexpr double kVoltsPerPhase = 230;
constexpr double kBackupOn = 0.5;
constexpr std::int64_t kLogRepeatMs = 300'000;

constexpr std::string_view kNoWallbox = "Keine Wallbox mehr für das Energiemanagement gewählt.";
constexpr std::string_view kOtherWallbox = "Für das Energiemanagement wurde eine andere Wallbox gewählt.";
constexpr std::string_view kModeOff = "Regelung ausgeschaltet. Die Wallbox lädt wieder mit ihren eigenen Einstellungen.";
constexpr std::string_view kWithdrawn = "Steuerung in der Oberfläche entzogen.";

// Returns a copy, so the lock is free again before the caller waits for a release.
std::optional<std::string> controlling(App& app) { return app.energy.lock()->controlling; }

// The controller's input from the registry: only fresh numbers count.
qlm_mod_energy::Input gather(App& app, const EnergyConfig& cfg, std::int64_t now) {
  // A value the registry cannot give stays empty, so the controller can tell "unknown" from 0. The
  // wallbox must be set, as it is dereferenced without a test.
  qlm_mod_energy::Input in;
  in.now_ms = now;
  // The offset that holds at `now`, so it follows daylight saving time.
  in.tz_offset_s = static_cast<std::int32_t>(qlm_core::to_local(now).utc_offset_s);
  const auto& reg = app.registry;
  if (cfg.inverter) {
    const std::string inv = *cfg.inverter + ".";
    in.grid_w = reg.number(inv + "grid_power");
    if (!in.grid_w) in.grid_w = reg.number(inv + "grid_power_api");
    in.battery_w = reg.number(inv + "battery_power");
    in.soc_pct = reg.number(inv + "battery_soc");
    // Looks at the stored entry rather than at a fresh number: a battery whose reading has gone
    // stale still counts as present as long as its value is not null.
    const auto soc = reg.get(inv + "battery_soc");
    in.has_storage = soc && !soc->value.is_null();
  }
  const std::string wb = *cfg.wallbox + ".";
  in.wallbox_w = reg.number(wb + "charge_power");
  if (const auto v = reg.number(wb + "vehicle_state")) {
    // State 1 means no car and 2 to 4 a car; any other value leaves `vehicle` unknown. Fractions
    // are cut off, so 1.9 counts as 1.
    const double state = std::trunc(*v);
    if (state == 1) in.vehicle = false;
    if (state >= 2 && state <= 4) in.vehicle = true;
  }
  return in;
}

// A wallbox that is no longer in the device list counts as not allowed.
bool control_allowed(App& app, const std::string& wallbox) {
  auto cfg = app.config.lock();
  for (const auto& d : cfg->devices)
    if (d.id == wallbox) return d.allow_control;
  return false;
}

}  // namespace

void apply_rules(App& app, const EnergyConfig& cfg, Decision& d) {
  const auto& p = cfg.params;
  if (p.mode != Mode::off && cfg.inverter) {
    const auto backup = app.registry.number(*cfg.inverter + ".backup_mode");
    if (backup && *backup >= kBackupOn) {
      // Replaces the whole decision, including key and text, so the log shows the power cut as the
      // reason. Its limit of 0 then ends the function at the next test.
      d = Decision{0.0, 0, "backup",
                   "Stromausfall: Der Wechselrichter läuft im Notstrombetrieb. Die Wallbox pausiert, damit der "
                   "Speicher das Haus versorgt.",
                   std::nullopt};
    }
  }
  // No limit and a pause have nothing to cap.
  if (!d.limit_w || !(*d.limit_w > 0)) return;
  // Any phase count other than 1 is reckoned as three phases.
  const double factor = d.phases == 1 ? 1 : 3;
  if (p.mode == Mode::fast && p.fast_current_a > 0) *d.limit_w = std::fmin(*d.limit_w, p.fast_current_a * kVoltsPerPhase * factor);
  if (p.max_current_a > 0) {
    // With 16 A and three phases, 22000 W become 11040 W. The sentence is added only when this cap
    // really lowers the limit, after the fast-charging current has had its turn.
    const double cap = p.max_current_a * kVoltsPerPhase * factor;
    if (*d.limit_w > cap) {
      *d.limit_w = cap;
      d.text += " Begrenzt auf " + std::to_string(static_cast<long long>(std::round(p.max_current_a))) + " A (" +
                qlm_mod_energy::kw(cap) + ").";
    }
  }
}

// The runtime is changed only when the answer is true. So after pv_wait or pv_hold, a return to
// the key logged before is not logged again. A change held back by the 300 s is tested anew on
// each run and gets logged later if it still stands.
bool log_decision(EnergyRuntime& rt, const Decision& d, std::int64_t mono) {
  const auto phases = static_cast<std::uint8_t>(d.phases);
  if (rt.logged_key == d.key && rt.logged_phases == phases) return false;
  if (d.key == "pv_wait" || d.key == "pv_hold") return false;
  const auto last = rt.log_times.find(d.key);
  if (last != rt.log_times.end() && mono - last->second < kLogRepeatMs && d.key != "no_data" && d.key != "off")
    return false;
  rt.logged_key = d.key;
  rt.logged_phases = phases;
  rt.log_times[d.key] = mono;
  return true;
}

namespace {

// No limit and a limit of 0 are different things: the first leaves the wallbox to its own
// settings, the second pauses it.
std::string action(const Decision& d) {
  if (!d.limit_w) return "Wallbox: keine Vorgabe";
  if (!(*d.limit_w > 0)) return "Wallbox pausiert";
  const char* phases = d.phases == 1 ? " einphasig" : d.phases == 3 ? " dreiphasig" : "";
  return "Wallbox " + qlm_mod_energy::kw(*d.limit_w) + phases;
}

// The month peak from the history, once per process run while an inverter is set.
void seed(App& app, EnergyRuntime& rt, const EnergyConfig& cfg, const qlm_mod_energy::Input& in) {
  if (rt.seeded || !cfg.inverter) return;
  // Set before the lookup, so a failed one is not repeated on every tick.
  rt.seeded = true;
  const auto peak = app.store.max_quarter(*cfg.inverter + ".grid_power", month_start_ms());
  if (!peak || !*peak) return;
  rt.controller.month_id = qlm_mod_energy::month_key(in.now_ms, in.tz_offset_s);
  // fmax ignores NaN, so a peak not yet known gives way to the stored one, and a higher peak
  // already measured is kept.
  rt.controller.month_peak_w = std::fmax(std::fmax(rt.controller.month_peak_w, **peak), 0.0);
}

}  // namespace

std::int64_t month_start_ms() {
  const auto local = qlm_core::to_local(qlm_core::now_ms());
  // A midnight that the clock skips gives the first instant of that day.
  return qlm_core::from_local(local.year, local.month, 1);
}

double month_peak_w(App& app) { return app.energy.lock()->controller.month_peak_w; }

std::optional<double> peak_allowed_w(App& app) {
  const double limit = app.config.lock()->energy.params.peak_limit_w;
  const double peak = month_peak_w(app);
  // With a limit of 4000 W and a month peak of 5200 W, 5200 W are allowed, as that peak has
  // already occurred. An unknown peak leaves the limit alone.
  const double allowed = std::isnan(peak) ? limit : std::fmax(limit, peak);
  if (!(allowed > 0)) return std::nullopt;
  return allowed;
}

awaitable<void> tick(App& app) {
  // A copy, so the whole run works with one set of settings and the lock is not held during the
  // waits.
  const EnergyConfig cfg = app.config.lock()->energy;
  if (!cfg.wallbox) {
    if (const auto held = controlling(app)) co_await release(app, *held, std::string(kNoWallbox));
    co_return;
  }
  const std::string wallbox = *cfg.wallbox;
  if (const auto held = controlling(app); held && *held != wallbox)
    co_await release(app, *held, std::string(kOtherWallbox));

  const auto in = gather(app, cfg, qlm_core::now_ms());
  // Read from the running configuration, not from `cfg`, so a permission withdrawn during the
  // release above already counts. It also has to come before the energy lock, since the
  // configuration is locked first.
  const bool allowed = control_allowed(app, wallbox);
  Decision d;
  bool log = false;
  bool preview = false;
  {
    auto rt = app.energy.lock();
    seed(app, *rt, cfg, in);
    // The controller also steps without permission; this keeps its memory going and gives the
    // preview its decisions.
    d = rt->controller.step(cfg.params, in);
    apply_rules(app, cfg, d);
    preview = !allowed && cfg.params.mode != Mode::off;
    rt->preview = preview;
    log = log_decision(*rt, d, qlm_core::mono_ms());
    rt->decision = d;
  }
  if (log) app.decide(preview ? "energy (Vorschau)" : "energy", action(d), d.text);

  if (!allowed) {
    // The permission was withdrawn while the box held the wallbox: give it back.
    if (controlling(app) == wallbox) co_await release(app, wallbox, std::string(kWithdrawn));
    co_return;
  }
  if (!d.limit_w) {
    if (controlling(app)) co_await release(app, wallbox, std::string(kModeOff));
    co_return;
  }
  const auto written = co_await command(app, wallbox, "power_limit", *d.limit_w, false);
  std::optional<std::string> failure;
  {
    auto rt = app.energy.lock();
    if (written) {
      // Set only after a successful write, so a wallbox that never took a limit is not handed back
      // later.
      rt->controlling = wallbox;
      rt->write_error.reset();
    } else if (rt->write_error != written.error()) {
      rt->write_error = written.error();
      failure = written.error();
    }
  }
  if (failure) app.decide("energy", "Vorgabe an die Wallbox nicht geschrieben", *failure);
}

}  // namespace qlm_box::energy
