#pragma once
// Home charging of company cars: sessions detected from the wallbox's datapoints, counted by
// its meter or by its charging power, and closed with a decision when the car is unplugged.
#include <cstdint>
#include <optional>
#include <string>

#include "core/guarded.hpp"

namespace qlm_box {

struct App;

namespace fleet {

// The last power sample of the running session (time in Unix ms, W): set when a session opens
// and on every tick that counts, emptied when it closes; never saved.
struct Sample {
  std::int64_t at = 0;
  double power_w = 0;
};
extern Guarded<std::optional<Sample>> LAST;

// Once per control-loop tick, after the return from fast charging: detects and records home
// charging sessions of company cars from the wallbox datapoints in the registry, into its own
// file. Reports no failure to the loop.
void tick(App& app);

// The one car of the car list that says it is charging; none for no car or several.
std::optional<std::string> charging_vehicle();

// For tests: LAST empty, as at a start.
void reset_tick_for_tests();

}  // namespace fleet
}  // namespace qlm_box
