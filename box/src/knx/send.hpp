#pragma once
// Sending mapped datapoint values to their group addresses: the rule that decides, the one send
// operation, and the loop that runs it every second.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "knx/config.hpp"
#include "knx/runtime.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// Whether the value (already times the factor) goes out now: no record yet; a change beyond
// max(min_change, 1e-9) once 10 whole seconds have passed since the last attempt; the cycle of
// cyclic_s (0: none); a retry 10 s after a failed attempt.
bool should_send(const std::optional<SentRecord>& last, double value, std::chrono::steady_clock::time_point now,
                 const Mapping& mapping);

// Sends one value (already times the factor) to the mapping's group address with the mapping's
// type and waits for the link's answer; ok or the German text of the failure.
boost::asio::awaitable<qlm_knx::link::SendResult> send_value(std::shared_ptr<App> app, Mapping mapping, double value,
                                                             qlm_knx::link::SendKind kind);

// Every second (the first tick at once, missed ticks made up back to back): while sending is
// allowed, each mapping in list order whose datapoint has a number and whose rule says so,
// one send at a time. While sending is not allowed or there is no mapping, it sleeps until the
// settings change (SETTINGS_CHANGED) and takes up the rhythm from there. Never ends.
boost::asio::awaitable<void> send_loop(std::shared_ptr<App> app);

}  // namespace qlm_box::knx
