#pragma once
// The planner's steps in the control loop's tick: current prices and the quarter-hour plan.
#include <boost/asio/awaitable.hpp>

namespace qlm_box {

struct App;

namespace planner {

// Recomputes the current buy and sell prices at most every 60 s and writes the known ones
// into the registry on every tick. Always returns to the loop.
boost::asio::awaitable<void> publish_prices(App& app);
// Rebuilds the plan when due and writes or releases the battery command of the current
// quarter hour. Always returns to the loop.
boost::asio::awaitable<void> tick(App& app);

}  // namespace planner
}  // namespace qlm_box
