/*
 * Polls devices one after another and writes each datapoint's value, or the reason it has none,
 * into the registry. For every datapoint, poll picks a reader by the form of its source. The
 * readers share one Tick, so datapoints in the same JSON reply or SunSpec block cost one request
 * per poll. The model maps in DeviceState outlive a poll and are dropped when host or port changes
 * or a block cannot be loaded. The connection status collected in the Tick goes into DeviceState
 * at the end, before poll_devices runs the checks on it.
 */
#include "qlm_devices/poll.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <utility>

#include "qlm_core/json.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_devices/checks.hpp"
#include "qlm_devices/http_json.hpp"
#include "qlm_modbus/client.hpp"

namespace qlm_devices {

namespace {

using Reading = std::expected<nlohmann::json, std::string>;
using Block = std::expected<std::vector<std::uint16_t>, std::string>;

// Longest block a single read fetches (the Modbus limit for holding registers).
constexpr std::uint16_t kMaxBlock = 125;

// Scale factors of SunSpec points outside this range mean "not available".
constexpr int kSfMin = -10;
constexpr int kSfMax = 10;

// Three decimals, halves away from zero; a non-finite result becomes null.
nlohmann::json finish(double x) { return qlm_core::json::number(qlm_core::round_half_away(x, 3)); }

std::unexpected<std::string> not_available() { return std::unexpected(std::string(kNotAvailable)); }

// Serves both Reading and Block; nullopt stands for success, which is the form record expects.
std::optional<std::string> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

// What one poll of one device keeps: replies and blocks are fetched once each, and every
// connection keeps the first error it met.
struct Tick {
  const DeviceConfig& device;
  DeviceState& state;
  std::map<std::string, Reading> replies;
  std::map<std::pair<std::uint8_t, std::uint16_t>, Block> blocks;
  std::map<std::string, std::optional<std::string>> status;
  // Connections on which the device did not answer at all in this poll, with that error: the
  // remaining reads on them fail at once instead of waiting for a time-out each.
  std::map<std::string, std::string> silent;

