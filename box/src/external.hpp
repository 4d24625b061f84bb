#pragma once
// A change of "config.json" made outside the box (another program, an editor), kept until a
// user accepts or discards it. The watcher records it; the box's own saves settle it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guarded.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box {

struct ExternalChange {
  std::int64_t ts = 0;               // Unix ms when it was recorded
  std::vector<std::string> summary;  // the differences, one German text each
  // File name (no folder) of the copy of the box's own side: "config.json.eigene-<ms>" or
  // "config.vor-aenderung.json".
  std::string saved_as;

  bool operator==(const ExternalChange&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ExternalChange", field("ts", &ExternalChange::ts), field("summary", &ExternalChange::summary),
                  field("saved_as", &ExternalChange::saved_as));
  }
};

// Empty at start.
extern Guarded<std::optional<ExternalChange>> EXTERNAL;
// True while the pending change is one found at start-up, with the box running on the changed
// file. Set (release) after EXTERNAL is stored.
extern std::atomic<bool> STARTUP_EXTERNAL;

// For save_config once the box's own text has replaced "config.json": the outside change is
// overwritten, so it is cleared, unless it was found at start-up (the box runs on it then, and
// only a user settles it).
void own_save_settles_external();

// The pending change as the state reply carries it: the object, or null.
nlohmann::json external_change_json();

}  // namespace qlm_box
