#include "core/config_watch.hpp"

#include <filesystem>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/environment.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChanged = "Einstellungen von außen geändert";

// The whole file, or the system's reason why not.
std::expected<std::string, std::string> read_text(const fs::path& p) {
  auto bytes = qlm_core::read_file_whole(p, kConfigMax);
  if (!bytes) return std::unexpected(bytes.error().reason);
  return std::move(*bytes);
}

std::string_view or_none(const std::optional<std::string>& id, std::string_view none) {
  return id ? std::string_view(*id) : none;
}

// The outside text the watcher kept for its pending record, so that the box's own next save
// (which replaces "config.json") loses nothing of it.
struct KeptOutside {
  std::int64_t record_ts = 0;
  std::string file;
  std::string text;
};
Guarded<std::optional<KeptOutside>> KEPT;

}  // namespace

std::vector<std::string> config_diff(const Config& before, const Config& now) {
  std::vector<std::string> out;
  const auto find = [](const Config& c, const std::string& id) -> const qlm_devices::DeviceConfig* {
    for (const auto& d : c.devices)
      if (d.id == id) return &d;
    return nullptr;
  };
  for (const auto& old : before.devices) {
    const auto* neu = find(now, old.id);
    if (!neu) {
      out.push_back("Gerät " + old.id + " (" + old.host + ") entfernt");
      continue;
    }
    if (neu->host != old.host) out.push_back("Gerät " + old.id + ": Adresse " + old.host + " → " + neu->host);
    if (neu->allow_control != old.allow_control)
      out.push_back("Gerät " + old.id + ": Steuerung " + (neu->allow_control ? "freigegeben" : "gesperrt"));
  }
  for (const auto& neu : now.devices)
    if (!find(before, neu.id)) out.push_back("Gerät " + neu.id + " (" + neu.host + ") hinzugefügt");

  const auto& e0 = before.energy;
  const auto& e1 = now.energy;
  if (e0.inverter != e1.inverter)
    out.push_back("Wechselrichter: " + std::string(or_none(e0.inverter, "keiner")) + " → " +
                  std::string(or_none(e1.inverter, "keiner")));
  if (e0.wallbox != e1.wallbox)
    out.push_back("Wallbox: " + std::string(or_none(e0.wallbox, "keine")) + " → " +
                  std::string(or_none(e1.wallbox, "keine")));
  if (e0.params.mode != e1.params.mode)
    out.push_back("Betriebsart Wallbox: " + std::string(qlm_mod_energy::display_name(e0.params.mode)) + " → " +
                  std::string(qlm_mod_energy::display_name(e1.params.mode)));
  if (e0.plan.enabled != e1.plan.enabled)
    out.push_back(std::string("Fahrplan ") + (e1.plan.enabled ? "eingeschaltet" : "ausgeschaltet"));
  if (before.allow_send != now.allow_send)
    out.push_back(std::string("Senden auf den KNX ") + (now.allow_send ? "freigegeben" : "gesperrt"));
  if (before.mappings.size() != now.mappings.size())
    out.push_back("KNX-Zuordnungen: " + std::to_string(before.mappings.size()) + " → " +
                  std::to_string(now.mappings.size()));

  if (out.empty() && config_value(before) != config_value(now)) out.push_back("Weitere Einstellungen geändert");
  return out;
}

void startup_external_check(App& app) {
  const fs::path dir = data_dir();
  const fs::path own_file = dir / "config.eigene.json";
  // A save that ended between the rename of "config.json" and that of its own copy: the file is
  // the box's own, and its copy is finished now.
  if (auto left = read_text(qlm_core::tmp_sibling(own_file))) {
    if (auto file = read_text(dir / "config.json"); file && *file == *left) {
      (void)qlm_core::commit_tmp_sibling(own_file);
      return;
    }
  }
  auto own_text = read_text(own_file);
  if (!own_text) return;
  auto own = read_config(*own_text);
  if (!own) return;
  const auto diff = config_diff(*own, app.config.copy());
  if (diff.empty()) return;

  (void)qlm_core::write_file_whole(dir / "config.vor-aenderung.json", *own_text);
  app.decide("system", kChanged,
             "Seit dem letzten Speichern durch KNX Quillmere wurde config.json geändert (anderes Programm oder von "
             "Hand): " +
                 qlm_core::join(diff, "; ") +
                 ". Die Box arbeitet mit der geänderten Datei; „Verwerfen“ stellt den eigenen Stand wieder her.");
  EXTERNAL.set({qlm_core::now_ms(), diff, "config.vor-aenderung.json"});
  STARTUP_EXTERNAL.store(true, std::memory_order_release);
}

namespace {
// What stands at "config.json" for the watch: its text when it reads as a regular file; none
// when something else stands there (a link, a FIFO, a folder, a file too long), with the reason.
struct WatchedConfig {
  std::optional<std::string> text;
  std::string unreadable;
  bool operator==(const WatchedConfig&) const = default;
};
}  // namespace

