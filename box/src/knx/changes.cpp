/*
 * Applies user changes to the KNX settings: the interface address, the mappings from datapoints to
 * group addresses, and the permission to send. Each change checks its input, edits the shared
 * config under its lock and saves it before that lock is released, with a German message as the
 * error. Runtime state follows only after a successful save: the link is restarted or remembered
 * sent values are dropped. Where both locks are held, config is taken before knx; keep that order
 * to avoid a deadlock.
 */
#include "knx/changes.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/app.hpp"
#include "core/config.hpp"
#include "knx/link_start.hpp"
#include "knx/lookup.hpp"
#include "qlm_core/ipv4.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/knxip.hpp"

namespace qlm_box::knx {

namespace {

using Outcome = std::expected<void, std::string>;

// The only datapoints whose mapping may have `input` set, that is, be set from KNX.
constexpr std::array<std::string_view, 4> kSettingDatapoints = {
    "quillmere.battery_reserve", "quillmere.wallbox_max_current", "quillmere.wallbox_mode", "quillmere.wallbox_fast"};

// Callers hold the config lock across this call, so what is written cannot change midway.
Outcome saved(const Config& c) {
  if (auto r = save_config(c); !r) return std::unexpected("Konfiguration nicht gespeichert: " + r.error());
  return {};
}

// Scales base units to the kilo units of the KNX type: for W on 9.024, 2500 * 0.001 gives 2.5.
// Other pairs keep 1.0.
double default_factor(std::string_view unit, qlm_knx::dpt::Dpt dpt) {
  if (unit == "W" && dpt.main == 9 && dpt.sub == 24) return 0.001;
  if (unit == "Wh" && dpt.main == 13 && (dpt.sub == 13 || dpt.sub == 15)) return 0.001;
  return 1.0;
}

}  // namespace

bool is_setting_datapoint(std::string_view id) {
  return std::find(kSettingDatapoints.begin(), kSettingDatapoints.end(), id) != kSettingDatapoints.end();
}

std::expected<void, std::string> set_interface(const std::shared_ptr<App>& app, std::string_view host,
                                               std::optional<std::uint16_t> port) {
  const std::string trimmed = qlm_core::trim_unicode_space(host);
  if (!qlm_core::Ipv4::parse(trimmed)) return std::unexpected(std::string("Bitte eine gültige IPv4-Adresse angeben."));
  {
    auto cfg = app->config.lock();
    // Replaces the whole KNX section; without a port, 3671, the standard KNXnet/IP port, applies.
    cfg->knx = KnxConfig{trimmed, port.value_or(3671)};
    if (auto r = saved(*cfg); !r) return r;
  }
  // Runs after the block has released the config lock.
  restart_link(app);
  return {};
}

std::expected<std::string, std::string> add_mapping(App& app, const NewMapping& request) {
  const auto ga = canonical_ga(request.ga);
  if (!ga) return std::unexpected(std::string("Bitte eine Gruppenadresse im Format 1/2/3 angeben."));
  // Dereferenced unchecked: this relies on canonical_ga yielding only text that parse_ga accepts.
  const std::uint16_t address = *qlm_knx::knxip::parse_ga(*ga);

  std::optional<std::string> type = request.dpt;
  // An explicit type wins; otherwise the known group addresses supply one. The knx lock ends here,
  // before config is locked.
  if (!type) {
    auto rt = app.knx.lock();
    if (const GaEntry* e = find_entry(rt->gas, address)) type = e->dpt;
  }
  if (!type)
    return std::unexpected(
        std::string("Für diese Gruppenadresse ist kein Datenpunkttyp bekannt. Bitte angeben, z. B. 9.024."));
  const auto dpt = qlm_knx::dpt::Dpt::parse(*type);
  if (!dpt) return std::unexpected(std::string("Datenpunkttyp nicht lesbar"));
  if (!usable_dpt(*type)) return std::unexpected("Datenpunkttyp " + dpt->label() + " wird noch nicht unterstützt.");
  if (!app.registry.get(request.datapoint)) return std::unexpected(std::string("Diesen Datenpunkt gibt es nicht."));
  const auto point = app.registry.get(request.datapoint);
  const std::string unit = point ? point->unit : "";

  auto cfg = app.config.lock();
  // One mapping per group address; the lock stays held until the push, so two concurrent adds
  // cannot both pass or draw the same id.
  if (find_mapping(cfg->mappings, address))
    return std::unexpected(std::string("Diese Gruppenadresse wird bereits von der Box beschrieben."));
  Mapping m;
  m.id = qlm_core::next_id('m', cfg->mappings);
  m.datapoint = request.datapoint;
  m.ga = *ga;
  m.dpt = dpt->stored();
  m.factor = request.factor.value_or(default_factor(unit, *dpt));
  m.min_change = request.min_change.value_or(0.0);
  m.cyclic_s = request.cyclic_s.value_or(300);
  // A disallowed input request is dropped silently here, whereas set_mapping_input rejects it.
  m.input = request.input && is_setting_datapoint(request.datapoint);
  // Copied first, because the move below empties `m`.
  std::string id = m.id;
  cfg->mappings.push_back(std::move(m));
  if (auto r = saved(*cfg); !r) return std::unexpected(r.error());
  return id;
}

std::expected<void, std::string> remove_mapping(App& app, std::string_view id) {
  auto cfg = app.config.lock();
  const auto removed = std::erase_if(cfg->mappings, [id](const Mapping& m) { return m.id == id; });
  if (removed == 0) return std::unexpected(std::string("Zuordnung nicht gefunden"));
  if (auto r = saved(*cfg); !r) return r;
  app.knx.lock()->last_sent.erase(std::string(id));
  return {};
}

std::expected<void, std::string> set_mapping_input(App& app, std::string_view id, bool input) {
  auto cfg = app.config.lock();
  const auto it = std::find_if(cfg->mappings.begin(), cfg->mappings.end(), [id](const Mapping& m) { return m.id == id; });
  if (it == cfg->mappings.end()) return std::unexpected(std::string("Zuordnung nicht gefunden"));
  // Only switching on is restricted; switching off works for any mapping.
  if (input && !is_setting_datapoint(it->datapoint))
    return std::unexpected(std::string("Dieser Wert lässt sich nicht vom KNX aus setzen."));
  it->input = input;
  return saved(*cfg);
}

std::expected<void, std::string> set_allow_send(App& app, bool allow) {
  {
    auto cfg = app.config.lock();
    cfg->allow_send = allow;
    if (auto r = saved(*cfg); !r) return r;
  }
  app.decide("knx", allow ? "Senden auf den KNX-Bus freigegeben" : "Senden auf den KNX-Bus gesperrt",
             "Einstellung in der Oberfläche geändert");
  // Once sending is allowed again, no value from before the block counts as last sent.
  if (!allow) app.knx.lock()->last_sent.clear();
  return {};
}

}  // namespace qlm_box::knx
