// qlm-app-headless: the desktop app without a display. It runs the app's whole logic with its
// models, and serves the control socket named by QLM_APP_CONTROL; QLM_APP_VIRTUAL_CLOCK "1"
// runs its timers on a clock that only the control socket moves.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <glib-unix.h>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/control.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_app_platform/agents.hpp"
#include "qlm_app_platform/control_server.hpp"
#include "qlm_app_platform/platform.hpp"
#include "qlm_core/env.hpp"

namespace {

using namespace qlm_app_platform;

// The drawn parts as models: the status title, the main menu and the alert shown.
class HeadlessUi : public qlm_app::Ui {
 public:
  explicit HeadlessUi(GlibDispatcher& d) : dispatcher_(d) {}
  void set_status_title(const std::string& title) override { title_ = title; }
  void set_main_menu(const std::vector<qlm_app::MenuItem>&) override {}
  void set_status_menu(const std::vector<qlm_app::MenuItem>&) override {}
  void show_alert(const qlm_app::Alert&) override { ++alerts_shown_; }
  void bring_to_front() override { ++fronts_; }
  void terminate() override {
    terminated_ = true;
    dispatcher_.quit();
  }
  nlohmann::json state() const {
    return {{"statusTitle", title_}, {"alertsShown", alerts_shown_}, {"broughtToFront", fronts_}};
  }

 private:
  GlibDispatcher& dispatcher_;
  std::string title_;
  int alerts_shown_ = 0;
  int fronts_ = 0;
  bool terminated_ = false;
};

qlm_app::AppDelegate* g_app = nullptr;

// SIGTERM, SIGINT and SIGHUP: a quit that another process sends.
gboolean on_quit_signal(gpointer) {
  if (g_app) g_app->terminate(true);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const auto launch = launch_from_environment();
  qlm_app::set_app_lang(qlm_app::app_lang_for(launch.preferred));

  GlibDispatcher dispatcher(qlm_core::env_var("QLM_APP_VIRTUAL_CLOCK") == "1");
  PosixProc proc;
  FileSettings settings(settings_file(launch.home));
  TokenKeepAwake keep_awake;
  RecordingOpener opener;
  HeadlessUi ui(dispatcher);
  Syslog log;
  CurlHttp http(dispatcher);
  AvahiDnsSd dnssd;
  PosixUdp udp(dispatcher);
  // The service manager's form: QLM_APP_AGENT "launchd" or "systemd" (the default here).
  std::unique_ptr<qlm_app::AgentBackend> agents;
  if (qlm_core::env_var("QLM_APP_AGENT") == "launchd")
    agents = std::make_unique<LaunchdAgents>(launch.home, ::getuid(), proc);
  else
    agents = std::make_unique<SystemdAgents>(config_home(launch.home), proc, dispatcher);

  qlm_app::AppDelegate app({dispatcher, http, proc, settings, keep_awake, opener, ui, log, agents.get(), nullptr, &dnssd, &udp},
                           launch);
  g_app = &app;

  std::unique_ptr<ControlServer> control;
  if (auto path = qlm_core::env_var("QLM_APP_CONTROL"); path && !path->empty()) {
    qlm_app::ControlHooks hooks{
        [&](std::int64_t ms) {
          if (!dispatcher.virtual_clock()) return false;
          dispatcher.advance(ms);
          return true;
        },
        [&] {
          return nlohmann::json{{"ui", ui.state()},
                                {"keepAwake", {{"held", keep_awake.held()}, {"reason", keep_awake.reason()}}},
                                {"opened", opener.calls()},
                                {"virtualClock", dispatcher.virtual_clock()},
                                {"clockMs", dispatcher.now_ms()}};
        },
        nullptr, nullptr};
    control = std::make_unique<ControlServer>(*path, app, std::move(hooks));
    if (!control->ok()) std::fprintf(stderr, "Steuer-Socket %s nicht eingerichtet\n", path->c_str());
  }

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &on_quit_signal, nullptr);
  dispatcher.post([&] { app.applicationDidFinishLaunching(); });
  dispatcher.run();
  g_app = nullptr;
  return 0;
}
