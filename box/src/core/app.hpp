#pragma once
// The shared state of the running box, one per process, held by every task and handler
// through a counted reference (std::shared_ptr<App>) until the process ends; and the
// process-wide flags and values beside it.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/runtime.hpp"
#include "core/beside.hpp"
#include "core/config.hpp"
#include "core/guarded.hpp"
#include "core/notify.hpp"
#include "energy/runtime.hpp"
#include "knx/runtime.hpp"
#include "planner/runtime.hpp"
#include "qlm_core/registry.hpp"
#include "qlm_devices/template.hpp"
#include "qlm_store/store.hpp"

namespace qlm_box {

// Lock order: a holder of one of the mutexes below may call decide (the store's connection
// lock comes second); the store never takes one of them.
struct App {
  App(std::vector<qlm_devices::Template> templates, Config config, qlm_store::Store store, std::string box_id);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The built-in device templates in their order; never changed, read without a lock.
  const std::vector<qlm_devices::Template> templates;
  // Every change is saved with save_config while the lock is still held.
  Guarded<Config> config;
  qlm_core::Registry registry;
  // The latest commissioning check results per device id, replaced per device by the poll.
  Guarded<std::map<std::string, std::vector<qlm_devices::CheckResult>>> checks;
  Guarded<knx::KnxRuntime> knx;
  Guarded<bridge::BridgeRuntime> bridge;
  qlm_store::Store store;
  Guarded<energy::EnergyRuntime> energy;
  Guarded<energy::ControlRuntime> control;
  Guarded<planner::PlanRuntime> plan;
  // Set once at start, read without a lock.
  const std::string box_id;
  // The loop's steps that wait on outside services, each run beside the loop. Declared last:
  // the state's end waits for runs under way while everything else still exists.
  Beside price_run{"Preise"};
  Beside savings_run{"Ersparnis"};
  Beside plan_run{"Fahrplan"};

  // The decision log: the line "[kind] action – reason" at info, and a row in the store at
  // once, on the calling thread. A failed row is logged at warn; the caller never sees it.
  // Kinds: "system", "energy", "energy (Vorschau)", "plan", "plan (Vorschau)", "knx",
  // "bridge", "vehicle", "fleet" ("(Vorschau)": shown only, control not allowed).
  void decide(std::string_view kind, std::string_view action, std::string_view reason);
};

// The site's name when it is set and not blank (as stored, blanks kept), else the box id.
std::string site_name(App& app);

// Sets the energy section's inverter and wallbox where none is set and exactly one configured
// device of that category exists; saves and records the choice. Grants no control.
void auto_pick_energy_devices(App& app);

// The status the box ends with after a graceful stop; -1: none. Set (by an atomic swap) right
// before RESTART is notified: 75 after an installed update, 0 after a restored backup.
extern std::atomic<std::int32_t> EXIT_CODE;
// Ends the HTTP server for a restart; notified only together with EXIT_CODE.
extern Notify RESTART;
// The desktop app was asked to run the box as a background service; once set it stays set.
extern std::atomic<bool> SERVICE_REQUEST;
// The last result of the device search through the API: {"modbus", "ts"}.
extern Guarded<std::optional<nlohmann::json>> LAST_FOUND;

// Puts core's process-wide values back as at a new start: the ones above and the
// configuration's (OWN_CONFIG, CONFIG_PROBLEM, EXTERNAL, STARTUP_EXTERNAL). Tests only.
void reset_core_for_tests();

}  // namespace qlm_box
