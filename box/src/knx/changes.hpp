#pragma once
// The changes of the KNX settings: the interface, the mappings with their input marks, and the
// permission to send. Each takes the configuration lock, changes the running configuration and
// saves it before the lock goes; a failed save answers "Konfiguration nicht gespeichert: …",
// keeps the change in memory and skips what would follow the save.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knx/config.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// The box's own values that a KNX telegram may set; only their mappings carry the input mark.
bool is_setting_datapoint(std::string_view id);

// The trimmed host must be a dotted IPv4 address; the port defaults to 3671. Saved also when
// unchanged; the link restarts after the configuration lock is released.
std::expected<void, std::string> set_interface(const std::shared_ptr<App>& app, std::string_view host,
                                               std::optional<std::uint16_t> port);

// Checks address, type, datapoint and the address's use; the new mapping gets the next id
// ("m" and a number), the address in the box's form (1/2/3) and the type's label. The id.
std::expected<std::string, std::string> add_mapping(App& app, const NewMapping& request);

// Removes the mapping and forgets its last send.
std::expected<void, std::string> remove_mapping(App& app, std::string_view id);

// Setting the mark needs a setting datapoint; clearing it is always allowed.
std::expected<void, std::string> set_mapping_input(App& app, std::string_view id, bool input);

// Saves the permission, records the decision; switching off forgets every last send.
std::expected<void, std::string> set_allow_send(App& app, bool allow);

}  // namespace qlm_box::knx
