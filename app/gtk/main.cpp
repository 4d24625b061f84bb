// QuillmereMain on Linux: the desktop app drawn with GTK 3, WebKitGTK and an application
// indicator, on the ports of the app's logic. A GtkApplication's main loop is the dispatcher.
// QLM_APP_CONTROL names the control socket; QLM_APP_VIRTUAL_CLOCK "1" runs the app's timers on a
// clock that only the control socket moves.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <glib-unix.h>

#include "gtk_backend.hpp"
#include "qlm_app/control.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_app_platform/agents.hpp"
#include "qlm_app_platform/control_server.hpp"
#include "qlm_app_platform/platform.hpp"
#include "qlm_core/env.hpp"

namespace {

using namespace qlm_app_platform;
namespace fs = std::filesystem;

struct Main {
  qlm_app::Launch launch;
  GlibDispatcher dispatcher;
  PosixProc proc;
  FileSettings settings;
  qlm_gtk::GioOpener opener;
  Syslog log;
  CurlHttp http;
  AvahiDnsSd dnssd;
  PosixUdp udp;
  std::unique_ptr<qlm_app::AgentBackend> agents;
  std::unique_ptr<qlm_gtk::InhibitKeepAwake> keep_awake;
  std::unique_ptr<qlm_gtk::GtkUi> ui;
  std::unique_ptr<qlm_gtk::GtkWebView> web;
  std::unique_ptr<qlm_app::AppDelegate> app;
  std::unique_ptr<ControlServer> control;
  bool launched = false;

  explicit Main(qlm_app::Launch l)
      : launch(std::move(l)),
        dispatcher(qlm_core::env_var("QLM_APP_VIRTUAL_CLOCK") == "1"),
        settings(settings_file(launch.home)),
        http(dispatcher),
        udp(dispatcher) {
    // The service manager's form: QLM_APP_AGENT "launchd" or "systemd" (the default here).
    if (qlm_core::env_var("QLM_APP_AGENT") == "launchd")
      agents = std::make_unique<LaunchdAgents>(launch.home, ::getuid(), proc);
    else
      agents = std::make_unique<SystemdAgents>(config_home(launch.home), proc, dispatcher);
  }

  // The application's startup: the drawn parts and the app's controller.
  void startup(GtkApplication* gapp) {
    const fs::path folder = "at.brennick.knx-quillmere";
    keep_awake = std::make_unique<qlm_gtk::InhibitKeepAwake>(gapp);
    ui = std::make_unique<qlm_gtk::GtkUi>(gapp, fs::path(g_get_user_cache_dir()) / folder);
    web = std::make_unique<qlm_gtk::GtkWebView>(gapp, *ui, settings,
                                                fs::path(g_get_user_data_dir()) / folder / "webkit");
    app = std::make_unique<qlm_app::AppDelegate>(
        qlm_app::Ports{dispatcher, http, proc, settings, *keep_awake, opener, *ui, log, agents.get(), web.get(),
                       &dnssd, &udp},
        launch);
    ui->attach(app.get());
    web->attach(app.get());
    qlm_gtk::watch_power_off([this] { app->willPowerOff(); });
    if (auto path = qlm_core::env_var("QLM_APP_CONTROL"); path && !path->empty()) {
      qlm_app::ControlHooks hooks{
          [this](std::int64_t ms) {
            if (!dispatcher.virtual_clock()) return false;
            dispatcher.advance(ms);
            return true;
          },
          [this] {
            auto s = web->state();
            s["ui"] = ui->state();
            s["keepAwake"] = keep_awake->state();
            s["opened"] = opener.calls();
            s["virtualClock"] = dispatcher.virtual_clock();
            s["clockMs"] = dispatcher.now_ms();
            s["gtk"] = true;
            return s;
          },
          [this](const nlohmann::json& cmd, qlm_gtk::Reply reply) {
            const auto what = cmd.value("do", "");
            if (what == "answer") return ui->answer(cmd, reply);
            if (what == "reopen") {
              // As a second start of the program does it: the application's activate.
              g_application_activate(G_APPLICATION(g_application_get_default()));
              reply({{"ok", true}});
              return true;
            }
            return web->command(cmd, reply);
          },
          [this] { ui->sync(); }};
      control = std::make_unique<ControlServer>(*path, *app, std::move(hooks));
      if (!control->ok()) std::fprintf(stderr, "Steuer-Socket %s nicht eingerichtet\n", path->c_str());
    }
  }

  // The first activate launches the app; every later one (a second start of the program) is
  // the reopen.
  void activate() {
    if (!launched) {
      launched = true;
      app->applicationDidFinishLaunching();
      // The window opens soon: WebKit's network process starts meanwhile.
      if (qlm_app::saved_flag_true_by_default(settings, "openAtStart")) web->warm_up();
    } else {
      app->applicationShouldHandleReopen();
    }
  }

  void shutdown() {
    control.reset();
    app.reset();
    web.reset();
    ui.reset();
  }
};

Main* g_main = nullptr;

// SIGTERM, SIGINT and SIGHUP: a quit that another process sends.
gboolean on_quit_signal(gpointer) {
  if (g_main && g_main->app) g_main->app->terminate(true);
  return G_SOURCE_CONTINUE;
}

// A session bus to make the program unique on; none (or a disabled one) runs it as a single
// instance that is not unique.
bool has_session_bus() {
  const auto a = qlm_core::env_var("DBUS_SESSION_BUS_ADDRESS");
  return a && !a->empty() && !a->starts_with("disabled:");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto launch = launch_from_environment();
  qlm_app::set_app_lang(qlm_app::app_lang_for(launch.preferred));
  Main m(std::move(launch));
  g_main = &m;

  GtkApplication* gapp = gtk_application_new(
      "at.brennick.knx-quillmere", has_session_bus() ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(gapp, "startup", G_CALLBACK(+[](GtkApplication* a, gpointer p) {
                     // The app lives in the status area: no window keeps it running.
                     g_application_hold(G_APPLICATION(a));
                     static_cast<Main*>(p)->startup(a);
                   }),
                   &m);
  g_signal_connect(gapp, "activate", G_CALLBACK(+[](GtkApplication*, gpointer p) { static_cast<Main*>(p)->activate(); }),
                   &m);
  g_signal_connect(gapp, "shutdown", G_CALLBACK(+[](GtkApplication*, gpointer p) { static_cast<Main*>(p)->shutdown(); }),
                   &m);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &on_quit_signal, nullptr);
  const int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  g_object_unref(gapp);
  g_main = nullptr;
  return status;
}
