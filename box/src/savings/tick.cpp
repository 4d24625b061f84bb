#include "savings/tick.hpp"

namespace qlm_box::savings {

// The accounting comes with the savings feature; until then a tick computes nothing.
boost::asio::awaitable<void> tick(App&) { co_return; }

}  // namespace qlm_box::savings
