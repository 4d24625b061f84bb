/*
 * Finds the SunSpec marker in a device's holding registers and follows the chain of models behind
 * it, where a two-register header (id and length) precedes the data. sunspec reads the data too
 * and has decode turn it into JSON, while sunspec_models reads only the headers and returns where
 * the data lies. find_base and identify are the short path: the base found by the first is passed
 * to the second, which reads the text fields of the first model. The reads run one after another,
 * and nothing is kept between calls.
 */
#include "qlm_modbus/sunspec.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace qlm_modbus {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr Duration kTimeout{2500};
constexpr std::uint16_t kEnd = 0xFFFF;
// A header takes two registers, so none starts above this address.
constexpr std::uint32_t kLastHeader = 65533;
// The most registers one read of holding registers may ask for.
constexpr std::size_t kMaxChunk = 125;

using Read = std::expected<std::vector<std::uint16_t>, std::string>;

// The two values are the ASCII bytes of "SunS". A failed read also gives false, so callers look at
// its error separately.
bool is_marker(const Read& r) { return r && r->size() == 2 && (*r)[0] == 0x5375 && (*r)[1] == 0x6E53; }

// A time-out or a failed connection: the host does not answer at all.
bool unreachable(std::string_view error) {
  // The kind of error is recognised by words in its German text. If the read errors are reworded,
  // these words must follow, or find_base goes on asking a silent host at the remaining bases.
  return error.find("Zeitüberschreitung") != std::string_view::npos ||
         error.find("Verbindung") != std::string_view::npos;
}

// The start is cut to 16 bits here, so callers must keep it at or below 0xFFFF; a larger one would
// read from the bottom of the address space.
awaitable<Read> holding(const std::string& host, std::uint16_t port, std::uint8_t unit, std::uint32_t start,
                        std::size_t count, Duration timeout) {
  return read(host, port, unit, Kind::holding, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count),
              timeout);
}

struct Header {
  std::uint16_t id = 0;
  std::uint16_t len = 0;
  // A length of 0 ends the chain too; over zeroed registers the walk would otherwise creep on two
  // registers at a time.
  bool end() const { return id == kEnd || len == 0; }
};

awaitable<std::expected<Header, std::string>> read_header(const std::string& host, std::uint16_t port,
                                                          std::uint8_t unit, std::uint32_t addr) {
  auto r = co_await holding(host, port, unit, addr, 2, kTimeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Header{(*r)[0], (*r)[1]};
}

// The data block of a model, in chunks of at most 125 registers. A failed chunk ends the
// block: what was read before it is kept, its error is dropped.
awaitable<std::vector<std::uint16_t>> read_block(const std::string& host, std::uint16_t port, std::uint8_t unit,
                                                 std::uint32_t start, std::size_t len) {
  std::vector<std::uint16_t> block;
  block.reserve(len);
  while (block.size() < len) {
    const std::uint32_t at = start + static_cast<std::uint32_t>(block.size());
    if (at > 0xFFFF) break;
    // The size of the block so far sets both the next address and the rest: a length of 300 is
    // read as 125, 125 and 50.
    const auto n = std::min(len - block.size(), kMaxChunk);
    const auto r = co_await holding(host, port, unit, at, n, kTimeout);
    if (!r) break;
    block.insert(block.end(), r->begin(), r->end());
  }
  co_return block;
}

}  // namespace

awaitable<std::optional<std::uint16_t>> find_base(std::string host, std::uint16_t port, std::uint8_t unit,
                                                  Duration timeout) {
  for (const auto base : kSunSpecBases) {
    const auto r = co_await holding(host, port, unit, base, 2, timeout);
    if (is_marker(r)) co_return base;
    // A device that answers with an exception may still have the marker at another base, so only
    // an unreachable host ends the search.
    if (!r && unreachable(r.error())) co_return std::nullopt;
  }
  co_return std::nullopt;
}

