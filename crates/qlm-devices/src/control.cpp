/*
 * Sends control values and storage commands to devices over Modbus, and converts StorageCmd from
 * and to JSON. write_control encodes one value and sends it in a single write. write_storage gets
 * the address of the storage model through model_addr, reads the block there for rating and scale
 * factors, then writes the rates and last the mode. MODEL_CACHE is shared by these calls and
 * guards itself with a mutex. Failures travel back as text in std::expected.
 */
#include "qlm_devices/control.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "qlm_core/json.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_modbus/client.hpp"

namespace qlm_devices {

using boost::asio::awaitable;

namespace {

using Done = std::expected<void, std::string>;

// SunSpec marks an unsigned 16-bit point that the device does not implement with this value, so it
// must not be taken for a rating.
constexpr std::uint16_t kNotImplemented = 0xFFFF;

// Registers of the storage model from its first data register.
constexpr std::uint16_t kWChaMax = 0;
constexpr std::uint16_t kStorCtlMod = 3;
constexpr std::uint16_t kOutWRte = 10;
constexpr std::uint16_t kWChaMaxSf = 16;
constexpr std::uint16_t kInOutWRteSf = 23;
// The highest offset used is 23, so 24 registers are just enough. A constant beyond that needs a
// longer block, because write_storage indexes the answer without a check.
constexpr std::uint16_t kStorageBlock = 24;

// Scale factors arrive as two's complement: 0xFFFE is -2.
std::int16_t as_signed(std::uint16_t r) { return static_cast<std::int16_t>(r); }
// Keeps the sign in two's complement: -10000 becomes 0xD8F0. The caller has to bring the value
// into the int16 range first.
std::uint16_t as_register(std::int64_t v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(v)); }

std::string missing_connection(std::string_view name) {
  return "Verbindung " + std::string(name) + " fehlt in der Vorlage";
}

// A rate in percent as a register with the scale factor sf: rate * 10^-sf, rounded half away
// from zero, within -32767..32767; not a number gives 0.
std::uint16_t rate_register(double rate, int sf) {
  // A rate of 50 with sf -2 becomes 5000, and -100 becomes -10000.
  const double v = std::round(rate * std::pow(10.0, -sf));
  // Has to come before the cast: clamp lets NaN through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  return as_register(static_cast<std::int64_t>(std::clamp(v, -32767.0, 32767.0)));
}

// The register value of a control value: value / scale (absent: 1), cut down when the scale is
// above 1, else rounded half away from zero; then a positive value below `zero_below` (in
// register units) becomes 0. Not finite when the scale is 0.
double register_value(double value, std::optional<double> scale, std::optional<double> zero_below) {
  // A value of 57 with scale 10 gives 5.7 and is cut to 5, so coarse steps do not exceed the
  // request. With scale 0.1, 5.7 gives 57 even if the division lands slightly below it.
  const double k = scale.value_or(1.0);
  const double s = value / k;
  const double v = k > 1 ? std::floor(s) : std::round(s);
  // Compares after rounding: the 5 from above with a zero_below of 6 becomes 0. Negative values
  // stay as they are.
  if (zero_below && v > 0 && v < *zero_below) return 0;
  return v;
}

// The registers of a whole register value for a type, or the message that it does not fit.
std::expected<std::vector<std::uint16_t>, std::string> encode_register_value(RegType type, double v) {
  double lo = 0, hi = 0;
  switch (type) {
    case RegType::uint16: lo = 0, hi = 65535; break;
    case RegType::int16: lo = -32768, hi = 32767; break;
    case RegType::uint32:
    case RegType::acc32: lo = 0, hi = 4294967295.0; break;
    case RegType::int32: lo = -2147483648.0, hi = 2147483647.0; break;
  }
  // Written so that NaN fails too.
  if (!(v >= lo && v <= hi)) return std::unexpected("Wert " + qlm_core::plain_number(v) + " passt nicht in das Register");
  // v is whole here (cut or rounded before); its two's complement bits in 32 bits.
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
  // One register takes the low 16 bits, so -1 becomes 0xFFFF. Two registers go high word first:
  // 70000 becomes 0x0001, 0x1170.
  if (reg_count(type) == 1) return std::vector<std::uint16_t>{static_cast<std::uint16_t>(bits)};
  return std::vector<std::uint16_t>{static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)};
}

}  // namespace

// ---------------------------------------------------------------- StorageCmd

