#pragma once
// Changing the `energy` section as a whole (PUT /api/energy) and finding the configured devices
// that the energy code writes to.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "energy/config.hpp"
#include "qlm_devices/device_config.hpp"
#include "qlm_devices/template.hpp"

namespace qlm_box {

struct App;

namespace energy {

// A configured device (a copy) with its loaded template.
struct Found {
  qlm_devices::DeviceConfig device;
  const qlm_devices::Template* tmpl = nullptr;  // one of App::templates, never null
};

// The first configured device with exactly this id, when its template is loaded.
std::optional<Found> find(App& app, std::string_view id);

// Checks the new section (controller and plan parameters, the battery's share while the car
// charges, minimum state of charge, the view of the state of charge, the extra PV plant, the
// roles of inverter and wallbox), then puts it in place of the old one and saves
// "config.json"; raises the plan's rebuild flag and logs a changed wallbox mode. The first
// failing check is the answer, and nothing has changed then. A failed save changes nothing
// either: "Konfiguration nicht gespeichert: …".
std::expected<void, std::string> set_config(App& app, EnergyConfig section);

// The word of a wallbox mode in the decision log: "aus", "PV-Überschuss (Speicher vor Auto)",
// "Sofortladen".
std::string_view mode_word(qlm_mod_energy::Mode mode);

}  // namespace energy
}  // namespace qlm_box
