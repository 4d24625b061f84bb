/*
 * Keeps the company-car settings and sessions in memory behind STORE and writes them whole to
 * fleet.json after each change. The file is read when loaded first finds the slot empty. Callers
 * lock STORE, call loaded, change the result and save while still holding the lock. The rate
 * lookup lives here too: the user's own rate for a year, then the official one for the
 * installation country.
 */
#include "fleet/store.hpp"

#include <algorithm>
#include <cstdio>

#include "core/environment.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"
#include "vehicle/store.hpp"

namespace qlm_box::fleet {
namespace {

constexpr std::string_view kLog = "qlm_box::fleet";
constexpr std::size_t kMaxConfig = 16u << 20;

// The key of a rate: four bytes that read as an unsigned decimal (a "+" may stand first).
bool is_year_key(std::string_view k) {
  if (k.size() != 4) return false;
  const std::size_t from = k.front() == '+' ? 1 : 0;
  for (std::size_t i = from; i < 4; ++i)
    if (k[i] < '0' || k[i] > '9') return false;
  return true;
}

Store load() {
  const auto file = path();
  auto text = vehicle::read_existing(file);
  // No text means a fresh start with an empty store.
  if (!text) return {};
  auto store = qlm_core::json::read<Store>(*text);
  if (!store) {
    // Text that does not parse is handed to set_aside with the reason, before a later save writes
    // fleet.json anew.
    vehicle::set_aside(file, store.error().to_string());
    return {};
  }
  return std::move(*store);
}

}  // namespace

Guarded<std::optional<Store>> STORE;

// Call with STORE locked; the reference points into the slot and must not be used after the lock
// is released.
Store& loaded(std::optional<Store>& slot) {
  if (!slot) slot = load();
  return *slot;
}

std::filesystem::path path() { return data_dir() / "fleet.json"; }

std::string file_text(const Store& store) { return qlm_core::json::write_pretty(store); }

std::expected<void, std::string> save(const Store& store) {
  if (auto r = qlm_core::write_file_whole(path(), file_text(store)); !r) {
    const std::string text = "Dienstwagen-Daten nicht gespeichert: " + r.error();
    qlm_core::log::warn(kLog, text);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> set_config(const FleetConfig& config) {
  // All rates are checked before the lock is taken, so one bad entry leaves the stored settings
  // untouched.
  for (const auto& [year, ct] : config.rates) {
    if (!is_year_key(year)) return std::unexpected("Jahr „" + year + "“ ist ungültig.");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(ct >= 0 && ct <= 200)) return std::unexpected("Satz für " + year + " muss zwischen 0 und 200 ct/kWh liegen.");
  }
  auto slot = STORE.lock();
  Store& store = loaded(*slot);
  store.config = config;
  return save(store);
}

std::expected<void, std::string> set_session(const std::string& id, std::optional<bool> company,
                                             const std::optional<std::string>& note, const VehicleEdit& vehicle) {
  auto slot = STORE.lock();
  Store& store = loaded(*slot);
  const FleetConfig& cfg = store.config;
  Session* s = nullptr;
  for (auto& x : store.sessions)
    if (x.id == id) {
      s = &x;
      break;
    }
  if (!s) return std::unexpected(std::string("Ladung nicht gefunden"));
  if (vehicle) {
    const auto& car = *vehicle;
    // A new car sets the company flag again: true if the feature is on and the car is among the
    // company cars. Taking the car off makes the session private.
    s->company = cfg.company_enabled && car &&
                 std::find(cfg.company_vehicles.begin(), cfg.company_vehicles.end(), *car) != cfg.company_vehicles.end();
    s->vehicle = car;
  }
  // Comes after the car, so an explicit flag wins: a listed company car sent together with company
  // = false gives a private session.
  if (company) s->company = *company;
  if (note) {
    // Cuts at 200 decoded characters, not bytes, so no UTF-8 sequence is split.
    const auto chars = qlm_core::utf8_decode(*note);
    std::string cut;
    for (std::size_t i = 0; i < chars.size() && i < 200; ++i) qlm_core::utf8_append(cut, chars[i]);
    s->note = std::move(cut);
  }
  return save(store);
}

std::optional<Official> official_for(std::string_view year) {
  const std::string land = country();
  std::optional<Official> earlier;
  std::string_view earlier_year;
  for (const auto& row : OFFICIAL) {
    if (row.country != land) continue;
    if (row.year == year) return Official{row.ct, false};
    // Remembers the latest year before the one asked for, whatever the order of the rows. With
    // rows for 2023 and 2024, asking for 2026 gives the 2024 rate marked provisional. The years
    // compare as text, which works because they have equal length.
    if (row.year < year && (!earlier || row.year > earlier_year)) {
      earlier = Official{row.ct, true};
      earlier_year = row.year;
    }
  }
  return earlier;
}

std::optional<double> rate_for(const FleetConfig& config, std::int64_t ms) {
  char year[16];
  // The year is that of local time, so a session shortly after midnight on 1 January gets the new
  // year's rate.
  std::snprintf(year, sizeof year, "%04d", qlm_core::to_local(ms).year);
  if (const auto it = config.rates.find(std::string_view(year)); it != config.rates.end()) return it->second;
  if (const auto o = official_for(year)) return o->ct;
  return std::nullopt;
}

std::string country() {
  // Read from the file on each call, so a changed country counts at once; a missing or unreadable
  // file, or one without a text in "country", gives "AT".
  const auto text = qlm_core::read_file_whole(data_dir() / "config.json", kMaxConfig);
  if (!text) return "AT";
  const auto doc = qlm_core::json::parse(*text);
  if (doc && doc->is_object())
    if (const auto c = doc->find("country"); c != doc->end() && c->is_string()) return c->get<std::string>();
  return "AT";
}

std::string month_of(std::int64_t ms) {
  const auto t = qlm_core::to_local(ms);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02d", t.year, t.month);
  return out;
}

// Empties the slot, so the next loaded call reads the file again.
void reset_for_tests() { STORE.lock()->reset(); }

}  // namespace qlm_box::fleet
