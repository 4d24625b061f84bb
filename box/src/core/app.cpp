/*
 * Holds process-wide signals and the services shared through App: the decision log, the site's
 * name and the automatic choice of energy devices. decide records what the box did and why, in the
 * program log and in the store. auto_pick_energy_devices changes the configuration under its lock
 * and reports through decide after releasing it.
 */
#include "core/app.hpp"

#include "qlm_core/clock.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box {

std::atomic<std::int32_t> EXIT_CODE{-1};
Notify RESTART;
std::atomic<bool> SERVICE_REQUEST{false};
Guarded<std::optional<nlohmann::json>> LAST_FOUND;

namespace {
constexpr std::string_view kAppLog = "qlm_box";
}

App::App(std::vector<qlm_devices::Template> templates_, Config config_, qlm_store::Store store_, std::string box_id_)
    : templates(std::move(templates_)),
      config(std::move(config_)),
      store(std::move(store_)),
      box_id(std::move(box_id_)) {}

// The log line comes first, so the decision is visible even when storing it fails; that failure is
// only a warning, and the caller is not told.
void App::decide(std::string_view kind, std::string_view action, std::string_view reason) {
  std::string line;
  line.append("[").append(kind).append("] ").append(action).append(" – ").append(reason);
  qlm_core::log::info(kAppLog, line);
  auto stored = store.log_decision({qlm_core::now_ms(), std::string(kind), std::string(action), std::string(reason)});
  if (!stored) qlm_core::log::warn(kAppLog, "Warum-Protokoll nicht gespeichert: " + stored.error());
}

std::string site_name(App& app) {
  auto name = app.config.read()->name;
  // A name made up of spaces counts as none, and the box id stands in.
  if (name && !qlm_core::trim_unicode_space(*name).empty()) return *name;
  return app.box_id;
}

void auto_pick_energy_devices(App& app) {
  std::vector<std::string> notes;
  {
    auto cfg = app.config.lock();
    const auto candidates = [&](std::string_view category) {
      std::vector<std::string> ids;
      for (const auto& d : cfg->devices) {
        const auto* t = qlm_devices::find_template(app.templates, d.template_id);
        if (t && t->category == category) ids.push_back(d.id);
      }
      return ids;
    };
    const auto pick = [&](std::optional<std::string>& slot, std::string_view category, std::string_view label) {
      // A choice already made is kept, whatever devices have been added since.
      if (slot) return;
      auto ids = candidates(category);
      // With two wallboxes, say, the choice stays open rather than falling on the first; with none
      // there is nothing to choose.
      if (ids.size() != 1) return;
      slot = ids.front();
      notes.push_back(std::string(label) + " " + ids.front());
    };
    pick(cfg->energy.inverter, "inverter", "Wechselrichter");
    pick(cfg->energy.wallbox, "wallbox", "Wallbox");
    if (notes.empty()) return;
    // A failed save leaves the choice in effect in memory; the next save writes it too.
    if (auto saved = save_config(*cfg); !saved)
      qlm_core::log::warn(kAppLog, "Auswahl der Energiegeräte nicht gespeichert: " + saved.error());
  }
  std::string action = notes.front();
  // There are at most two notes, one for each pick, so front and back cover them: "Wechselrichter
  // wr1 und Wallbox wb1".
  if (notes.size() > 1) action += " und " + notes.back();
  app.decide("energy", action + " fürs Energiemanagement gewählt",
             "Automatisch, weil genau ein passendes Gerät eingerichtet und noch keines gewählt war. Gesteuert wird "
             "erst nach Freigabe.");
}

// These globals outlive a single App, so without the reset a test would see what the one before it
// left.
void reset_core_for_tests() {
  EXIT_CODE = -1;
  SERVICE_REQUEST = false;
  LAST_FOUND.set(std::nullopt);
  OWN_CONFIG.clear();
  CONFIG_PROBLEM.clear();
  EXTERNAL.clear();
  STARTUP_EXTERNAL = false;
}

}  // namespace qlm_box
