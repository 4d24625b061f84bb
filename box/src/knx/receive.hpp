#pragma once
// What the box does with every telegram the link delivers: the bus monitor, the check for a
// second sender on the box's own addresses, values set from the bus, the extra PV reading,
// answers to group reads and the bridge's writes, one telegram after the other.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qlm_knx/knxip.hpp"
#include "qlm_knx/link.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// The telegram's value bytes: "$01" for a short value without data, else the data bytes as
// "0C 1A"; "" for none.
std::string raw_hex(const qlm_knx::knxip::Telegram& telegram);

// The monitor's value text: "" for a group read; "21.5 (9.001)" when the listed type `dpt`
// decodes the value; else raw_hex.
std::string monitor_value(const std::optional<std::string>& dpt, const qlm_knx::knxip::Telegram& telegram);

// One telegram, all steps; returns when the read answer and the bridge are done.
boost::asio::awaitable<void> handle_telegram(std::shared_ptr<App> app, qlm_knx::knxip::Telegram telegram);

// Answers a group read on `ga` (main/middle/sub) with the value of its first mapping, when
// sending is allowed and the datapoint has a fresh number; the outcome is dropped.
boost::asio::awaitable<void> answer_read(std::shared_ptr<App> app, std::string ga);

// Handles the link's telegrams one at a time until its channel closes, after the queued ones.
boost::asio::awaitable<void> receive_loop(std::shared_ptr<App> app, qlm_knx::link::TelegramReceiver telegrams);

}  // namespace qlm_box::knx
