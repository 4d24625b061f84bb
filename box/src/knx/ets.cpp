/*
 * Turns the box's mappings into one XML text. The mappings and the imported list are copied first,
 * then each mapping whose address yields three numbers becomes a finished address line, sorted
 * into a map by main and middle group. A second pass walks that map and wraps the lines in nested
 * ranges with computed bounds. Names come from the imported list, with fixed or datapoint names
 * where it has nothing to offer.
 */
#include "knx/ets.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "knx/lookup.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/dpt.hpp"

namespace qlm_box::knx {

namespace {

constexpr std::string_view kRangeFallback = "KNX Quillmere";
constexpr std::string_view kPathSeparator = " \u203a ";

struct Numbers {
  std::uint32_t main = 0, middle = 0, sub = 0;
};

// The address of a text as the export reads it: the parts between "/" that are decimal
// numbers 0 to 65535 (an optional "+"), the others dropped; exactly three must remain.
std::optional<Numbers> numbers(std::string_view text) {
  std::vector<std::uint32_t> found;
  // Dropped parts do not fail the text at once, only the final count does: "1//2/3" still reads as
  // 1/2/3, while "1/2" ends with two numbers and gives none.
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint16_t n = 0;
    // One plus was taken off above, so "+5" reads as 5, while a second sign, as in "++5", drops
    // the part.
    if (!part.empty() && part.front() != '+' && part.front() != '-') {
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      // Both checks are needed: the error code drops 65536 as out of range, the end pointer drops
      // "12a", which would otherwise count as 12.
      if (ec == std::errc() && end == part.data() + part.size()) found.push_back(n);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (found.size() != 3) return std::nullopt;
  return Numbers{found[0], found[1], found[2]};
}

// Makes text fit for an attribute in double quotes. Each input character is looked at once, so the
// "&" of an inserted entity is not escaped again; UTF-8 bytes above ASCII pass unchanged.
std::string escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Piece `index` of a range path, trimmed; the fallback when it is missing or empty.
std::string path_piece(std::string_view path, std::size_t index) {
  // For "A › B" and index 1 the first round only moves `start` behind the separator and the second
  // returns "B"; for "A" alone the search ends after piece 0 and the fallback is returned.
  for (std::size_t start = 0, i = 0;; ++i) {
    const auto sep = path.find(kPathSeparator, start);
    if (i == index) {
      const std::string piece = qlm_core::trim_unicode_space(path.substr(start, sep == std::string_view::npos
                                                                                     ? std::string_view::npos
                                                                                     : sep - start));
      return piece.empty() ? std::string(kRangeFallback) : piece;
    }
    if (sep == std::string_view::npos) return std::string(kRangeFallback);
    // The size is in bytes, which the separator has more of than characters.
    start = sep + kPathSeparator.size();
  }
}

// The first list entry whose address has this main group (and middle group when given).
const GaEntry* first_in_range(const std::vector<GaEntry>& gas, std::uint32_t main, std::optional<std::uint32_t> middle) {
  // The result points into `gas`, so it holds only as long as the caller's vector stays unchanged.
  // Entries whose address does not give three numbers are passed over.
  for (const auto& e : gas)
    if (const auto n = numbers(e.a); n && n->main == main && (!middle || n->middle == *middle)) return &e;
  return nullptr;
}

// Takes the name unescaped. A start of 0, which only main 0 with middle 0 or the main range 0 has,
// is written as 1, because 0/0/0 is no usable group address; the end stays as computed.
std::string range_line(int indent, std::string_view name, std::uint64_t start, std::uint64_t end) {
  return std::string(static_cast<std::size_t>(indent), ' ') + "<GroupRange Name=\"" + escape(name) +
         "\" RangeStart=\"" + std::to_string(start == 0 ? 1 : start) + "\" RangeEnd=\"" + std::to_string(end) + "\">\n";
}

// Main 9 with sub 1 becomes "DPST-9-1", main 9 with sub 0 becomes "DPT-9". An empty result makes
// the caller leave the attribute out.
std::string dpts_text(std::string_view dpt) {
  const auto d = qlm_knx::dpt::Dpt::parse(dpt);
  if (!d) return "";
  if (d->sub != 0) return "DPST-" + std::to_string(d->main) + "-" + std::to_string(d->sub);
  return "DPT-" + std::to_string(d->main);
}

}  // namespace

std::string ets_export(App& app) {
  // Each lock is gone at the end of its line, so the two are never held together and the text is
  // built without either.
  const std::vector<Mapping> mappings = app.config.lock()->mappings;
  const std::vector<GaEntry> gas = app.knx.lock()->gas;

  // main → middle → address lines in mapping order.
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::string>>> groups;
  for (const auto& m : mappings) {
    const auto n = numbers(m.ga);
    if (!n) continue;
    std::string name;
    // The name is looked up by the address named, not by its spelling. Text that numbers() accepts
    // but parse_ga refuses simply gets no list name.
    if (const auto ga = qlm_knx::knxip::parse_ga(m.ga))
      if (const GaEntry* e = find_entry(gas, *ga)) name = e->name;
    // Reached also when the list entry exists with an empty name. A datapoint unknown to the
    // registry is named by its id.
    if (name.empty()) {
      const auto point = app.registry.get(m.datapoint);
      name = "Quillmere " + (point ? point->name : m.datapoint);
    }
    const std::string dpts = dpts_text(m.dpt);
    // The index operators create a group with its first line, so no empty range is ever written.
    // Two mappings on one address give two lines.
    groups[n->main][n->middle].push_back(
        "      <GroupAddress Name=\"" + escape(name) + "\" Address=\"" + std::to_string(n->main) + "/" +
        std::to_string(n->middle) + "/" + std::to_string(n->sub) + "\"" +
        (dpts.empty() ? std::string() : " DPTs=\"" + dpts + "\"") + " Description=\"von KNX Quillmere gesendet\" />\n");
  }

  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
      "<GroupAddress-Export xmlns=\"http://knx.org/xml/ga-export/01\">\n";
  for (const auto& [main, middles] : groups) {
    const GaEntry* main_entry = first_in_range(gas, main, std::nullopt);
    // A main group spans 8 middle groups of 256 addresses. For 1/2/3 the main range is 2048 to
    // 4095 and the middle range starts at 2048 + 512 = 2560 and ends at 2815.
    const std::uint64_t main_start = std::uint64_t{main} * 2048;
    out += range_line(2, main_entry ? path_piece(main_entry->path, 0) : std::string(kRangeFallback), main_start,
                      main_start + 2047);
    for (const auto& [middle, lines] : middles) {
      // Searched anew with the middle group, since the entry that named the main range may lie in
      // another middle group.
      const GaEntry* middle_entry = first_in_range(gas, main, middle);
      const std::uint64_t start = main_start + std::uint64_t{middle} * 256;
      out += range_line(4, middle_entry ? path_piece(middle_entry->path, 1) : std::string(kRangeFallback), start,
                        start + 255);
      for (const auto& line : lines) out += line;
      out += "    </GroupRange>\n";
    }
    out += "  </GroupRange>\n";
  }
  out += "</GroupAddress-Export>\n";
  return out;
}

}  // namespace qlm_box::knx
