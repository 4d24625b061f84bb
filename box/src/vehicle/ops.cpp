/*
 * Answers the car routes in JSON and keeps two stores in step: cars with their poll state, reached
 * through the callback given to with(), and passwords, held as a map from secrets(). Both are
 * keyed by the car's id. Changes to passwords happen under lock_secrets(), since the whole map is
 * read, altered and written back. Operations that can fail return a German text for the page in
 * place of their JSON. They steer the poll loop through the state fields next_at, error and fails.
 */
#include "vehicle/ops.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/app.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/text.hpp"
#include "vehicle/portal.hpp"
#include "vehicle/secrets.hpp"
#include "vehicle/store.hpp"

namespace qlm_box::vehicle {

namespace detail {
std::function<std::string()> id_digits = [] { return random_hex(3); };
}  // namespace detail

namespace {

constexpr std::int64_t kStaleMs = 21'600'000;  // 6 h
constexpr const char* kNotFound = "Fahrzeug nicht gefunden.";

// JSON has no infinity or NaN, so such a value goes out as null.
nlohmann::json num(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>)
    return num(*v);
  else
    return *v;
}

nlohmann::json ok() { return {{"ok", true}}; }

// "hh:mm" as a time of day: one or two digits each, 0-23 and 0-59, nothing else.
bool is_time_of_day(std::string_view s) {
  // A second colon ends up in the minutes part and fails the digit test there. "7:5" passes,
  // "24:00" does not.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  // The two-character limit keeps v at 99 or below, so the sum cannot overflow.
  const auto part = [](std::string_view p, int max) {
    if (p.empty() || p.size() > 2) return false;
    int v = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v <= max;
  };
  return part(s.substr(0, colon), 23) && part(s.substr(colon + 1), 59);
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Tests length and character set only; no check digit is computed.
bool is_vin(std::string_view v) {
  return v.size() == 17 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// The first check that fails, in the order the page's messages expect.
std::optional<std::string> check(const VehicleIn& in, const std::string& name, const std::string& vin) {
  // The limit counts decoded characters, not bytes: 40 umlauts take 80 bytes and still pass.
  const auto chars = qlm_core::utf8_decode(name).size();
  if (chars == 0 || chars > 40) return "Bitte einen Namen angeben (höchstens 40 Zeichen).";
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The capacity test below works the same way.
  if (in.target_soc && !(*in.target_soc >= 10 && *in.target_soc <= 100))
    return "Ziel-Ladestand muss zwischen 10 und 100 % liegen.";
  if (!(in.capacity_kwh >= 0 && in.capacity_kwh <= 250)) return "Akkukapazität bitte in kWh angeben (0 bis 250).";
  // The time is checked only together with a target; without one the text is stored as it came,
  // trimmed.
  if (in.target_soc && !is_time_of_day(qlm_core::trim_unicode_space(in.ready_by)))
    return "Uhrzeit bitte als HH:MM angeben, z. B. 07:00.";
  // A manual car may leave brand, VIN and account empty, as only portal cars need them.
  if (in.source == Source::vw_data_act) {
    if (!in.brand) return "Bitte die Marke wählen.";
    if (!is_vin(vin)) return "Die Fahrgestellnummer hat 17 Zeichen (Buchstaben und Ziffern).";
    if (in.account.find('@') == std::string::npos) return "Bitte die E-Mail-Adresse des Herstellerkontos angeben.";
  }
  return std::nullopt;
}

// "auto-" and six hex digits that name no stored car, poll state or password.
std::string new_id() {
  const auto passwords = secrets();
  const auto taken = with([](FileData& d) {
    std::set<std::string> ids;
    for (const auto& c : d.vehicles) ids.insert(c.id);
    // An id counts as taken even when just its state or password is left; a new car would
    // otherwise inherit them.
    for (const auto& [id, st] : d.state) ids.insert(id);
    return ids;
  });
  // Draws until an id is free. There are 16^6 = 16,777,216 of them; a scripted id_digits must come
  // to a free one, or the loop does not end.
  for (;;) {
    std::string id = "auto-" + detail::id_digits();
    if (!taken.contains(id) && !passwords.contains(id)) return id;
  }
}

// The name shown to people; list() gives the enum's own word separately as brand_id.
std::optional<std::string> brand_name(const std::optional<Brand>& b) {
  if (!b) return std::nullopt;
  return *b == Brand::cupra ? "CUPRA" : "Audi";
}

bool has_car(const FileData& d, const std::string& id) {
  return std::any_of(d.vehicles.begin(), d.vehicles.end(), [&](const VehicleConfig& c) { return c.id == id; });
}

}  // namespace

nlohmann::json list(bool full) {
  const auto passwords = secrets();
  return with([&](FileData& d) {
    const std::int64_t now = qlm_core::now_ms();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& car : d.vehicles) {
      const auto it = d.state.find(car.id);
      // A car without poll state is listed with an empty one. Using find instead of [] keeps a
      // mere listing from adding entries.
      const VehicleState st = it == d.state.end() ? VehicleState{} : it->second;
      nlohmann::json e = nlohmann::json::object();
      e["id"] = car.id;
      e["name"] = car.name;
      e["source"] = qlm_core::json::word(car.source);
      e["brand"] = opt(brand_name(car.brand));
      e["target_soc"] = opt(car.target_soc);
      e["ready_by"] = car.ready_by;
      e["capacity_kwh"] = num(car.capacity_kwh);
      e["reading"] = st.last ? qlm_core::json::to_value(*st.last) : nlohmann::json(nullptr);
      std::optional<std::int64_t> age;
      // Age runs from the measurement, not from the last check, so a successful poll that brings
      // old data still shows as stale.
      if (st.last && st.last->measured_at) age = now - *st.last->measured_at;
      e["age_ms"] = opt(age);
      // Without a measuring time the car counts as stale; at exactly 6 h it does not yet.
      e["stale"] = !age || *age > kStaleMs;
      e["charging"] = st.last ? opt(is_charging(st.last->charging)) : nlohmann::json(nullptr);
      e["needed_kwh"] = nullptr;
      // Target 80, charge 55 and 77 kWh give 25 / 100 * 77 = 19.25, rounded to 19.3. A charge
      // above the target gives 0; a capacity of 0 leaves null.
      if (st.last && st.last->soc && car.target_soc && car.capacity_kwh > 0)
        e["needed_kwh"] =
            num(qlm_core::round_half_away(std::max(*car.target_soc - *st.last->soc, 0.0) / 100 * car.capacity_kwh, 1));
      e["error"] = opt(st.error);
      e["checked_at"] = opt(st.checked_at);
      if (full) {
        e["vin"] = car.vin;
        e["account"] = car.account;
        e["brand_id"] = car.brand ? nlohmann::json(qlm_core::json::word(*car.brand)) : nlohmann::json(nullptr);
        const auto pw = passwords.find(car.id);
        e["has_password"] = pw != passwords.end() && !pw->second.empty();
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

std::expected<nlohmann::json, std::string> upsert(App& app, const VehicleIn& in) {
  const std::string name = qlm_core::trim_unicode_space(in.name);
  const std::string vin = upper_ascii(qlm_core::trim_unicode_space(in.vin));
  if (auto problem = check(in, name, vin)) return std::unexpected(*problem);
  // An id that no stored car has is no error: the car is created under it.
  const std::string id = in.id && !in.id->empty() ? *in.id : new_id();

  if (in.password && !in.password->empty()) {
    // Held from reading to saving, so that a parallel change to another car's password is not
    // overwritten.
    const auto lock = lock_secrets();
    auto passwords = secrets();
    passwords[id] = *in.password;
    if (auto saved = save_secrets(passwords); !saved) return std::unexpected("Kennwort nicht gespeichert: " + saved.error());
  }

  // Built afresh, not merged with the stored car: a field the page leaves out takes its default
  // from VehicleIn.
  VehicleConfig car;
  car.id = id;
  car.name = name;
  car.source = in.source;
  car.brand = in.brand;
  car.vin = vin;
  car.account = qlm_core::trim_unicode_space(in.account);
  car.capacity_kwh = in.capacity_kwh;
  car.target_soc = in.target_soc;
  car.ready_by = qlm_core::trim_unicode_space(in.ready_by);

  const bool existed = with([&](FileData& d) {
    const bool had = has_car(d, id);
    // An edited car is taken out and appended, so it moves to the end of the list. `had` must be
    // read before this.
    std::erase_if(d.vehicles, [&](const VehicleConfig& c) { return c.id == id; });
    d.vehicles.push_back(car);
    // The last reading stays. Clearing the rest makes the car due at once, as changed access data
    // may cure an earlier failure.
    VehicleState& st = d.state[id];
    st.next_at = 0;
    st.error.reset();
    st.fails = 0;
    save(d);
    return had;
  });
  app.decide("vehicle", "Fahrzeug " + name + (existed ? " geändert" : " angelegt"), "In der Oberfläche eingestellt");
  return nlohmann::json{{"id", id}};
}

std::expected<nlohmann::json, std::string> remove(App& app, const std::string& id) {
  const auto removed = with([&](FileData& d) -> std::optional<std::string> {
    std::optional<std::string> name;
    for (const auto& c : d.vehicles)
      if (c.id == id) {
        // Copied before the erase, as the log entry needs the name afterwards.
        name = c.name;
        break;
      }
    std::erase_if(d.vehicles, [&](const VehicleConfig& c) { return c.id == id; });
    d.state.erase(id);
    save(d);
    return name;
  });
  if (!removed) return std::unexpected(std::string(kNotFound));
  {
    const auto lock = lock_secrets();
    auto passwords = secrets();
    if (passwords.erase(id) > 0) (void)save_secrets(passwords);
  }
  app.decide("vehicle", "Fahrzeug " + *removed + " entfernt", "In der Oberfläche entfernt, Zugangsdaten gelöscht.");
  return ok();
}

std::expected<nlohmann::json, std::string> set_manual(const std::string& id, double soc) {
  if (!(soc >= 0 && soc <= 100)) return std::unexpected(std::string("Ladestand zwischen 0 und 100 %."));
  return with([&](FileData& d) -> std::expected<nlohmann::json, std::string> {
    if (!has_car(d, id)) return std::unexpected(std::string(kNotFound));
    const std::int64_t now = qlm_core::now_ms();
    Reading r;
    r.soc = qlm_core::round_half_away(soc, 0);
    r.measured_at = now;
    r.fetched_at = now;
    // Replaces the whole reading, so range, plug and charging state from the portal go too.
    // next_at is untouched; a later poll replaces this reading unless its own measuring time is
    // older or missing.
    d.state[id].last = r;
    save(d);
    return ok();
  });
}

std::expected<nlohmann::json, std::string> refresh_now(const std::string& id) {
  return with([&](FileData& d) -> std::expected<nlohmann::json, std::string> {
    if (!has_car(d, id)) return std::unexpected(std::string(kNotFound));
    VehicleState& st = d.state[id];
    // due_now() compares next_at with the clock, so 0 is due. It passes over manual cars, for
    // which this call changes nothing visible.
    st.next_at = 0;
    st.fails = 0;
    return ok();
  });
}

}  // namespace qlm_box::vehicle
