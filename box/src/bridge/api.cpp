/*
 * Turns requests into checked changes to the bridge part of the configuration. The functions that
 * add, remove or permit follow one pattern: take the configuration lock, find or change the
 * record, and save while the lock is still held. Ids come from names through slug and unique_id,
 * and a register's current value lies in the registry under "<device>.<register>", which state
 * reads and the removals of devices and registers clear. Inbound mappings refer to both by id, so
 * those removals drop the matching mappings too. Only test_read talks to a device, and it does so
 * without the lock.
 */
#include "bridge/api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "bridge/inbound.hpp"
#include "qlm_core/ipv4.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/dpt.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_mod_bridge/poll.hpp"

namespace qlm_box::bridge {

namespace {

using qlm_mod_bridge::BridgeDevice;
using qlm_mod_bridge::Register;

// The box's own values lie under "quillmere.": a bridge device of that id would mix with them.
constexpr const char* kBoxPrefixId = "quillmere";

// Appends "_2", "_3" and so on until the id is free: with "pumpe" and "pumpe_2" taken, "pumpe"
// becomes "pumpe_3".
std::string unique_id(const std::string& base, const std::set<std::string>& taken) {
  if (!taken.contains(base)) return base;
  for (unsigned n = 2;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

std::expected<void, std::string> save(const Config& cfg) {
  if (auto saved = save_config(cfg); !saved) return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
  return {};
}

// Points into cfg.bridge, so the result holds only while the caller keeps the lock and adds or
// erases no device; null when the id is unknown.
BridgeDevice* find_device(Config& cfg, const std::string& id) {
  const auto it = std::ranges::find(cfg.bridge, id, &BridgeDevice::id);
  return it == cfg.bridge.end() ? nullptr : &*it;
}

}  // namespace

std::string slug(std::string_view name) {
  std::string out;
  // Decoding to code points lets an umlaut be compared as one character. "Wärmepumpe 2 (Keller)"
  // becomes "waermepumpe_2_keller".
  for (const char32_t c : qlm_core::utf8_decode(qlm_core::to_lower(qlm_core::trim_unicode_space(name)))) {
    if (c == U'ß') {
      out += "ss";
    } else if (c == U'ä') {
      out += "ae";
    } else if (c == U'ö') {
      out += "oe";
    } else if (c == U'ü') {
      out += "ue";
    } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && !out.ends_with('_')) {
      // Skipped at the start and after another "_", so " (" in the middle of a name gives one
      // underscore, not two.
      out += '_';
    }
  }
  if (out.ends_with('_')) out.pop_back();
  return out.empty() ? "geraet" : out;
}

std::expected<Register, std::string> RegisterSpec::into_register(std::string id) const {
  if (qlm_core::trim_unicode_space(name).empty()) return std::unexpected("Bitte einen Namen für das Register angeben.");
  const double f = factor.value_or(1);
  // Besides 0, NaN and the infinities are refused; a missing factor has already become 1.
  if (f == 0 || !std::isfinite(f)) return std::unexpected("Der Faktor darf nicht 0 sein.");
  const bool bits = kind == qlm_modbus::Kind::coil || kind == qlm_modbus::Kind::discrete;
  if (bits && type != qlm_mod_bridge::ValueType::bool_)
    return std::unexpected("Spulen und Eingänge sind immer Ein/Aus (Typ „bool“).");
  Register r;
  r.id = std::move(id);
  r.name = qlm_core::trim_unicode_space(name);
  r.address = address;
  r.kind = kind;
  r.type = type;
  r.word_order = word_order;
  r.factor = f;
  r.unit = qlm_core::trim_unicode_space(unit);
  // Asking for a writable input register or discrete input is no error: the flag is stored as
  // false, and add_inbound then refuses a mapping to that register.
  r.writable = (kind == qlm_modbus::Kind::holding || kind == qlm_modbus::Kind::coil) && writable;
  r.min = min;
  r.max = max;
  return r;
}

nlohmann::ordered_json state(App& app) {
  const Config cfg = app.config.copy();
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : cfg.bridge) {
    nlohmann::ordered_json regs = nlohmann::ordered_json::array();
    for (const auto& r : d.registers) {
      const auto dp = app.registry.get(d.id + "." + r.id);
      regs.push_back({{"register", qlm_core::json::to_ordered(r)},
                      {"datapoint", dp ? nlohmann::ordered_json(dp->to_json()) : nlohmann::ordered_json(nullptr)}});
    }
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"host", d.host},
                       {"port", d.port},
                       {"unit", d.unit},
                       {"allow_write", d.allow_write},
                       {"registers", std::move(regs)}});
  }
  nlohmann::ordered_json inbound = nlohmann::ordered_json::array();
  for (const auto& m : cfg.inbound) inbound.push_back(qlm_core::json::to_ordered(m));
  nlohmann::ordered_json log = nlohmann::ordered_json::array();
  for (const auto& e : app.bridge.copy().log) log.push_back(e.to_json());
  return {{"devices", std::move(devices)}, {"inbound", std::move(inbound)}, {"log", std::move(log)}};
}