  // A success recorded first gives way to a later error, but an error is never overwritten: ok,
  // "A", ok, "B" leaves "A". Silence is noted separately because it also stops further Modbus
  // reads on that connection.
  void record(const std::string& conn, std::optional<std::string> error) {
    if (error && qlm_modbus::is_silence(*error)) silent.try_emplace(conn, *error);
    auto [it, fresh] = status.try_emplace(conn, error);
    if (!fresh && !it->second) it->second = std::move(error);
  }
  const std::string* silence(const std::string& conn) const {
    const auto it = silent.find(conn);
    return it == silent.end() ? nullptr : &it->second;
  }
};

// Register values are not cached, so each datapoint of this form sends its own request.
boost::asio::awaitable<Reading> read_register(Tick& tick, const Source::Register& src, std::uint16_t port) {
  if (const auto* error = tick.silence(src.conn)) co_return std::unexpected(*error);
  auto regs = co_await qlm_modbus::read(tick.device.host, port, src.unit, qlm_modbus::Kind::holding, src.address,
                                        reg_count(src.type), kPollReadTimeout);
  // The error is copied into the status here, so this must come before the next line moves it out.
  tick.record(src.conn, error_of(regs));
  if (!regs) co_return std::unexpected(std::move(regs.error()));
  const auto raw = decode_register(*regs, 0, src.type);
  if (!raw) co_return not_available();
  // A raw 2345 with scale 0.1 becomes 234.5; without a scale the raw number is kept.
  co_return finish(static_cast<double>(*raw) * src.scale.value_or(1.0));
}

// The data block of one model on one unit; the unit's model map is found first when the state
// has none.
boost::asio::awaitable<Block> load_block(Tick& tick, const Source::Sunspec& src, std::uint16_t port) {
  if (const auto* error = tick.silence(src.conn)) co_return std::unexpected(*error);
  auto& models = tick.state.models;
  auto unit = models.find(src.unit);
  // The search for models runs when this unit has no map yet: on the first poll, after a host or
  // port change, or after a failure below erased it.
  if (unit == models.end()) {
    auto found = co_await sunspec_models(tick.device.host, port, src.unit);
    if (!found) {
      tick.record(src.conn, found.error());
      co_return std::unexpected(std::move(found.error()));
    }
    unit = models.emplace(src.unit, std::move(*found)).first;
  }
  const auto& map = unit->second;
  const auto start = map.find(src.model);
  if (start == map.end()) {
    // Forgetting the map makes the next load for this unit search again, so a changed device is
    // noticed. The erase ends the life of map and start, so the message is built from src alone.
    models.erase(unit);
    std::string error = "SunSpec-Modell " + std::to_string(src.model) + " fehlt unter Unit-ID " + std::to_string(src.unit);
    tick.record(src.conn, error);
    co_return std::unexpected(std::move(error));
  }
  // The model map holds a model's length under its number with the top bit set: the length of
  // model 103 (0x0067) is under 0x8067. A missing length counts as 0, and one above kMaxBlock is
  // cut, so points beyond the cut come out as not available.
  const auto len = map.find(static_cast<std::uint16_t>(src.model | 0x8000));
  const std::uint16_t count = len == map.end() ? 0 : std::min(len->second, kMaxBlock);
  auto regs = co_await qlm_modbus::read(tick.device.host, port, src.unit, qlm_modbus::Kind::holding, start->second,
                                        count, kPollReadTimeout);
  // A failed read also drops the model map, since the block may have moved; the next load starts
  // with a new search.
  if (!regs) models.erase(src.unit);
  tick.record(src.conn, error_of(regs));
  co_return regs;
}

boost::asio::awaitable<Reading> read_sunspec(Tick& tick, const Source::Sunspec& src, std::uint16_t port) {
  const std::pair key{src.unit, src.model};
  auto cached = tick.blocks.find(key);
  if (cached == tick.blocks.end()) {
    Block block = co_await load_block(tick, src, port);
    // Failures are stored too, so further points of a broken block get the same error without
    // another request.
    cached = tick.blocks.emplace(key, std::move(block)).first;
  }
  const Block& block = cached->second;
  if (!block) co_return std::unexpected(block.error());
  // The offset comes from the template as a 64-bit number, so it is compared with the block size
  // before it is narrowed to an index.
  if (src.offset >= block->size()) co_return not_available();
  const auto raw = decode_register(*block, static_cast<std::size_t>(src.offset), src.type);
  if (!raw) co_return not_available();
  double value = static_cast<double>(*raw);
  if (src.sf_offset) {
    if (*src.sf_offset >= block->size()) co_return not_available();
    // The scale factor is a signed power of ten in the same block: raw 4987 with 0xFFFE (-2) gives
    // 49.87. A 0x8000 reads as -32768 and fails the range check.
    const auto sf = static_cast<std::int16_t>((*block)[static_cast<std::size_t>(*src.sf_offset)]);
    if (sf < kSfMin || sf > kSfMax) co_return not_available();
    value *= std::pow(10.0, sf);
  }
  co_return finish(value);
}

// Replies are cached by full URL, failures included, so the connection status is recorded once per
// URL and not once per datapoint.
boost::asio::awaitable<Reading> read_json(Tick& tick, const Source::Json& src, std::uint16_t port) {
  const std::string url = "http://" + tick.device.host + ":" + std::to_string(port) + src.path;
  auto reply = tick.replies.find(url);
  if (reply == tick.replies.end()) {
    Reading fetched = co_await http_get_json(url);
    tick.record(src.conn, error_of(fetched));
    reply = tick.replies.emplace(url, std::move(fetched)).first;
  }
  if (!reply->second) co_return std::unexpected(reply->second.error());
  const nlohmann::json* field = json_path(*reply->second, src.json);
  // Truth values count as 1 and 0. Text, null and a missing field all end in the same error.
  double value = 0;
  if (field && field->is_number()) {
    value = field->get<double>();
  } else if (field && field->is_boolean()) {
    value = field->get<bool>() ? 1.0 : 0.0;
  } else {
    co_return std::unexpected("Feld " + src.json + " fehlt in der Antwort");
  }
  co_return finish(value * src.scale.value_or(1.0));
}

}  // namespace

// Turns the one or two registers starting at index `at` into a signed 64-bit number, wide enough
// for every type here. Nullopt means that the registers end too early or hold the type's "not
// available" pattern.
std::optional<std::int64_t> decode_register(std::span<const std::uint16_t> regs, std::size_t at, RegType type) {
  const std::size_t n = reg_count(type);
  // Checking `at` first keeps the unsigned subtraction from wrapping around.
  if (at > regs.size() || regs.size() - at < n) return std::nullopt;
  const std::uint16_t word = regs[at];
  // The high word comes first: 0x0001, 0x86A0 gives 0x000186A0, which is 100000.
  const std::uint32_t pair = n == 2 ? (std::uint32_t{word} << 16) | regs[at + 1] : 0;
  switch (type) {
    case RegType::uint16:
      if (word == 0xFFFF) return std::nullopt;
      return word;
    case RegType::int16:
      if (word == 0x8000) return std::nullopt;
      // The cast brings back the sign: 0xFFF6 becomes -10.
      return static_cast<std::int16_t>(word);
    case RegType::uint32:
      if (pair == 0xFFFFFFFFu) return std::nullopt;
      return pair;
    case RegType::int32:
      if (pair == 0x80000000u) return std::nullopt;
      return static_cast<std::int32_t>(pair);
    // An accumulator has 0 as its "not available" pattern, unlike uint32, where 0 is a normal
    // value.
    case RegType::acc32:
      if (pair == 0) return std::nullopt;
      return pair;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> poll(const DeviceConfig& device, const Template& tmpl, DeviceState& state,
                                  qlm_core::Registry& registry) {
  // Model addresses and connection errors belong to one endpoint, so a device moved to another
  // host or port starts without them.
  if (state.host != device.host || state.port != device.port) {
    state.models.clear();
    state.status.clear();
    state.host = device.host;
    state.port = device.port;
  }
  Tick tick{device, state, {}, {}, {}, {}};
  for (const auto& dp : tmpl.datapoints) {
    const std::string id = device.id + "." + dp.id;
    const Connection* conn = tmpl.connection(dp.source.conn());
    // A datapoint naming an unknown connection, or one whose type does not suit the source form,
    // is passed over and its registry entry is left untouched.
    if (!conn) continue;
    // The device's own port replaces the template's port for Modbus; HTTP sources keep the port of
    // the connection.
    const std::uint16_t modbus_port = device.port.value_or(conn->port());
    Reading reading;
    if (const auto* json = std::get_if<Source::Json>(&dp.source.form)) {
      if (!conn->is_http()) continue;
      reading = co_await read_json(tick, *json, conn->port());
    } else if (const auto* sunspec = std::get_if<Source::Sunspec>(&dp.source.form)) {
      if (!conn->is_modbus()) continue;
      reading = co_await read_sunspec(tick, *sunspec, modbus_port);
    } else if (const auto* reg = std::get_if<Source::Register>(&dp.source.form)) {
      if (!conn->is_modbus()) continue;
      reading = co_await read_register(tick, *reg, modbus_port);
    } else {
      continue;
    }
    const std::string source = tmpl.name + " @ " + device.host + (conn->is_http() ? " (HTTP)" : " (Modbus)");
    if (!reading) {
      registry.set_error(id, dp.name, dp.unit, source, reading.error());
      continue;
    }
    // The label must be found before the next call moves the reading away.
    auto label = value_label(dp.labels, *reading);
    registry.set(id, dp.name, dp.unit, source, std::move(*reading));
    if (!dp.labels.empty()) registry.set_states(id, std::move(label), dp.labels);
  }
  // Merges instead of replacing: a connection that recorded nothing in this poll keeps its earlier
  // status.
  for (auto& [conn, error] : tick.status) state.status[conn] = std::move(error);
}

// The device list is taken by value, so the coroutine owns it across suspensions; templates,
// states and registry are references and must outlive the whole run.
boost::asio::awaitable<void> poll_devices(std::vector<DeviceConfig> devices, const std::vector<Template>& templates,
                                          DeviceStates& states, qlm_core::Registry& registry, StoreChecks store) {
  // States of devices that are no longer listed go first, so an id added again later starts
  // afresh.
  std::erase_if(states, [&](const auto& entry) {
    return std::ranges::none_of(devices, [&](const DeviceConfig& d) { return d.id == entry.first; });
  });
  for (const auto& device : devices) {
    const Template* tmpl = find_template(templates, device.template_id);
    if (!tmpl) continue;
    DeviceState& state = states[device.id];
    co_await poll(device, *tmpl, state, registry);
    // The checks run after the poll so that they see the status and values it just wrote. With an
    // empty store they are not computed.
    if (store) store(device.id, checks(device, *tmpl, state, registry));
  }
}

}  // namespace qlm_devices
