#pragma once
// Changes of "config.json" made outside the box: the comparison of two configurations, the
// check at start against the box's own last copy ("config.eigene.json"), the watcher that
// looks at the file while the box runs, and settling a pending change by a user's choice.
//
// States (EXTERNAL / STARTUP_EXTERNAL of config.hpp):
//   nothing pending          empty / false   the box runs on its own settings, equal to the file
//   changed while running    set   / false   the box runs on its own settings; the file differs
//   changed while stopped    set   / true    the box runs on the changed file's settings
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/config.hpp"

namespace qlm_box {

// The differences of `now` against `before`, one German text each, in a fixed order:
// devices (address, control, removed, added), inverter, wallbox, wallbox mode, plan switch,
// sending to KNX, number of KNX mappings; "Weitere Einstellungen geändert" only when none of
// these differ but something else does. Empty: no difference.
std::vector<std::string> config_diff(const Config& before, const Config& now);

// At start, after the shared state holds the loaded configuration: a difference against
// "config.eigene.json" is recorded as a change made while the box was stopped, and the box's
// own last state is kept as "config.vor-aenderung.json".
void startup_external_check(App& app);

// One look at "config.json" while the box runs. A file that differs from the box's own text
// in its settings is recorded once as a pending outside change; the box keeps its settings.
// A file that differs only in its text becomes the box's own text.
void watch_config(App& app);

// The watcher task: waits `interval`, checks, and so on forever (3 s in the box).
boost::asio::awaitable<void> config_watcher(std::shared_ptr<App> app,
                                         std::chrono::milliseconds interval = std::chrono::seconds(3));

// The pending change as the state reply carries it under `external_change`: the object
// {"saved_as", "summary", "ts"}, or null.
nlohmann::json external_change_json();

// A user accepts (true) or discards (false) the pending change. The result is "übernommen" or
// "verworfen"; the error a German message, with the change still pending.
std::expected<std::string, std::string> settle_external(App& app, bool accept);

}  // namespace qlm_box
