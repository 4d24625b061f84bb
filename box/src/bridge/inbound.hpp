#pragma once
// The bridge's inbound path: a KNX group value write to a mapped address becomes checked
// register writes, each recorded in the decision log and the bridge's write log.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "qlm_knx/knxip.hpp"

namespace qlm_box::bridge {

// The KNX main types whose values the bridge writes: 1, 5, 6, 7, 8, 9, 12, 13 and 14.
bool supported_main_type(std::uint16_t main);

// The last step of handling a received telegram; `ga` is its destination as main/middle/sub.
// Only group value writes count. The mappings of exactly that text run in list order, each
// write finished before the next begins; a failed one does not stop the others.
boost::asio::awaitable<void> on_telegram(App& app, std::string ga, qlm_knx::knxip::Telegram telegram);

}  // namespace qlm_box::bridge
