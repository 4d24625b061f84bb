#include "qlm_mod_bridge/poll.hpp"

namespace qlm_mod_bridge {

// The bridge poll comes with the bridge itself; until then a tick reads no bridge register.
boost::asio::awaitable<void> poll(const std::vector<BridgeDevice>&, qlm_core::Registry&) { co_return; }

}  // namespace qlm_mod_bridge
