#pragma once
// One energy setting at a time, outside the full settings write: the battery reserve, fast
// charging with its return to the previous mode once the car is unplugged, and the box's
// setting datapoints written from the KNX bus. Each change is saved at once, republished and
// logged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "qlm_mod_energy/params.hpp"

namespace qlm_box {

struct App;

namespace energy {

// The mode fast charging returns to, and since when (Unix ms) the car has been seen unplugged.
struct FastReturn {
  qlm_mod_energy::Mode mode = qlm_mod_energy::Mode::pv;
  std::optional<std::int64_t> unplugged_since;
};
// Empty while no return is pending; lost on restart. Lock order: the configuration first.
extern Guarded<std::optional<FastReturn>> FAST_RETURN;

// Forgets a pending return from fast charging, as at a new start. Tests only.
void reset_for_tests();

// The car must be gone for more than this before fast charging ends by itself.
inline constexpr std::int64_t kUnpluggedMs = 59'999;

// Sets the plan's battery reserve (0 to 100 %, rounded to whole %). `from` names who set it,
// e.g. "der Kundenansicht". Gives the action text "Speicher-Reserve: 20 %".
std::expected<std::string, std::string> set_reserve(App& app, std::string_view from, double pct);

// Switches fast charging on (remembering the mode pv to return to) or off (back to the
// remembered mode, else pv). Needs a wallbox in the settings.
std::expected<void, std::string> set_fast(App& app, bool on, std::string_view from);

// A value written from the KNX bus to one of the four setting datapoints; `sender` is the
// sending device's individual address. Gives the action taken.
std::expected<std::string, std::string> knx_input(App& app, std::string_view id, std::string_view sender,
                                                  double value);

}  // namespace energy
}  // namespace qlm_box
