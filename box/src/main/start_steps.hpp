#pragma once
// The start-up steps that belong to features the box does not have yet, in the order the
// start-up calls them. Each one is an empty call for now and claims no result: the feature
// puts its real step in place of the empty one when it lands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qlm_box {

struct App;

namespace steps {

// KNX: loads the group-address list ("gas.json") for the KNX runtime record.
void load_group_addresses();

// Discovery: the mDNS announcement of the box.
void announce(const std::shared_ptr<App>& app, std::uint16_t port);
// Discovery: the responder to discovery questions on UDP port 47890.
void start_udp_responder(const std::shared_ptr<App>& app, std::uint16_t port);

// KNX: the link to the configured interface with its receive task.
void start_knx_link(const std::shared_ptr<App>& app);
// KNX: the send task, one tick per second.
void start_knx_send_task(const std::shared_ptr<App>& app);
// Cars: the poll task (first round 20 s after start, then every 60 s).
void start_car_task(const std::shared_ptr<App>& app);

}  // namespace steps
}  // namespace qlm_box
