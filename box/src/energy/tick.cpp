#include "energy/tick.hpp"

namespace qlm_box::energy {

// These steps come with the energy runtime; until then a tick steers nothing and publishes
// no energy datapoint.
void fast_return_watch(App&) {}
void publish_extra_pv(App&) {}
void publish_virtual(App&) {}
boost::asio::awaitable<void> tick(App&) { co_return; }

}  // namespace qlm_box::energy
