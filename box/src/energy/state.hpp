#pragma once
// The energy runtime as one JSON object (GET /api/energy) and the installer's permission for
// the box to write to a device (POST /api/devices/{id}/allow_control).
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace qlm_box {

struct App;

namespace energy {

// {commands, config, controlling, decision, defaults, entsoe, inverters, peak, plan_defaults,
// preview, soc_min, soc_min_read, wallboxes, write_error}.
nlohmann::json state(App& app);

// Grants or withdraws the permission. Withdrawing takes effect in memory at once, so no tick
// writes a new value meanwhile; then a wallbox or battery the box controls is handed back,
// then the configuration is saved. Logged when it changed.
boost::asio::awaitable<std::expected<void, std::string>> set_allow_control(App& app, std::string id, bool allow);

}  // namespace energy
}  // namespace qlm_box
