/*
 * Parses address and type texts for comparison, so that different spellings of one address meet as
 * the same number.
 */
#include "knx/lookup.hpp"

#include "qlm_knx/knxip.hpp"

namespace qlm_box::knx {

std::optional<std::string> canonical_ga(std::string_view text) {
  const auto ga = qlm_knx::knxip::parse_ga(text);
  if (!ga) return std::nullopt;
  return qlm_knx::knxip::ga_to_string(*ga);
}

// Parses entries in turn until one matches. The pointer leads into `gas` and needs the caller's
// lock or copy to last.
const GaEntry* find_entry(const std::vector<GaEntry>& gas, std::uint16_t ga) {
  for (const auto& e : gas)
    if (qlm_knx::knxip::parse_ga(e.a) == ga) return &e;
  return nullptr;
}

const Mapping* find_mapping(const std::vector<Mapping>& mappings, std::uint16_t ga) {
  for (const auto& m : mappings)
    if (qlm_knx::knxip::parse_ga(m.ga) == ga) return &m;
  return nullptr;
}

std::optional<qlm_knx::dpt::Dpt> usable_dpt(std::string_view text) {
  const auto dpt = qlm_knx::dpt::Dpt::parse(text);
  if (!dpt) return std::nullopt;
  // Only the main type decides; the subtype is not checked.
  switch (dpt->main) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 12: case 13: case 14: return dpt;
    default: return std::nullopt;
  }
}

}  // namespace qlm_box::knx