awaitable<std::optional<json>> identify(std::string host, std::uint16_t port, std::uint8_t unit, std::uint16_t base,
                                        Duration timeout) {
  // The last register read is base + 4 + 63, so 65468 is the highest base that fits.
  if (base > 0xFFFF - 4 - 63) co_return std::nullopt;
  // Two registers of marker and two of header come before the data of the first model. Its id is
  // not checked here.
  const auto r = co_await holding(host, port, unit, base + 4u, 64, timeout);
  if (!r || r->size() < 64) co_return std::nullopt;
  const Regs b(*r);
  json id = json::object();
  id["manufacturer"] = regs_str(b.subspan(0, 16));
  id["model"] = regs_str(b.subspan(16, 16));
  id["version"] = regs_str(b.subspan(40, 8));
  id["serial"] = regs_str(b.subspan(48, 16));
  co_return id;
}

awaitable<std::expected<json, std::string>> sunspec(std::string host, std::uint16_t port, std::uint8_t unit) {
  const auto base = co_await find_base(host, port, unit, kTimeout);
  if (!base)
    co_return std::unexpected("Kein SunSpec unter Unit-ID " + std::to_string(unit) +
                              " gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht vorhanden)");
  json models = json::array();
  std::uint32_t addr = *base + 2u;
  for (int count = 0; count < kMaxHeaders && addr <= kLastHeader; ++count) {
    const auto h = co_await read_header(host, port, unit, addr);
    // A failed header read gives up the whole result, including models already collected; without
    // the length the next header cannot be found.
    if (!h) co_return std::unexpected(h.error());
    if (h->end()) break;
    const auto block = co_await read_block(host, port, unit, addr + 2, h->len);
    json m = json::object();
    m["id"] = h->id;
    m["len"] = h->len;
    m["addr"] = addr;
    m["name"] = std::string(model_name(h->id));
    // Only a complete block is decoded. A model whose data could not be read in full stays in the
    // list, without points.
    if (block.size() == h->len)
      if (auto points = decode(h->id, block)) m["points"] = std::move(*points);
    models.push_back(std::move(m));
    // The step covers the header and the data: from 40002 with length 66 to 40070. The 32-bit
    // address cannot wrap, so the loop condition sees a sum past the end.
    addr += h->len + 2u;
  }
  json doc = json::object();
  doc["base"] = *base;
  doc["unit"] = unit;
  doc["models"] = std::move(models);
  co_return doc;
}

}  // namespace qlm_modbus

namespace qlm_devices {

using boost::asio::awaitable;
using qlm_modbus::ModelMap;

awaitable<std::expected<ModelMap, std::string>> sunspec_models(std::string host, std::uint16_t port,
                                                               std::uint8_t unit) {
  // Unlike find_base, a refused read here moves on to the next base; a device that does not
  // answer at all is not asked again.
  std::optional<std::uint32_t> base;
  for (const auto b : qlm_modbus::kSunSpecBases) {
    const auto r = co_await qlm_modbus::holding(host, port, unit, b, 2, qlm_modbus::kTimeout);
    // Here the read's own error is returned; the text about missing SunSpec is kept for the case
    // that no base showed the marker.
    if (!r && qlm_modbus::is_silence(r.error())) co_return std::unexpected(r.error());
    if (qlm_modbus::is_marker(r)) {
      base = b;
      break;
    }
  }
  if (!base) co_return std::unexpected("Kein SunSpec unter Unit-ID " + std::to_string(unit));
  ModelMap map;
  std::uint32_t addr = *base + 2;
  // A header past the last address would wrap around to register 0: the chain ends there.
  for (int count = 0; count < qlm_modbus::kMaxHeaders && addr <= qlm_modbus::kLastHeader; ++count) {
    const auto h = co_await qlm_modbus::read_header(host, port, unit, addr);
    if (!h) co_return std::unexpected(h.error());
    if (h->end()) break;
    // The data address goes under the model id, the length under the id with its top bit set. A
    // header at 40070 with id 103 and length 50 gives map[103] = 40072 and map[0x8067] = 50. If an
    // id occurs twice, the later model replaces the earlier one.
    map.insert_or_assign(h->id, static_cast<std::uint16_t>(addr + 2));
    map.insert_or_assign(static_cast<std::uint16_t>(h->id | 0x8000), h->len);
    addr += h->len + 2u;
  }
  co_return map;
}

}  // namespace qlm_devices