void watch_config(App& app) {
  const fs::path dir = data_dir();
  const auto look = [&]() -> std::optional<WatchedConfig> {
    auto bytes = qlm_core::read_file_whole(dir / "config.json", kConfigMax);
    if (bytes) return WatchedConfig{std::move(*bytes), {}};
    if (bytes.error().missing) return std::nullopt;  // the box's next save writes it again
    return WatchedConfig{std::nullopt, bytes.error().reason};
  };
  auto seen = look();
  if (!seen || (seen->text && OWN_CONFIG.equals(*seen->text))) return;

  const Config running = app.config.copy();
  std::vector<std::string> diff;
  if (!seen->text) {
    // Never read through a link, nor waited on: it counts as a change that made the file unreadable.
    diff.push_back("Die Datei ist nicht mehr lesbar (" + seen->unreadable + ")");
  } else if (auto file = read_config(*seen->text); !file) {
    diff.push_back("Die Datei ist nicht mehr lesbar (" + file.error() + ")");
  } else {
    diff = config_diff(running, *file);
    if (diff.empty()) {  // the same settings in another text
      OWN_CONFIG.set(std::move(*seen->text));
      return;
    }
  }

  // A save of the box in progress while the file was read (renamed, but not yet noted as the
  // box's own) shows as a file that has moved on since: the next check looks again.
  if (look() != seen) return;

  if (auto pending = EXTERNAL.get(); pending && pending->summary == diff) {
    // Already recorded. Should the file have been edited again to the same effect, its newest
    // text replaces the kept one.
    auto kept = KEPT.copy();
    if (seen->text && kept && kept->record_ts == pending->ts && kept->text != *seen->text &&
        qlm_core::write_file_whole(dir / kept->file, *seen->text)) {
      kept->text = std::move(*seen->text);
      KEPT.set(std::move(kept));
    }
    return;
  }

  const std::string ms = std::to_string(qlm_core::now_ms());
  const std::string own_copy = "config.json.eigene-" + ms;
  (void)qlm_core::write_file_whole(dir / own_copy, config_text(running));
  // The outside text is kept too: the box's own next save replaces "config.json".
  const std::string outside_copy = "config.json.aussen-" + ms;
  const bool kept = seen->text && qlm_core::write_file_whole(dir / outside_copy, *seen->text).has_value();

  std::string reason = "Die Datei config.json wurde nicht über KNX Quillmere geändert (anderes Programm oder von Hand): " +
                       qlm_core::join(diff, "; ") +
                       ". Die Box arbeitet weiter mit ihren bisherigen Einstellungen, bis jemand die Änderung "
                       "übernimmt oder verwirft.";
  if (kept) reason += " Die geänderte Datei ist aufgehoben als " + outside_copy + ".";
  app.decide("system", kChanged, reason);

  const std::int64_t ts = qlm_core::now_ms();
  EXTERNAL.set({ts, diff, own_copy});
  KEPT.set(kept ? std::optional<KeptOutside>(KeptOutside{ts, outside_copy, std::move(*seen->text)}) : std::nullopt);
}

boost::asio::awaitable<void> config_watcher(std::shared_ptr<App> app, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    watch_config(*app);
  }
}

nlohmann::json external_change_json() {
  auto change = EXTERNAL.get();
  return change ? qlm_core::json::to_value(*change) : nlohmann::json(nullptr);
}

std::expected<std::string, std::string> settle_external(App& app, bool accept) {
  if (!EXTERNAL.get()) return std::unexpected("Es gibt keine Änderung von außen.");
  const fs::path dir = data_dir();
  const bool at_start = STARTUP_EXTERNAL.exchange(false, std::memory_order_acq_rel);
  // Failing before the running settings were touched leaves the change as it was found.
  const auto unchanged = [&](std::string error) -> std::expected<std::string, std::string> {
    if (at_start) STARTUP_EXTERNAL.store(true, std::memory_order_release);
    return std::unexpected(std::move(error));
  };

  std::string action, reason;
  if (at_start && accept) {
    if (auto saved = save_config(*app.config.lock()); !saved) return unchanged(saved.error());
    action = "Änderung von außen übernommen";
    reason = "Die geänderten Einstellungen gelten weiter.";
  } else if (at_start) {
    auto text = read_text(dir / "config.vor-aenderung.json");
    auto own = text ? read_config(*text) : std::unexpected(text.error());
    if (!own) return unchanged(own.error());
    {
      // From here on the box runs on its own settings again; should the save fail, the change
      // is pending as one made while running.
      auto cfg = app.config.lock();
      *cfg = std::move(*own);
      if (auto saved = save_config(*cfg); !saved) return std::unexpected(saved.error());
    }
    action = "Änderung von außen verworfen";
    reason =
        "Der letzte eigene Stand der Box wurde wiederhergestellt. Die KNX-Verbindung übernimmt eine geänderte "
        "Schnittstelle erst nach einem Neustart.";
  } else if (accept) {
    auto text = read_text(dir / "config.json");
    if (!text) return std::unexpected(text.error());
    auto file = read_config(*text);
    if (!file) return std::unexpected("Die geänderte Datei ist nicht lesbar: " + file.error());
    {
      auto cfg = app.config.lock();
      *cfg = std::move(*file);
      OWN_CONFIG.set(*text);
    }
    SETTINGS_CHANGED.notify();
    // The adopted text is the box's own from now on, also for the check at the next start.
    (void)qlm_core::write_file_whole(dir / "config.eigene.json", *text);
    auto_pick_energy_devices(app);
    action = "Änderung von außen übernommen";
    reason =
        "Die Box arbeitet jetzt mit den geänderten Einstellungen. Die KNX-Verbindung übernimmt eine geänderte "
        "Schnittstelle erst nach einem Neustart.";
  } else {
    if (auto saved = save_config(*app.config.lock()); !saved) return std::unexpected(saved.error());
    action = "Änderung von außen verworfen";
    reason = "Die bisherigen Einstellungen der Box wurden wiederhergestellt.";
  }
  app.decide("system", action, reason);
  EXTERNAL.clear();
  return accept ? "übernommen" : "verworfen";
}

}  // namespace qlm_box
