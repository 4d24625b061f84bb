/*
 * Checks and replaces the whole energy section, and looks up configured devices together with
 * their templates. A new section first passes the checks on its own values, then, under the
 * configuration lock, the checks of its inverter and wallbox against the device list. It is saved
 * and put in force under that same lock. The plan's rebuild flag and the log entry follow once the
 * lock is released. Each check gives a German message on failure and nothing when the value is
 * fine, so the callers return the first message they get.
 */
#include "energy/settings.hpp"

#include <algorithm>
#include <cmath>

#include "core/app.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_mod_energy/params.hpp"

namespace qlm_box::energy {

namespace {

using Check = std::optional<std::string>;

// The battery keeps charging with `battery_rest_w` while the car charges; more than the
// battery's power less the car's smallest charging power cannot be kept back.
Check check_battery_share(const EnergyConfig& s) {
  // With a battery of 5000 W and a smallest charging power of 1400 W, at most 3600 W may be kept
  // back. The floor of 0 keeps the range valid when the battery is weaker than the car's minimum;
  // then only 0 passes.
  const double hi = std::max(s.plan.battery_max_w - s.params.min_1ph_w, 0.0);
  auto msg = qlm_mod_energy::check_range("Speicher lädt beim Autoladen weiter mit", " kW", s.params.battery_rest_w, 0,
                                         hi, 1000);
  if (!msg) return std::nullopt;
  return *msg +
         " Grenze: Lade-/Entladeleistung des Speichers minus kleinste Ladeleistung des Autos (Einphasig von).";
}

Check check_extra_pv(App& app, const ExtraPv& x) {
  // Counts decoded characters, not bytes, so an umlaut uses up one of the 40.
  if (qlm_core::utf8_decode(x.name).size() > 40) return "Name der zusätzlichen PV-Anlage: höchstens 40 Zeichen.";
  if (x.source == "knx") {
    if (!qlm_knx::knxip::parse_ga(x.ga)) return "Zusätzliche PV-Anlage: Gruppenadresse im Format 1/2/3 angeben.";
    // These two types fix the unit of the telegram: 9.024 carries kW and is multiplied by 1000 on
    // receipt, 14.056 is taken as W.
    if (x.dpt != "9.024" && x.dpt != "14.056")
      return "Zusätzliche PV-Anlage: Datenpunkttyp 14.056 (W) oder 9.024 (kW).";
    return std::nullopt;
  }
  // Any source other than "knx" is taken as the id of a datapoint, which must be in the registry
  // at the moment of saving.
  if (!app.registry.get(x.source)) return "Zusätzliche PV-Anlage: diesen Datenpunkt gibt es nicht.";
  return std::nullopt;
}

// Everything that needs neither the configuration nor its lock, in the order of the checks.
Check check_values(App& app, const EnergyConfig& s) {
  if (auto m = s.params.validate()) return m;
  if (auto m = s.plan.validate()) return m;
  if (auto m = check_battery_share(s)) return m;
  if (s.soc_min_pct && !(std::isfinite(*s.soc_min_pct) && *s.soc_min_pct >= 0 && *s.soc_min_pct <= 50))
    return "Mindeststand muss zwischen 0 und 50 % liegen.";
  if (s.soc_view != "real" && s.soc_view != "usable") return "Anzeige des Ladestands: usable oder real.";
  if (s.extra_pv) return check_extra_pv(app, *s.extra_pv);
  return std::nullopt;
}

// The device named for a role must exist, have a loaded template, and be of that category.
Check check_role(App& app, const Config& cfg, const std::optional<std::string>& id, std::string_view category) {
  // A role left empty is valid: the box then works without that device.
  if (!id) return std::nullopt;
  const auto dev = std::find_if(cfg.devices.begin(), cfg.devices.end(), [&](const auto& d) { return d.id == *id; });
  if (dev == cfg.devices.end()) return "Gerät " + *id + " nicht gefunden";
  const auto* t = qlm_devices::find_template(app.templates, dev->template_id);
  if (!t) return std::string("Vorlage fehlt");
  if (t->category == category) return std::nullopt;
  if (category == "inverter") return t->name + " ist kein Wechselrichter";
  return t->name + " ist keine Wallbox";
}

}  // namespace

std::string_view mode_word(qlm_mod_energy::Mode mode) {
  switch (mode) {
    case qlm_mod_energy::Mode::off: return "aus";
    case qlm_mod_energy::Mode::pv: return "PV-Überschuss (Speicher vor Auto)";
    case qlm_mod_energy::Mode::fast: return "Sofortladen";
  }
  return "";
}

// Copies the device under the lock, so the caller can go on using it, also across a suspension,
// while the settings change. An unknown id and a missing template both give none.
std::optional<Found> find(App& app, std::string_view id) {
  std::optional<qlm_devices::DeviceConfig> device;
  {
    auto cfg = app.config.lock();
    for (const auto& d : cfg->devices) {
      if (d.id == id) {
        device = d;
        break;
      }
    }
  }
  if (!device) return std::nullopt;
  const auto* t = qlm_devices::find_template(app.templates, device->template_id);
  if (!t) return std::nullopt;
  return Found{std::move(*device), t};
}

std::expected<void, std::string> set_config(App& app, EnergyConfig section) {
  if (auto m = check_values(app, section)) return std::unexpected(std::move(*m));
  qlm_mod_energy::Mode before{};
  // Read now, because `section` is moved into the new configuration below.
  const auto after = section.params.mode;
  {
    // Held from the role checks through the save, so the device list that was checked is the one
    // that is saved and no change made in between is overwritten.
    auto cfg = app.config.lock();
    if (auto m = check_role(app, *cfg, section.inverter, "inverter")) return std::unexpected(std::move(*m));
    if (auto m = check_role(app, *cfg, section.wallbox, "wallbox")) return std::unexpected(std::move(*m));
    before = cfg->energy.params.mode;
    // Saved first, put in force after: a failed save leaves the running box as it was.
    Config next = *cfg;
    next.energy = std::move(section);
    if (auto saved = save_config(next); !saved)
      return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
    *cfg = std::move(next);
  }
  app.plan.lock()->rebuild = true;
  // Saving the section with an unchanged mode leaves no entry in the decision log.
  if (after != before)
    app.decide("energy", "Lademodus: " + std::string(mode_word(after)), "In der Oberfläche eingestellt");
  return {};
}

}  // namespace qlm_box::energy
