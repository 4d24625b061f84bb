#include "main/serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "auth/guard.hpp"
#include "backup/backup.hpp"
#include "auth/login_file.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "core/config_watch.hpp"
#include "core/environment.hpp"
#include "core/service_manager.hpp"
#include "core/version.hpp"
#include "discovery/discovery.hpp"
#include "energy/commands.hpp"
#include "http/server.hpp"
#include "knx/gas.hpp"
#include "knx/link_start.hpp"
#include "knx/send.hpp"
#include "planner/tick.hpp"
#include "main/data_lock.hpp"
#include "main/hand_back.hpp"
#include "main/poll_loop.hpp"
#include "main/routes.hpp"
#include "main/start_steps.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/log.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "update/install.hpp"
#include "update/update.hpp"
#include "vehicle/poll.hpp"

extern char** environ;

namespace qlm_box {
namespace {

namespace net = boost::asio;
constexpr std::string_view kServeLog = "qlm_box";

// The stop signals: SIGINT from a terminal or the desktop app, SIGTERM from service managers
// and container runtimes. Both start the same orderly stop, so no history is lost.
net::awaitable<void> stop_on_signal(std::shared_ptr<net::signal_set> signals, std::shared_ptr<http::Server> server) {
  auto [ec, sig] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
  (void)sig;
  if (!ec) server->stop();
}

net::awaitable<void> stop_on_restart(std::shared_ptr<http::Server> server) {
  co_await RESTART.notified();
  server->stop();
}

void attach_login(const std::shared_ptr<App>& app, const std::filesystem::path& dir) {
  auth::Context ctx;
  ctx.data_dir = dir;
  ctx.box_id = [app] { return app->box_id; };
  ctx.store = &app->store;
  ctx.decide = [app](const std::string& kind, const std::string& action, const std::string& reason) {
    app->decide(kind, action, reason);
  };
  auth::attach(std::move(ctx));
}

// After the server has stopped: every buffered minute, the running one included, is written; a
// failed write is said with what it loses. With a restart code the process ends here.
void finish(App& app) {
  if (auto flushed = app.store.flush(qlm_core::now_ms() + 60000); flushed) {
    (void)app.store.checkpoint();  // no write-ahead log left beside "verlauf.db": a copy of the folder has all
    qlm_core::log::info(kServeLog, "Beendet, Verlauf gespeichert");
  } else {
    qlm_core::log::error(kServeLog, "Beendet, Verlauf nicht gespeichert: die Werte seit dem letzten Speichern (bis zu "
                                    "6 Minuten) fehlen im Verlauf (" + flushed.error() + ")");
  }
  if (const auto code = EXIT_CODE.load(); code >= 0) {
    qlm_core::log::info(kServeLog, "Neustart (Code " + std::to_string(code) + ")");
    std::fflush(nullptr);
    std::_Exit(code);
  }
}

// The box ids the store keeps a login mirror under ("auth:" followed by the id).
std::vector<std::string> stored_box_ids(qlm_store::Store& store) {
  std::vector<std::string> ids;
  for (auto& [key, value] : store.kv_with_prefix("auth:"))
    if (auto id = key.substr(5); id.starts_with("BOX-")) ids.push_back(std::move(id));
  return ids;
}

// The port taken, or what keeps the box from it, naming what picks another: the setting, or
// for a box that the desktop app runs (which has no such setting) the app's next start.
std::expected<http::Listener, std::string> take_port(std::uint16_t http_port) {
  auto listener = http::Listener::open("0.0.0.0", http_port);
  if (listener) return std::move(*listener);
  const auto p = std::to_string(http_port);
  const std::string other = qlm_core::env_var("QLM_PLATFORM").value_or("") == "Mac-App"
                                ? "Beim nächsten Start wählt die App einen freien Port."
                                : "Einen anderen Port wählt die Einstellung QLM_PORT.";
  if (listener.error() == std::errc::address_in_use)
    return std::unexpected("Port " + p + " ist schon belegt (" + listener.error().message() +
                           "): ein anderes Programm, vielleicht eine andere Box, nutzt ihn. " + other);
  return std::unexpected("Port " + p + " lässt sich nicht öffnen (" + listener.error().message() + "). " + other);
}

// The start-up, up to the point where the HTTP server is built.
std::expected<std::shared_ptr<App>, std::string> start_up(const std::filesystem::path& dir,
                                                          std::uint16_t http_port) {
  auto restored = backup::apply_pending();
  update::cleanup();
  keep_mac_awake();

  auto templates = qlm_devices::builtin_templates();
  auto config = load_config();
  auto group_addresses = knx::load_gas();
  if (!group_addresses) {
    qlm_core::log::warn("qlm_box::knx", "Gruppenadressen nicht geladen: " + group_addresses.error());
    group_addresses = std::vector<knx::GaEntry>{};
  }
  const auto db = dir / "verlauf.db";
  auto store = qlm_store::Store::open(db);
  if (!store) return std::unexpected("Verlauf (" + db.string() + ") lässt sich nicht öffnen: " + store.error());
  auto id = choose_box_id(stored_box_ids(*store));
  auto app = std::make_shared<App>(std::move(templates), std::move(config), std::move(*store), std::move(id.id));
  app->knx.lock()->gas = std::move(*group_addresses);
  attach_login(app, dir);
  // A battery the plan steers is handed back before its device leaves the site.
  energy::set_plan_release(planner::release_if);

  startup_external_check(*app);
  // Its look every 3 s is a small read on the device thread, which wakes for the control loop
  // anyway: on the workers each look woke two of them, with nothing else to do.
  net::co_spawn(qlm_core::device_io(), config_watcher(app), net::detached);
  auto_pick_energy_devices(*app);
  net::co_spawn(qlm_core::io(), update::loop_task(app), net::detached);
  discovery::announce(*app, http_port);
  discovery::start_udp_responder(qlm_core::io(), app, http_port);

  app->decide("system", "KNX Quillmere " + std::string(VERSION) + " gestartet", "Programmstart");
  if (auto problem = CONFIG_PROBLEM.get()) app->decide("system", "Einstellungen nicht lesbar", *problem);
  if (restored) app->decide("system", "Sicherung eingespielt", *restored);
  if (id.decision) app->decide("system", id.decision->action, id.decision->reason);

  // The control loop on the device thread, beside the device links it drives.
  net::co_spawn(qlm_core::device_io(), poll_loop(app), net::detached);
  knx::restart_link(app);
  net::co_spawn(qlm_core::io(), knx::send_loop(app), net::detached);
  vehicle::loop_task(app);
  return app;
}

}  // namespace

std::expected<void, std::string> serve() {
  service::init_from_environment();
  http::prepare_process();
  const auto dir = data_dir();
  // The folder and the port are taken before anything else happens: a start that cannot have
  // them ends without a device, the bus, a file or the history touched.
  // A start refused for its port leaves no folder behind that it made itself.
  std::vector<std::filesystem::path> made;
  {
    std::error_code ec;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec) && !ec; p = p.parent_path()) {
      made.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  if (auto locked = lock_data_dir(dir); !locked) return std::unexpected(locked.error());
  // Read once: a restore leaves the local file "port" in place.
  const std::uint16_t http_port = port();
  auto listener = take_port(http_port);
  if (!listener) {
    if (!made.empty()) {
      std::error_code ec;
      std::filesystem::remove(dir / kDataLockFile, ec);
      for (const auto& p : made)
        if (!std::filesystem::remove(p, ec)) break;  // only empty folders go
    }
    return std::unexpected(listener.error());
  }
  auto app = start_up(dir, http_port);
  if (!app) return std::unexpected(app.error());

  auto server = std::make_shared<http::Server>(build_router(*app, auth::builtin_reset_key()), auth::middleware);
  server->listen_on(std::move(*listener));
  set_bound_port(server->local_port());
  // Kept until the end of the run: further signals while draining are taken and have no effect.
  auto signals = std::make_shared<net::signal_set>(qlm_core::io(), SIGINT, SIGTERM);
  net::co_spawn(qlm_core::io(), stop_on_signal(signals, server), net::detached);
  net::co_spawn(qlm_core::io(), stop_on_restart(server), net::detached);
  qlm_core::log::info(kServeLog, "KNX Quillmere " + std::string(VERSION) + " läuft auf http://localhost:" +
                                std::to_string(http_port) + " (Daten: " + shown_dir(dir).string() + ")");
  service::ready();

  qlm_core::block_on(server->run());
  finish(**app);
  return {};
}

void keep_mac_awake() {
  if (qlm_core::env_var("QLM_PLATFORM") != "Mac-App") return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string tool = "/usr/bin/caffeinate", i = "-i", w = "-w", pid = std::to_string(getpid());
  char* argv[] = {tool.data(), i.data(), w.data(), pid.data(), nullptr};
  pid_t child = 0;
  // Neither waited for nor stopped: it ends by itself when this process ends.
  (void)posix_spawn(&child, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace qlm_box
