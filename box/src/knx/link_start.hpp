#pragma once
// The tunnelling link to the configured interface and the task that takes its telegrams.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qlm_knx/link.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// Drops the running link (it disconnects and ends) and, when "knx" names an interface, starts a
// new one with its receive loop. Returns at once; never fails. The send records, the bus
// monitor and the other senders stay.
void restart_link(const std::shared_ptr<App>& app);

// Takes every telegram of the link until its channel closes. For now it only takes them: the
// channel is unbounded, so someone must.
boost::asio::awaitable<void> receive_loop(std::shared_ptr<App> app, qlm_knx::link::TelegramReceiver telegrams);

}  // namespace qlm_box::knx
