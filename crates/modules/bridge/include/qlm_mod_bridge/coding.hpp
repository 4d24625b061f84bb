#pragma once
// The bridge's value coding, pure: the words of a register read turned into an engineering
// value, an engineering value turned into register words, and the checks in front of every
// write. Failures are German texts for the registry, the decision log or an HTTP reply.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qlm_mod_bridge/records.hpp"

namespace qlm_mod_bridge {

// How many registers (or bits) a value of the type takes: 1 or 2.
std::uint16_t word_count(ValueType type);

// The words of a read, in the order read, as the register's engineering value: raw x factor
// rounded to 4 decimals (half away from zero). Too few words or an f32 that is NaN or infinite
// give "Wert nicht lesbar"; a value that overflows only through the factor comes back infinite.
std::expected<double, std::string> decode(std::span<const std::uint16_t> words, const Register& reg);

// The value as one or two words of the type: the integer types take the value rounded half
// away from zero, within their range; an f32 must stay finite in single precision.
std::expected<std::vector<std::uint16_t>, std::string> encode(double value, ValueType type, WordOrder order);

// Whether the value may be written to the register, and its words: one word 1 or 0 for a coil,
// one or two for a holding register (value / factor). The first failing check gives its text.
std::expected<std::vector<std::uint16_t>, std::string> check_write(const BridgeDevice& device, const Register& reg,
                                                                   double value);

}  // namespace qlm_mod_bridge
