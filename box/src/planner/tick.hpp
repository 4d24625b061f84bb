#pragma once
// The planner's steps in the control loop's tick: current prices and the quarter-hour plan,
// and the hand-back of a battery the planner controls.
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qlm_box {

struct App;

namespace planner {

// Recomputes the current buy and sell prices at most every 60 s, beside the loop (never waited
// for), and writes the known ones into the registry on every tick. Always returns to the loop.
boost::asio::awaitable<void> publish_prices(App& app);
// Starts a due rebuild of the plan beside the loop (never waited for) and writes or releases the
// battery command of the current quarter hour from the newest finished plan. Always returns to
// the loop.
boost::asio::awaitable<void> tick(App& app);
// Hands the battery of `device` back to the inverter's own control (a forced auto command),
// but only when the planner controls that device; logs the hand-back or its failure with
// `reason` and forgets the control and the current command either way. Has the form of the
// planner's hand-back that a device's removal asks for.
boost::asio::awaitable<void> release_if(App& app, std::string device, std::string reason);

}  // namespace planner
}  // namespace qlm_box
