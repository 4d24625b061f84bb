#pragma once
// The energy runtime's steps in the control loop's tick: the wallbox control step and the
// box's own energy datapoints.
#include <boost/asio/awaitable.hpp>

namespace qlm_box {

struct App;

namespace energy {

// Puts the previous wallbox mode back once the car has been unplugged for 60 s after fast
// charging. Reports no failure to the loop.
void fast_return_watch(App& app);
// Keeps the registry's PV and house totals with the additional PV plant in step with the settings.
void publish_extra_pv(App& app);
// Writes the box's setting datapoints ("quillmere.wallbox_mode" ...) from the configuration.
void publish_virtual(App& app);
// The wallbox control step: reads the registry, runs the controller, writes the wallbox limit
// or hands control back, logs changed decisions. Always returns to the loop.
boost::asio::awaitable<void> tick(App& app);

}  // namespace energy
}  // namespace qlm_box
