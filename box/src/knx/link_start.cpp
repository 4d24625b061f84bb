/*
 * Replaces the link under the runtime lock, dropping the old one before the new one starts.
 */
#include "knx/link_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/app.hpp"
#include "knx/receive.hpp"
#include "qlm_core/runtime.hpp"

namespace qlm_box::knx {

void restart_link(const std::shared_ptr<App>& app) {
  // Copied out, so the configuration lock is released before the runtime lock is taken.
  const std::optional<KnxConfig> interface = app->config.lock()->knx;
  auto rt = app->knx.lock();
  rt->link.reset();
  if (!interface) return;
  auto [link, telegrams] = qlm_knx::link::Link::start(interface->host, interface->port);
  rt->link = std::move(link);
  boost::asio::co_spawn(qlm_core::io(), receive_loop(app, std::move(telegrams)), boost::asio::detached);
}

}  // namespace qlm_box::knx
