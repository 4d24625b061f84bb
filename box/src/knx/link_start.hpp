#pragma once
// The tunnelling link to the configured interface and the task that takes its telegrams.
#include <memory>

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// Drops the running link (it disconnects and ends) and, when "knx" names an interface, starts a
// new one with its receive loop. Returns at once; never fails. The send records, the bus
// monitor and the other senders stay.
void restart_link(const std::shared_ptr<App>& app);

}  // namespace qlm_box::knx
