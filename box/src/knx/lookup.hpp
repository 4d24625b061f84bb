#pragma once
// Group addresses and datapoint types as the box's KNX code compares and uses them. A stored
// address text (a mapping's, a list entry's) may be written in any form that reads as an
// address ("01/2/3", " 1/2/3"); it matches a telegram by the address it names, and a stored
// text that does not read never matches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knx/config.hpp"
#include "qlm_knx/dpt.hpp"

namespace qlm_box::knx {

// main/middle/sub in plain decimal, the form the box writes; none when the text does not read.
std::optional<std::string> canonical_ga(std::string_view text);

// The first list entry, the first mapping, whose address names `ga`; none.
const GaEntry* find_entry(const std::vector<GaEntry>& gas, std::uint16_t ga);
const Mapping* find_mapping(const std::vector<Mapping>& mappings, std::uint16_t ga);

// The type of a text when it reads and is one the box encodes and decodes (main types 1, 5,
// 6, 7, 8, 9, 12, 13 and 14); none otherwise.
std::optional<qlm_knx::dpt::Dpt> usable_dpt(std::string_view text);

}  // namespace qlm_box::knx
