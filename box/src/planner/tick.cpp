#include "planner/tick.hpp"

namespace qlm_box::planner {

// The plan comes with the planner; until then a tick plans nothing. The prices are published
// by planner/prices.cpp.
boost::asio::awaitable<void> tick(App&) { co_return; }

}  // namespace qlm_box::planner
