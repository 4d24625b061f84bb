#include "main/routes.hpp"

#include "auth/login.hpp"
#include "backup/backup.hpp"
#include "bridge/routes.hpp"
#include "core/app.hpp"
#include "energy/routes.hpp"
#include "entsoe/routes.hpp"
#include "knx/routes.hpp"
#include "main/device_search.hpp"
#include "fleet/routes.hpp"
#include "main/routes_devices.hpp"
#include "main/routes_state.hpp"
#include "history/routes.hpp"
#include "planner/routes.hpp"
#include "savings/routes.hpp"
#include "settings/routes.hpp"
#include "ui/page.hpp"
#include "update/routes.hpp"
#include "vehicle/routes.hpp"

namespace qlm_box {

http::Router build_router(const std::shared_ptr<App>& app, const auth::ResetKey& reset_key) {
  http::Router router;
  auth::add_routes(router, reset_key);  // login, passwords, access mode, reset codes, app session
  add_state_routes(router, app);  // state, health, templates, scan ranges
  add_search_routes(router, app);  // device search
  add_device_routes(router, app);  // adding and removing devices, outside changes, service request
  add_ui_routes(router);          // the page and its files
  energy::add_routes(router, app);  // energy settings
  entsoe::add_routes(router, app);  // ENTSO-E token
  knx::add_routes(router, app);     // KNX state
  planner::add_routes(router, app);  // plan and place search
  savings::add_routes(router, app);  // daily savings
  history::add_routes(router, app);  // history and decisions
  backup::add_routes(router, app);  // backup export and import
  bridge::add_routes(router, app);  // Modbus bridge
  update::add_routes(router, app);  // update check and install
  settings::add_routes(router, app);  // country, name, update switches, embedding, branding
  vehicle::add_routes(router, app);  // cars
  fleet::add_routes(router);         // company-car charging
  return router;
}

}  // namespace qlm_box