std::string_view storage_kind_word(StorageCmd::Kind k) {
  // These words must stay the same as those json_custom_read accepts, or a written command cannot
  // be read back.
  switch (k) {
    case StorageCmd::Kind::auto_: return "auto";
    case StorageCmd::Kind::hold: return "hold";
    case StorageCmd::Kind::charge: return "charge";
  }
  return "";
}

// Checks step by step and returns the first error as text. The field `w` is required for charge
// only; beside auto or hold it is ignored.
std::expected<StorageCmd, std::string> json_custom_read(std::type_identity<StorageCmd>, const nlohmann::json& j) {
  const auto type = [](const nlohmann::json& v) { return std::string(v.type_name()); };
  constexpr std::string_view kinds = "one of `auto`, `hold`, `charge`";
  if (!j.is_object()) return std::unexpected("invalid type: " + type(j) + ", expected struct StorageCmd");
  const auto kind = j.find("kind");
  if (kind == j.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected("invalid type: " + type(*kind) + ", expected " + std::string(kinds));
  const auto& word = kind->get_ref<const std::string&>();
  if (word == "auto") return StorageCmd::automatic();
  if (word == "hold") return StorageCmd::holding();
  if (word != "charge") return std::unexpected("unknown variant `" + word + "`, expected " + std::string(kinds));
  const auto w = j.find("w");
  if (w == j.end()) return std::unexpected("missing field `w`");
  if (!w->is_number()) return std::unexpected("invalid type: " + type(*w) + ", expected f64");
  const double power = w->get<double>();
  // A JSON value built in code can hold infinity or NaN, which must not become a charging power.
  if (!std::isfinite(power)) return std::unexpected("invalid value: " + w->dump() + ", expected f64");
  return StorageCmd::charging(power);
}

nlohmann::json json_custom_write(const StorageCmd& cmd) {
  nlohmann::json out{{"kind", storage_kind_word(cmd.kind)}};
  if (cmd.kind == StorageCmd::Kind::charge) out["w"] = qlm_core::json::number(cmd.w);
  return out;
}

// ---------------------------------------------------------------- MODEL_CACHE

ModelCache MODEL_CACHE;

// Returns the address by value, so nothing refers into the map once the lock is released. An
// unknown device and a known device without this model both give nullopt, and model_addr scans in
// either case.
std::optional<std::uint16_t> ModelCache::address(const Key& key, std::uint16_t model) const {
  std::lock_guard lock(mutex_);
  const auto it = maps_.find(key);
  if (it == maps_.end()) return std::nullopt;
  const auto m = it->second.find(model);
  if (m == it->second.end()) return std::nullopt;
  return m->second;
}

// Replaces the whole map of the key, so no address from an earlier scan stays behind.
void ModelCache::store(const Key& key, qlm_modbus::ModelMap map) {
  std::lock_guard lock(mutex_);
  maps_.insert_or_assign(key, std::move(map));
}

// Removing a key that is not there does nothing, so write_storage can call this after any failed
// lookup.
void ModelCache::remove(const Key& key) {
  std::lock_guard lock(mutex_);
  maps_.erase(key);
}

bool ModelCache::contains(const Key& key) const {
  std::lock_guard lock(mutex_);
  return maps_.contains(key);
}

// ---------------------------------------------------------------- controls

std::optional<std::uint16_t> modbus_port(const DeviceConfig& device, const Template& tmpl, std::string_view name) {
  const Connection* conn = tmpl.connection(name);
  // A connection that exists but is not Modbus counts as absent, so the callers report it as
  // missing.
  if (conn == nullptr || !conn->is_modbus()) return std::nullopt;
  // A port set on the device wins over the one in the template.
  return device.port.value_or(conn->port());
}

// The template and the control are held by reference and must outlive the coroutine.
awaitable<Done> write_control(DeviceConfig device, const Template& tmpl, const ControlDef& control, double value) {
  const auto* target = std::get_if<Source::Register>(&control.target.form);
  if (target == nullptr) co_return std::unexpected("Diese Art von Steuerung wird noch nicht unterstützt");
  const auto port = modbus_port(device, tmpl, target->conn);
  if (!port) co_return std::unexpected(missing_connection(target->conn));
  // A scale of 0 gives infinity or NaN, which fails the range check, so nothing is sent.
  auto regs = encode_register_value(target->type, register_value(value, target->scale, control.zero_below));
  if (!regs) co_return std::unexpected(std::move(regs.error()));
  co_return co_await qlm_modbus::write_registers(std::move(device.host), *port, target->unit, target->address,
                                                 std::move(*regs), kControlTimeout);
}

// ---------------------------------------------------------------- battery

awaitable<std::expected<std::uint16_t, std::string>> model_addr(std::string host, std::uint16_t port,
                                                                std::uint8_t unit, std::uint16_t model) {
  // Built first, because the host is moved into the scan below.
  ModelCache::Key key{host, port, unit};
  if (const auto addr = MODEL_CACHE.address(key, model)) co_return *addr;
  auto map = co_await sunspec_models(std::move(host), port, unit);
  if (!map) co_return std::unexpected(std::move(map.error()));
  const auto it = map->find(model);
  if (it == map->end())
    co_return std::unexpected("SunSpec-Modell " + std::to_string(model) + " fehlt unter Unit-ID " +
                              std::to_string(unit));
  // Taken out before the map moves into the cache. The whole map is stored, so a later request for
  // another model of this unit needs no scan. A map without the wanted model is not stored.
  const std::uint16_t addr = it->second;
  MODEL_CACHE.store(key, std::move(*map));
  co_return addr;
}

awaitable<Done> write_storage(DeviceConfig device, const Template& tmpl, StorageCmd command) {
  if (!tmpl.storage) co_return std::unexpected(tmpl.name + " hat keine Speichersteuerung");
  const StorageDef storage = *tmpl.storage;
  const auto port = modbus_port(device, tmpl, storage.conn);
  if (!port) co_return std::unexpected(missing_connection(storage.conn));
  const std::string& host = device.host;

  const auto addr = co_await model_addr(host, *port, storage.unit, storage.model);
  if (!addr) {
    // The next command looks for the models again.
    MODEL_CACHE.remove({host, *port, storage.unit});
    co_return std::unexpected(addr.error());
  }
  // Rating and scale factors are read for every command; only the model's address comes from the
  // cache.
  const auto block = co_await qlm_modbus::read(host, *port, storage.unit, qlm_modbus::Kind::holding, *addr,
                                               kStorageBlock, kControlTimeout);
  if (!block) co_return std::unexpected(block.error());
  const auto& b = *block;

  const int wcha_sf = as_signed(b[kWChaMaxSf]);
  double wmax = 0;
  // The range also rejects -32768, the SunSpec mark for a scale factor that is not implemented. A
  // raw 512 with factor 1 gives 5120.
  if (b[kWChaMax] != kNotImplemented && wcha_sf >= -10 && wcha_sf <= 10)
    wmax = qlm_core::round_half_away(b[kWChaMax] * std::pow(10.0, wcha_sf), 3);
  // The rating is the divisor for the charging power, so zero must stop here.
  if (!(wmax > 0)) co_return std::unexpected("WChaMax des Speichers nicht lesbar");
  const int rate_sf = as_signed(b[kInOutWRteSf]);
  // Checked before the first write, so a refused command leaves the device's registers untouched.
  if (rate_sf < -4 || rate_sf > 4) co_return std::unexpected("Skalierung InOutWRte_SF ungültig");

  // These defaults are the automatic mode: no limit active and both rates at 100.
  std::uint16_t mode = 0;
  double out_rate = 100, in_rate = 100;
  switch (command.kind) {
    case StorageCmd::Kind::auto_: break;
    case StorageCmd::Kind::hold:
      // Bit 1 alone activates the discharge limit, here at 0, and leaves charging unlimited.
      mode = 2, out_rate = 0;
      break;
    case StorageCmd::Kind::charge: {
      // Written so that a power that is not a number stays NaN and goes out as 0.
      double p = command.w / wmax * 100;
      if (p < 0) p = 0;
      if (p > 100) p = 100;
      // Both limits are active, and the negative discharge rate forces charging. With 2500 W
      // requested and a rating of 5000, p is 50, so the rates are -50 and 50, or -5000 and 5000 as
      // registers with factor -2.
      mode = 3, out_rate = -p, in_rate = p;
      break;
    }
  }

  // The rates first: a mode without its rates would act on whatever rates the device holds.
  const std::vector<std::uint16_t> rates{rate_register(out_rate, rate_sf), rate_register(in_rate, rate_sf), 0,
                                         storage.revert_s};
  auto rates_written = co_await qlm_modbus::write_registers(
      host, *port, storage.unit, static_cast<std::uint16_t>(*addr + kOutWRte), rates, kControlTimeout);
  // Stops before the mode is written, so the old mode stays in place.
  if (!rates_written) co_return rates_written;
  std::vector<std::uint16_t> mode_register(1, mode);
  co_return co_await qlm_modbus::write_registers(host, *port, storage.unit,
                                                 static_cast<std::uint16_t>(*addr + kStorCtlMod),
                                                 std::move(mode_register), kControlTimeout);
}

}  // namespace qlm_devices
