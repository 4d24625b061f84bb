/*
 * Builds the energy state for the interface and changes a device's write permission. The state is
 * read with the configuration, the energy runtime and the command bookkeeping locked together, so
 * its parts belong to the same moment. A change of permission runs as a coroutine: a withdrawal
 * first stops new writes in memory, then hands the device back, and only then is the configuration
 * saved. No lock is held while it waits for a device, so it looks the device up again afterwards.
 */
#include "energy/state.hpp"

#include <cmath>
#include <optional>

#include "core/app.hpp"
#include "energy/commands.hpp"
#include "energy/settings.hpp"
#include "entsoe/client.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box::energy {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// Lists the devices whose loaded template has this category; one without a template is left out.
// "name" is the template's name, and "can_control" uses the same test by which set_allow_control()
// refuses a device without any control.
json devices_of(App& app, const Config& cfg, std::string_view category) {
  json out = json::array();
  for (const auto& d : cfg.devices) {
    const auto* t = qlm_devices::find_template(app.templates, d.template_id);
    if (!t || t->category != category) continue;
    out.push_back({{"id", d.id},
                   {"name", t->name},
                   {"host", d.host},
                   {"allow_control", d.allow_control},
                   {"can_control", !t->controls.empty() || t->storage.has_value()}});
  }
  return out;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

json state(App& app) {
  using qlm_core::json::to_value;
  json out = json::object();
  // Lock order: configuration, energy runtime, command bookkeeping. Code that needs more than one
  // of them must keep to it, or two threads can block each other.
  auto cfg = app.config.lock();
  auto rt = app.energy.lock();
  auto control = app.control.lock();
  const auto& section = cfg->energy;
  // The minimum state of charge reported by a device wins over the setting. The chosen inverter is
  // asked first, then the devices in their configured order until one gives a number.
  std::optional<double> read;
  if (section.inverter) read = app.registry.number(*section.inverter + ".battery_min_reserve");
  for (std::size_t i = 0; !read && i < cfg->devices.size(); ++i)
    read = app.registry.number(cfg->devices[i].id + ".battery_min_reserve");
  // With no reading and a setting of 10, "soc_min" is 10 and "soc_min_read" null; with a reading
  // of 5, both are 5. With neither reading nor setting, "soc_min" is 0.
  const double soc_min = read ? *read : section.soc_min_pct.value_or(0);
  out["soc_min"] = qlm_core::json::number(soc_min);
  out["soc_min_read"] = read ? qlm_core::json::number(*read) : json(nullptr);
  out["config"] = to_value(section);
  out["defaults"] = to_value(qlm_mod_energy::Params{});
  out["plan_defaults"] = to_value(qlm_mod_energy::plan::PlanParams{});
  out["entsoe"] = entsoe::state();
  out["inverters"] = devices_of(app, *cfg, "inverter");
  out["wallboxes"] = devices_of(app, *cfg, "wallbox");
  out["decision"] = rt->decision ? to_value(*rt->decision) : json(nullptr);
  out["preview"] = rt->preview;
  out["controlling"] = optional_text(rt->controlling);
  out["write_error"] = optional_text(rt->write_error);
  out["peak"] = to_value(rt->controller.peak);
  json commands = json::array();
  for (const auto& c : control->commands) commands.push_back(to_value(c));
  out["commands"] = std::move(commands);
  return out;
}

// `id` is taken by value, since the coroutine still needs it after its suspensions.
awaitable<std::expected<void, std::string>> set_allow_control(App& app, std::string id, bool allow) {
  const auto found = find(app, id);
  if (!found) co_return std::unexpected(std::string("Gerät nicht gefunden"));
  const auto& tmpl = *found->tmpl;
  if (tmpl.controls.empty() && !tmpl.storage) co_return std::unexpected("Für " + tmpl.name + " gibt es noch keine Steuerung.");
  const std::string host = found->device.host;

  // Remembers that the flag in memory was already taken back, as the comparison before the save
  // can no longer see that change.
  bool cleared = false;
  if (!allow && found->device.allow_control) {
    cleared = true;
    // Cleared in memory first: from here on no tick writes a new value to the device; the
    // forced hand-backs below still reach it.
    {
      auto cfg = app.config.lock();
      for (auto& d : cfg->devices)
        if (d.id == id) d.allow_control = false;
    }
    // The lock taken for the comparison ends with the condition, so it is not held during the
    // hand-back.
    if (app.energy.lock()->controlling == id) co_await release(app, id, "Steuerung in der Oberfläche entzogen.");
    co_await release_plan(app, id, "Speichersteuerung in der Oberfläche entzogen.");
  }
  {
    // The settings may have changed during the hand-backs, so the device is searched anew and may
    // be gone by now.
    auto cfg = app.config.lock();
    const auto dev = std::ranges::find(cfg->devices, id, &qlm_devices::DeviceConfig::id);
    if (dev == cfg->devices.end()) co_return std::unexpected(std::string("Gerät nicht gefunden"));
    Config next = *cfg;
    // `dev` points into the running configuration; the change has to go into the copy that is
    // saved.
    auto& target = *std::ranges::find(next.devices, id, &qlm_devices::DeviceConfig::id);
    // Granting what is already granted ends here, without a save or a log entry. After a
    // withdrawal memory already says false, so without `cleared` the function would return here
    // and the permission would be back after a restart.
    if (!cleared && dev->allow_control == allow) co_return std::expected<void, std::string>{};
    target.allow_control = allow;
    // A grant that is not saved is not in force: the box would write to the device until the
    // next start. A withdrawal stays in force in memory (cleared above), so the box writes no
    // more to a device its owner took away from it.
    if (auto saved = save_config(next); !saved) co_return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
    *cfg = std::move(next);
  }
  if (allow) {
    app.decide("energy", tmpl.name + " (" + host + "): Steuerung durch die Box freigegeben",
               "In der Oberfläche freigegeben. Ab jetzt schreibt die Box Vorgaben an dieses Gerät, solange ein "
               "Lademodus aktiv ist.");
  } else {
    app.decide("energy", tmpl.name + " (" + host + "): Steuerung entzogen", "In der Oberfläche gesperrt. Die Box liest nur noch.");
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace qlm_box::energy
