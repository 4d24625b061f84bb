/*
 * Folds a charging-state text and looks it up as a whole in a fixed table, so an unknown word
 * gives none and not a guessed false.
 */
#include "vehicle/reading.hpp"

#include <string_view>

namespace qlm_box::vehicle {

std::optional<bool> is_charging(const std::optional<std::string>& charging) {
  if (!charging) return std::nullopt;
  // ASCII folded to lower case, blanks and underscores gone; hyphens and the rest stay.
  std::string folded;
  folded.reserve(charging->size());
  for (char c : *charging) {
    if (c == ' ' || c == '_') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Whole words are compared because "notcharging" contains "charging". "Not_Charging" folds to
  // "notcharging" and gives false; "not-charging" keeps its hyphen and gives none.
  static constexpr std::pair<std::string_view, bool> kTable[] = {
      {"charging", true},
      {"conservation", true},
      {"chargepurposereachedandconservation", true},
      {"off", false},
      {"error", false},
      {"notcharging", false},
      {"readyforcharging", false},
      {"notreadyforcharging", false},
      {"chargepurposereachednotconservationcharging", false},
  };
  for (const auto& [word, yes] : kTable)
    if (folded == word) return yes;
  return std::nullopt;
}

}  // namespace qlm_box::vehicle