std::expected<std::string, std::string> add_device(App& app, const NewDevice& req) {
  const std::string host = qlm_core::trim_unicode_space(req.host);
  if (host.size() > 15 || !qlm_core::Ipv4::parse(host)) return std::unexpected("Bitte eine gültige IPv4-Adresse angeben.");
  const std::string name = qlm_core::trim_unicode_space(req.name);
  if (name.empty()) return std::unexpected("Bitte einen Namen angeben, z. B. „Wärmepumpe“.");
  // Held from collecting the ids to the save, so two requests with the same name at once cannot
  // get the same id: the second finds the first one's taken.
  auto cfg = app.config.lock();
  // The ids of the box's other devices count as taken too, not just those of the bridge. A device
  // named "Quillmere" gets "quillmere_2".
  std::set<std::string> taken{kBoxPrefixId};
  for (const auto& d : cfg->bridge) taken.insert(d.id);
  for (const auto& d : cfg->devices) taken.insert(d.id);
  BridgeDevice d;
  d.id = unique_id(slug(name), taken);
  d.name = name;
  d.host = host;
  d.port = req.port.value_or(502);
  d.unit = req.unit.value_or(1);
  cfg->bridge.push_back(d);
  if (auto saved = save(*cfg); !saved) return std::unexpected(saved.error());
  return d.id;
}

std::expected<void, std::string> remove_device(App& app, const std::string& id) {
  {
    auto cfg = app.config.lock();
    if (std::erase_if(cfg->bridge, [&](const BridgeDevice& d) { return d.id == id; }) == 0)
      return std::unexpected("Gerät nicht gefunden");
    // Left behind, these mappings would make on_telegram log a failed write at each matching
    // telegram, and a new device given the same id would inherit them.
    std::erase_if(cfg->inbound, [&](const Inbound& m) { return m.device == id; });
    if (auto saved = save(*cfg); !saved) return saved;
  }
  // The dot keeps devices with longer ids out: "pumpe." does not match "pumpe_2.temp". This runs
  // only after the save has succeeded.
  app.registry.remove_prefix(id + ".");
  return {};
}

std::expected<void, std::string> set_allow_write(App& app, const std::string& id, bool allow) {
  std::string action;
  {
    auto cfg = app.config.lock();
    BridgeDevice* d = find_device(*cfg, id);
    if (!d) return std::unexpected("Gerät nicht gefunden");
    d->allow_write = allow;
    // Built inside the block because d points into the locked configuration.
    action = "Schreiben auf „" + d->name + "“ " + (allow ? "freigegeben" : "gesperrt");
    if (auto saved = save(*cfg); !saved) return saved;
  }
  // Reached only after a successful save and with the lock released, so a change that could not be
  // saved is not reported as made.
  app.decide("bridge", action, "Einstellung in der Oberfläche geändert");
  return {};
}

std::expected<std::string, std::string> add_register(App& app, const std::string& device, const RegisterSpec& spec) {
  auto cfg = app.config.lock();
  BridgeDevice* d = find_device(*cfg, device);
  if (!d) return std::unexpected("Gerät nicht gefunden");
  // Only this device's registers count: two devices may both have "temp", since the registry key
  // starts with the device id.
  std::set<std::string> taken;
  for (const auto& r : d->registers) taken.insert(r.id);
  auto reg = spec.into_register(unique_id(slug(spec.name), taken));
  if (!reg) return std::unexpected(reg.error());
  const std::string id = reg->id;
  d->registers.push_back(std::move(*reg));
  if (auto saved = save(*cfg); !saved) return std::unexpected(saved.error());
  return id;
}

