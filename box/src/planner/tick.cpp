#include "planner/tick.hpp"

namespace qlm_box::planner {

// These steps come with the planner; until then a tick publishes no price and plans nothing.
boost::asio::awaitable<void> publish_prices(App&) { co_return; }
boost::asio::awaitable<void> tick(App&) { co_return; }

}  // namespace qlm_box::planner
