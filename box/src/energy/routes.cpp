#include "energy/routes.hpp"

#include "http/api.hpp"
#include "core/app.hpp"
#include "energy/settings.hpp"

namespace qlm_box::energy {

void add_routes(http::Router& router, const std::shared_ptr<App>& app) {
  using Reply = qlm_core::awaitable<http::Response>;
  router.add("PUT", "/api/energy", json_handler<EnergyConfig>([app](EnergyConfig in, http::Request) -> Reply {
               co_return to_api(set_config(*app, std::move(in)));
             }),
             http::Body::json);
}

}  // namespace qlm_box::energy
