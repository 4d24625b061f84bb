/*
 * Creates an empty router, passes it to the login registration, then to the state registration,
 * and returns it by value.
 */
#include "routes.hpp"

#include "app.hpp"
#include "auth_login.hpp"

namespace qlm_box {

void add_state_routes(http::Router&, const std::shared_ptr<App>&) {}

http::Router build_router(const std::shared_ptr<App>& app) {
  http::Router router;
  auth::add_routes(router);  // login, logout, login status
  add_state_routes(router, app);
  return router;
}

}  // namespace qlm_box
