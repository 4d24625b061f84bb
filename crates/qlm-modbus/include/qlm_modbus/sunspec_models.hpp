#pragma once
// SunSpec register text and the decoder of model data blocks into labelled points. Pure: no
// I/O, no state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qlm_modbus {

using Regs = std::span<const std::uint16_t>;

// Registers as text: two bytes each, high byte first, decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD, NUL and Unicode white space trimmed from both ends.
std::string regs_str(Regs regs);

// German name of a SunSpec model id; "" for ids without a name.
std::string_view model_name(std::uint16_t id);

// The points of one model's data block (the registers after its two-register header), in the
// model's fixed order. None for an unknown model or a block shorter than the model's minimum.
std::optional<nlohmann::json> decode(std::uint16_t model_id, Regs block);

// Appends the point {"key", "off", "sf", "type", "unit", "value"} when `value` is present.
void pt(nlohmann::json& points, std::string key, std::optional<nlohmann::json> value, std::string unit,
        unsigned off, std::string type, std::optional<std::int16_t> sf);

// Registers index and index + 1 as a float, high word first, rounded to 3 decimals; none past
// the end of the block and for NaN or infinity.
std::optional<nlohmann::json> f32v(Regs block, std::size_t index);

// Operating-state text of a raw state number ("Einspeisung (MPP)", "Zustand 0", ...).
std::optional<nlohmann::json> state(std::optional<double> raw);

// Names of the set event bits 0-15, in bit order.
std::optional<nlohmann::json> events(std::optional<std::uint32_t> raw);

}  // namespace qlm_modbus
