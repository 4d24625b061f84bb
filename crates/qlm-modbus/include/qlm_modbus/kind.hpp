#pragma once
// The four Modbus tables and their words ("holding", "input", "coil", "discrete").
#include <optional>
#include <string_view>

#include "qlm_core/json.hpp"

namespace qlm_modbus {

enum class Kind { holding, input, coil, discrete };

constexpr auto json_enum(std::type_identity<Kind>) {
  return qlm_core::json::words<Kind>(
      {{Kind::holding, "holding"}, {Kind::input, "input"}, {Kind::coil, "coil"}, {Kind::discrete, "discrete"}});
}

constexpr std::string_view kind_word(Kind k) { return qlm_core::json::word(k); }
constexpr std::optional<Kind> kind_from_word(std::string_view word) { return qlm_core::json::from_word<Kind>(word); }

}  // namespace qlm_modbus
