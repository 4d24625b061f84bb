#pragma once
// The energy runtime's working state in the shared state: the wallbox controller's memory and
// bookkeeping, and the device commands with their log. Nothing of it is stored: after a restart
// both start empty.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "qlm_core/json.hpp"
#include "qlm_mod_energy/controller.hpp"

namespace qlm_box::energy {

// The wallbox tick's memory between runs.
struct EnergyRuntime {
  qlm_mod_energy::Controller controller;
  // The last decision of a run that stepped the controller, after the box's own rules.
  std::optional<qlm_mod_energy::Decision> decision;
  // Key and phases of the last decision written to the decision log.
  std::optional<std::string> logged_key;
  std::uint8_t logged_phases = 0;
  // The wallbox the box wrote a limit to and has not handed back since.
  std::optional<std::string> controlling;
  // The message of the last failed limit write; cleared by the next successful one.
  std::optional<std::string> write_error;
  // When each decision key was last written to the decision log (monotonic ms).
  std::map<std::string, std::int64_t> log_times;
  // Decisions are only shown: control of the wallbox is not allowed and the mode is not off.
  bool preview = false;
  // The month peak was seeded from the history (tried once).
  bool seeded = false;
};

// One entry of the command log.
struct Command {
  std::int64_t ts = 0;  // Unix ms of the attempt
  std::string device;
  std::string control;  // the control's display name; "Speicher" for the battery
  double value = 0;     // in the control's unit; for the battery the command value
  std::optional<std::string> label;  // the battery command's label, else null
  std::optional<std::string> error;  // null on success

  bool operator==(const Command&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Command", field("ts", &Command::ts), field("device", &Command::device),
                  field("control", &Command::control), field("value", &Command::value),
                  field("label", &Command::label), field("error", &Command::error));
  }
};

// The command log holds at most this many entries.
inline constexpr std::size_t kCommandLogSize = 50;

// The device commands' bookkeeping.
struct ControlRuntime {
  // Newest first, at most kCommandLogSize entries.
  std::deque<Command> commands;
  // Value and monotonic ms of the last successful write per (device id, control id); the
  // battery's control id is "storage".
  std::map<std::pair<std::string, std::string>, std::pair<double, std::int64_t>> last_writes;
};

}  // namespace qlm_box::energy