std::expected<void, std::string> remove_register(App& app, const std::string& device, const std::string& reg) {
  {
    auto cfg = app.config.lock();
    BridgeDevice* d = find_device(*cfg, device);
    if (!d) return std::unexpected("Gerät nicht gefunden");
    if (std::erase_if(d->registers, [&](const Register& r) { return r.id == reg; }) == 0)
      return std::unexpected("Register nicht gefunden");
    // Both ids must match, as another device may have a register of the same id.
    std::erase_if(cfg->inbound, [&](const Inbound& m) { return m.device == device && m.register_id == reg; });
    if (auto saved = save(*cfg); !saved) return saved;
  }
  // Exactly this register's key: "temp" goes, "temp_2" stays.
  app.registry.remove(device + "." + reg);
  return {};
}

boost::asio::awaitable<std::expected<double, std::string>> test_read(App& app, TestRead req) {
  std::optional<BridgeDevice> device;
  {
    auto cfg = app.config.lock();
    // Copied so that the lock can go before the wait for the device.
    if (const BridgeDevice* d = find_device(*cfg, req.device)) device = *d;
  }
  if (!device) co_return std::unexpected("Gerät nicht gefunden");
  // The id "test" is a placeholder that is not stored. The checks are those of add_register, so a
  // blank name is refused here too.
  const auto reg = req.into_register("test");
  if (!reg) co_return std::unexpected(reg.error());
  co_return co_await qlm_mod_bridge::read_register(*device, *reg);
}

std::expected<std::string, std::string> add_inbound(App& app, const NewInbound& req) {
  const std::string ga_text = qlm_core::trim_unicode_space(req.ga);
  const auto ga = qlm_knx::knxip::parse_ga(ga_text);
  if (!ga) return std::unexpected("Bitte eine Gruppenadresse im Format 1/2/3 angeben.");
  std::optional<std::string> dpt_text;
  // A type made up of spaces counts as missing and falls back to the group-address list.
  if (req.dpt && !qlm_core::trim_unicode_space(*req.dpt).empty()) {
    dpt_text = req.dpt;
  } else {
    // This lock ends with the block, before the configuration lock is taken, so the two are not
    // held together here.
    auto knx = app.knx.lock();
    const auto it = std::ranges::find(knx->gas, ga_text, &knx::GaEntry::a);
    if (it != knx->gas.end()) dpt_text = it->dpt;
  }
  if (!dpt_text)
    return std::unexpected("Für diese Gruppenadresse ist kein Datenpunkttyp bekannt. Bitte angeben, z. B. 9.001.");
  const auto dpt = qlm_knx::dpt::Dpt::parse(*dpt_text);
  // carry_out makes the same check for each telegram; testing it here keeps a mapping that could
  // not be carried out from being stored.
  if (!dpt || !supported_main_type(dpt->main)) return std::unexpected("Datenpunkttyp wird nicht unterstützt");

  auto cfg = app.config.lock();
  const BridgeDevice* d = find_device(*cfg, req.device);
  if (!d) return std::unexpected("Gerät nicht gefunden");
  const auto reg = std::ranges::find(d->registers, req.register_id, &Register::id);
  if (reg == d->registers.end()) return std::unexpected("Register nicht gefunden");
  if (!reg->writable) return std::unexpected("Register „" + reg->name + "“ ist nicht als beschreibbar angelegt.");
  Inbound m;
  m.id = qlm_core::next_id('i', cfg->inbound);
  // The address as the receive path writes it ("01/2/3" would never match).
  m.ga = qlm_knx::knxip::ga_to_string(*ga);
  m.dpt = dpt->stored();
  m.device = req.device;
  m.register_id = req.register_id;
  m.factor = req.factor.value_or(1);
  cfg->inbound.push_back(m);
  if (auto saved = save(*cfg); !saved) return std::unexpected(saved.error());
  return m.id;
}

std::expected<void, std::string> remove_inbound(App& app, const std::string& id) {
  auto cfg = app.config.lock();
  if (std::erase_if(cfg->inbound, [&](const Inbound& m) { return m.id == id; }) == 0)
    return std::unexpected("Zuordnung nicht gefunden");
  return save(*cfg);
}

}  // namespace qlm_box::bridge
