// The background service and the login item in launchd's form, with a launchctl on PATH that
// really starts the agents (tests/support/fake_launchctl.py), in network namespaces of the
// tests' own; the switches through the control socket.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app_harness.hpp"
#include "fake_launchd.hpp"
#include "fake_systemd.hpp"
#include "qlm_app_platform/agents.hpp"
#include "qlm_test/curl.hpp"

namespace qlm_app::test {
namespace {

using qlm_test::curl;

json plist_of(const fs::path& file) {
  qlm_test::Process py({qlm_test::kPython, "-c",
                        "import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],'rb'))))",
                        file.string()});
  py.wait(10000);
  return json::parse(py.output(), nullptr, false);
}

TEST(AppService, OnWithARunningChild) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle;
  AppRun app(bundle, launchd.env());
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == child; }, 15000));
  switch_to_service(app, launchd);
  EXPECT_EQ(box_log_count(app, "Beendet, Verlauf gespeichert", 1), 1u);
  EXPECT_EQ(qlm_test::read_text(app.data() / "port"), "8790");
  const auto token = qlm_test::read_text(app.data() / "app-token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(launchd.calls(), (std::vector<std::vector<std::string>>{
                                 {"bootout", uid_target(kService)},
                                 {"bootstrap", uid_target(), (app.home() / "Library/LaunchAgents" / (kService + ".plist")).string()}}));
  const auto plist = plist_of(app.home() / "Library/LaunchAgents" / (kService + ".plist"));
  EXPECT_EQ(plist, (json{{"Label", kService},
                         {"ProgramArguments", {(bundle.path() / "Contents/Resources/qlm-box").string()}},
                         {"RunAtLoad", true},
                         {"KeepAlive", true},
                         {"ThrottleInterval", 5},
                         {"EnvironmentVariables", {{"QLM_SERVICE", "1"}, {"QLM_PLATFORM", "Mac-App"}}}}));
  const auto st = json::parse(curl(8790, {"/api/state"}).body, nullptr, false);
  EXPECT_EQ(st["mac"]["service"], true);
  EXPECT_EQ(st["platform"], "Mac-App · Dienst");
  EXPECT_EQ(json::parse(curl(8790, {"-H", "x-qlm-app: " + token, "/api/auth"}).body, nullptr, false)["this_device"], true);
  EXPECT_TRUE(AppRun::wait_until([&] { return count_of(qlm_test::read_text(app.box_log()), "läuft auf") == 2; }, 10000));
  EXPECT_EQ(app.state()["external"], true);
  EXPECT_EQ(app.state()["service"]["enabled"], true);

  // With the service registered the quit asks nothing, and the service box goes on.
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "now");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(health(8790)["pid"], launchd.program_pid(kService));

  // The next start waits for the service and starts no child.
  AppRun again(bundle, launchd.env(), app.shared_home());
  ASSERT_TRUE(advance_until(again, [&] { return again.state()["window"]["shown"] == true; }));
  const auto s = again.state();
  EXPECT_EQ(s["external"], true);
  EXPECT_TRUE(s["box"].is_null());
  EXPECT_EQ(s["port"], 8790);

  // Off: the service goes, the child comes 2.0 s later.
  again.cmd({{"do", "menu"}, {"action", "toggleService"}});
  EXPECT_EQ(again.state()["alert"]["buttons"], json::array({"Ausschalten", "Abbrechen"}));
  again.cmd({{"do", "answer"}, {"button", "Ausschalten"}});
  EXPECT_EQ(launchd.calls().back(), (std::vector<std::string>{"bootout", uid_target(kService)}));
  EXPECT_FALSE(fs::exists(app.home() / "Library/LaunchAgents" / (kService + ".plist")));
  EXPECT_EQ(again.state()["external"], false);
  ASSERT_TRUE(AppRun::wait_until([&] { return !health(8790).is_object(); }, 10000));
  again.advance(1900);
  EXPECT_TRUE(again.state()["box"].is_null());
  again.advance(100);
  ASSERT_NE(again.child_pid(), 0);
  EXPECT_EQ(again.state()["restarts"], 0);
}

TEST(AppService, QuitQuestionsFirstButtonAndRefusedRegistration) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  // A file where the LaunchAgents folder belongs: the registration fails.
  fs::create_directories(home->path() / "Library");
  qlm_test::write_text(home->path() / "Library/LaunchAgents", "");
  AppRun app(bundle, launchd.env(), home);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == child; }, 15000));
  app.cmd({{"do", "quit"}});
  app.cmd({{"do", "answer"}, {"button", "Als Dienst weiterlaufen lassen"}});
  // The child stopped in order, then the alert, and the child started again.
  ASSERT_TRUE(advance_until(app, [&] { return app.state()["alert"].is_object(); }));
  const auto s = app.state();
  EXPECT_EQ(s["alert"]["message"], "Dienst nicht eingerichtet");
  EXPECT_NE(s["alert"]["informative"].get<std::string>().find("LaunchAgents"), std::string::npos) << s["alert"];
  EXPECT_EQ(s["quitting"], false);
  ASSERT_TRUE(s["box"].is_object());
  EXPECT_NE(s["box"]["pid"], child);
  EXPECT_EQ(s["box"]["running"], true);
  EXPECT_TRUE(launchd.calls().empty());
  EXPECT_TRUE(process_alive(app.pid()));

  // The folder in order: the first button registers the service, and the app runs on.
  app.cmd({{"do", "answer"}, {"index", 0}});
  fs::remove(home->path() / "Library/LaunchAgents");
  app.cmd({{"do", "quit"}});
  app.cmd({{"do", "answer"}, {"button", "Als Dienst weiterlaufen lassen"}});
  switch_to_service(app, launchd);
  EXPECT_TRUE(process_alive(app.pid()));
  EXPECT_EQ(app.state()["service"]["enabled"], true);
}

TEST(AppService, BoxOnThisMacOffAndOn) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  fs::create_directories(home->path() / ".config/at.brennick.knx-quillmere");
  const json boxes = json::array({{{"id", "BOX-00000001"}, {"name", "Keller"}, {"url", "http://127.0.0.2:8791/"}}});
  qlm_test::write_text(home->path() / ".config/at.brennick.knx-quillmere/defaults.json",
                       json{{"boxes", boxes.dump()}}.dump());
  AppRun app(bundle, launchd.env(), home);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == child; }, 15000));
  app.cmd({{"do", "menu"}, {"action", "toggleRunLocal"}});
  EXPECT_EQ(app.state()["alert"]["message"], "Box auf diesem Mac beenden?");
  app.cmd({{"do", "answer"}, {"button", "Beenden"}});
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["running"] == false; }, 15000));
  app.advance(10000);
  auto s = app.state();
  EXPECT_EQ(s["settings"]["runLocal"], false);
  EXPECT_TRUE(s["awake"].is_null());
  EXPECT_EQ(s["currentURL"], "http://127.0.0.2:8791/");
  EXPECT_EQ(box_log_count(app, "Beendet, Verlauf gespeichert", 1), 1u);

  // On again: a child on the same port without a search, this Mac shown 1.5 s later.
  app.cmd({{"do", "menu"}, {"action", "toggleRunLocal"}});
  const int again = app.child_pid();
  ASSERT_NE(again, 0);
  EXPECT_NE(again, child);
  s = app.state();
  EXPECT_EQ(s["restarts"], 0);
  EXPECT_TRUE(s["awake"].is_number());
  EXPECT_EQ(s["currentURL"], "http://127.0.0.2:8791/");
  app.advance(1500);
  EXPECT_TRUE(app.state()["currentURL"].is_null());
}

TEST(AppService, LoginItemInLaunchdForm) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  fs::create_directories(home->path() / ".config/at.brennick.knx-quillmere");
  qlm_test::write_text(home->path() / ".config/at.brennick.knx-quillmere/defaults.json",
                       json{{"runLocal", false}}.dump());
  AppRun app(bundle, launchd.env(), home);
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["window"]["shown"] == true; }, 10000));
  const auto file = home->path() / "Library/LaunchAgents" / (kLogin + ".plist");
  app.cmd({{"do", "menu"}, {"action", "toggleLogin"}});
  EXPECT_EQ(plist_of(file), (json{{"Label", kLogin},
                                  {"ProgramArguments",
                                   {(bundle.path() / "Contents/MacOS/open").string(), "-a", bundle.path().string()}},
                                  {"RunAtLoad", true}}));
  EXPECT_EQ(launchd.calls(), (std::vector<std::vector<std::string>>{{"bootout", uid_target(kLogin)}}));
  app.cmd({{"do", "menu"}, {"action", "toggleLogin"}});
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(home->path() / "Library/LaunchAgents");
  qlm_test::write_text(home->path() / "Library/LaunchAgents", "");
  app.cmd({{"do", "menu"}, {"action", "toggleLogin"}});
  const auto alert = app.state()["alert"];
  EXPECT_EQ(alert["message"], "Autostart nicht geändert");
  const std::string info = alert["informative"];
  EXPECT_TRUE(info.ends_with("\nAlternativ: Systemeinstellungen → Allgemein → Anmeldeobjekte.")) << info;
  EXPECT_NE(info.find("LaunchAgents"), std::string::npos) << info;
  // Open window at start: absent counts as true, so the first switch stores false.
  app.cmd({{"do", "menu"}, {"action", "toggleOpenAtStart"}});
  EXPECT_EQ(app.state()["settings"]["openAtStart"], false);
  app.cmd({{"do", "menu"}, {"action", "toggleOpenAtStart"}});
  EXPECT_EQ(app.state()["settings"]["openAtStart"], true);
}

TEST(AppService, SystemdForm) {
  qlm_test::TempDir bin, config, record;
  qlm_test::write_text(bin / "systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (record / "calls").string() + "\"\n");
  ::chmod((bin / "systemctl").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  struct NoProc : Proc {
    std::expected<std::shared_ptr<Child>, std::string> spawn(const SpawnSpec& s, std::function<void(ExitStatus)>) override {
      spawned.push_back(s);
      return std::unexpected("nicht hier");
    }
    int own_pid() const override { return 1; }
    std::vector<std::string> environment() const override { return {}; }
    std::vector<SpawnSpec> spawned;
  } proc;
  qlm_app_platform::GlibDispatcher dispatcher(false);
  qlm_app_platform::SystemdAgents agents(config.path(), proc, dispatcher);
  const std::string odd = "/Apps/Mein \"100%\" Paket\\.app";
  const auto service = service_spec(odd);
  ASSERT_TRUE(agents.registerAgent(service));
  EXPECT_EQ(qlm_test::read_text(config / "systemd/user/at.brennick.knx-quillmere.box.service"),
            "[Unit]\nDescription=KNX Quillmere (at.brennick.knx-quillmere.box)\n\n[Service]\n"
            "ExecStart=\"/Apps/Mein \\\"100%%\\\" Paket\\\\.app/Contents/Resources/qlm-box\"\n"
            "Environment=QLM_PLATFORM=Mac-App\nEnvironment=QLM_SERVICE=1\nRestart=always\nRestartSec=5\n\n"
            "[Install]\nWantedBy=default.target\n");
  EXPECT_TRUE(agents.enabled(service));
  agents.kickstart(service);
  ASSERT_EQ(proc.spawned.size(), 1u);
  EXPECT_EQ(proc.spawned[0].args,
            (std::vector<std::string>{"--user", "restart", "at.brennick.knx-quillmere.box.service"}));
  ASSERT_TRUE(agents.unregisterAgent(service));
  EXPECT_FALSE(agents.enabled(service));
  // What a registration or removal leaves is known without asking systemd again.
  EXPECT_EQ(qlm_test::read_text(record / "calls"),
            "--user daemon-reload\n--user enable --now --no-block at.brennick.knx-quillmere.box.service\n"
            "--user disable --now at.brennick.knx-quillmere.box.service\n--user daemon-reload\n");
  const auto login = login_item_spec(odd);
  ASSERT_TRUE(agents.registerAgent(login));
  EXPECT_EQ(qlm_test::read_text(config / "autostart/at.brennick.knx-quillmere.login.desktop"),
            "[Desktop Entry]\nType=Application\nName=KNX Quillmere\n"
            "Exec=\"/Apps/Mein \\\\\"100%%\\\\\" Paket\\\\\\\\.app/Contents/MacOS/open\" -a "
            "\"/Apps/Mein \\\\\"100%%\\\\\" Paket\\\\\\\\.app\"\nX-GNOME-Autostart-enabled=true\n");
  // Only written, never started; enabled while the entry is there.
  EXPECT_TRUE(agents.enabled(login));
  EXPECT_EQ(count_of(qlm_test::read_text(record / "calls"), "\n"), 4u);
  ::setenv("PATH", old_path.c_str(), 1);
}

// ---------------------------------------------------------------- systemd's form end to end

// The status menu's service switch and the box line.
struct ServiceMenu {
  std::string check, line;
};
ServiceMenu service_menu(AppRun& app) {
  ServiceMenu m;
  const auto menus = app.cmd({{"do", "menus"}});
  for (const auto& i : menus["status"]) {
    if (i.value("action", "") == "toggleService") m.check = i["check"];
    if (i.value("title", "").starts_with("Box läuft")) m.line = i["title"];
  }
  return m;
}

// The app's child answering on 8790, then the switch to the service; the child's pid (0: none).
int child_then_service_switch(AppRun& app) {
  const int child = app.child_pid();
  if (child == 0 || !AppRun::wait_until([&] { return health(8790)["pid"] == child; }, 15000)) return 0;
  app.cmd({{"do", "menu"}, {"action", "toggleService"}});
  return child;
}

TEST(AppService, SystemdRefusedLeavesNothingRegistered) {
  OWN_NETNS();
  FakeSystemd systemd(true);
  AppBundle bundle;
  AppRun app(bundle, systemd.env());
  const int child = child_then_service_switch(app);
  ASSERT_NE(child, 0);
  ASSERT_TRUE(advance_until(app, [&] { return app.state()["alert"].is_object(); }));
  auto s = app.state();
  EXPECT_EQ(s["alert"]["message"], "Dienst nicht eingerichtet");
  EXPECT_NE(s["alert"]["informative"].get<std::string>().find("Failed to connect to bus"), std::string::npos)
      << s["alert"];
  app.cmd({{"do", "answer"}, {"index", 0}});
  // Nothing of the refused registration is left, and the box runs as the app's child again.
  EXPECT_FALSE(fs::exists(app.home() / ".config/systemd/user" / kServiceUnit));
  s = app.state();
  EXPECT_EQ(s["service"]["enabled"], false);
  EXPECT_EQ(s["external"], false);
  const int again = app.child_pid();
  ASSERT_NE(again, 0);
  EXPECT_NE(again, child);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == again; }, 15000));
  const auto menu = service_menu(app);
  EXPECT_EQ(menu.check, "off");
  EXPECT_EQ(menu.line, "Box läuft in der App · Port 8790");
  // The quit asks, as energy control ends with it.
  quit_in_order(app);

  // The next start runs its own child at once.
  AppRun next(bundle, systemd.env(), app.shared_home());
  const int third = next.child_pid();
  ASSERT_NE(third, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == third; }, 15000));
  EXPECT_EQ(next.state()["external"], false);
}

TEST(AppService, SystemdRegisteredButSilentStartsTheChild) {
  OWN_NETNS();
  FakeSystemd systemd(false);
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  // A unit that systemd reports enabled, whose box never comes.
  fs::create_directories(home->path() / ".config/systemd/user");
  qlm_test::write_text(home->path() / ".config/systemd/user" / kServiceUnit, "[Service]\nExecStart=/bin/false\n");
  systemd.mark_enabled(home->path());
  AppRun app(bundle, systemd.env(), home);
  // Once systemd has answered that the service is registered.
  EXPECT_TRUE(AppRun::wait_until([&] { return app.state()["external"] == true; }, 5000));
  // 20 probes 0.5 s apart, then the app's own child.
  ASSERT_TRUE(advance_until(app, [&] { return app.state()["box"].is_object(); }));
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == child; }, 15000));
  app.advance(30000);
  EXPECT_EQ(count_of(app.output(), "Der Dienst der Box antwortet nicht, die App startet die Box selbst"), 1u)
      << app.output();
  EXPECT_EQ(app.state()["box"]["pid"], child);
  EXPECT_EQ(service_menu(app).line, "Box läuft in der App · Port 8790");
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "later");
  EXPECT_EQ(app.state()["alert"]["message"], "Energiesteuerung beenden?");
}

TEST(AppService, SystemdAcceptedRunsTheService) {
  OWN_NETNS();
  FakeSystemd systemd(false);
  AppBundle bundle;
  AppRun app(bundle, systemd.env());
  const int child = child_then_service_switch(app);
  ASSERT_NE(child, 0);
  ASSERT_TRUE(advance_until(app, [&] { return systemd.program_pid() != 0 && health(8790)["pid"] == systemd.program_pid(); }));
  EXPECT_TRUE(fs::exists(app.home() / ".config/systemd/user" / kServiceUnit));
  // The app's state and menus follow once its wait for the service box has seen it answer.
  ASSERT_TRUE(advance_until(app, [&] { return service_menu(app).check == "on"; }));
  EXPECT_EQ(app.state()["service"]["enabled"], true);
  EXPECT_EQ(app.state()["external"], true);
  EXPECT_EQ(service_menu(app).line, "Box läuft als Dienst · Port 8790");
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "now");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(health(8790)["pid"], systemd.program_pid());

  // The next start waits for the service and starts no child; off brings the child back.
  AppRun again(bundle, systemd.env(), app.shared_home());
  ASSERT_TRUE(advance_until(again, [&] { return again.state()["window"]["shown"] == true; }));
  EXPECT_TRUE(again.state()["box"].is_null());
  again.cmd({{"do", "menu"}, {"action", "toggleService"}});
  again.cmd({{"do", "answer"}, {"button", "Ausschalten"}});
  ASSERT_TRUE(AppRun::wait_until([&] { return again.state()["external"] == false; }, 10000));
  EXPECT_FALSE(fs::exists(again.home() / ".config/systemd/user" / kServiceUnit));
  // The last change is the reload; the app may ask "is-enabled" after it, as it does whenever the
  // unit's files change.
  auto calls = systemd.calls();
  std::erase_if(calls, [](const std::vector<std::string>& c) { return c.size() > 1 && c[1] == "is-enabled"; });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"--user", "daemon-reload"}));
  ASSERT_TRUE(AppRun::wait_until([&] { return !health(8790).is_object(); }, 10000));
  again.advance(2000);
  const int back = again.child_pid();
  ASSERT_NE(back, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == back; }, 15000));
}

// systemctl disable and enable by someone else: the app's menu follows within moments, not only
// when its kept answer runs out.
TEST(AppService, SystemdChangedBehindTheAppsBack) {
  OWN_NETNS();
  FakeSystemd systemd(false);
  AppBundle bundle;
  AppRun app(bundle, systemd.env());
  ASSERT_NE(child_then_service_switch(app), 0);
  ASSERT_TRUE(advance_until(app, [&] { return service_menu(app).check == "on"; }));
  // Within two refreshes of the menus (10 s of the app's clock, a few seconds of real time).
  systemd.run(app.home(), {"disable", kServiceUnit});
  EXPECT_TRUE(advance_until(app, [&] { return service_menu(app).check == "off"; }, 20));
  EXPECT_EQ(app.state()["service"]["enabled"], false);
  systemd.run(app.home(), {"enable", kServiceUnit});
  EXPECT_TRUE(advance_until(app, [&] { return service_menu(app).check == "on"; }, 20));
  EXPECT_EQ(app.state()["service"]["enabled"], true);
}

// The longest wait for an answer of the control socket, asked every 100 ms on a thread of its
// own while it lives.
class AnswerWatch {
 public:
  explicit AnswerWatch(fs::path sock)
      : thread_([this, sock = std::move(sock)] {
          while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            const bool answered = control_command(sock, {{"do", "state"}}).contains("ok");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            if (!answered) ++unanswered_;
            longest_ = std::max<std::int64_t>(longest_, ms.count());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~AnswerWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t longest() const { return longest_; }
  int unanswered() const { return unanswered_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_{0};
  std::atomic<int> unanswered_{0};
  std::thread thread_;
};

// Until `pred` holds, the app's clock moving on: false after `real_ms` of real time.
bool advance_within(AppRun& app, const std::function<bool()>& pred, int real_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    app.advance(250);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A systemctl that never ends, on each of its commands in turn: the app goes on answering, the
// call counts as refused after its time-out, a box serves, and SIGTERM ends the app.
TEST(AppService, SystemdThatHangsFreezesNothing) {
  OWN_NETNS(400000);
  for (const std::string command : {"is-enabled", "daemon-reload", "enable", "disable"}) {
    SCOPED_TRACE(command);
    FakeSystemd systemd(false);
    AppBundle bundle;
    auto home = std::make_shared<qlm_test::TempDir>();
    if (command == "is-enabled") {
      // Registered in an earlier run: the launch asks.
      fs::create_directories(home->path() / ".config/systemd/user");
      qlm_test::write_text(home->path() / ".config/systemd/user" / kServiceUnit, "[Service]\nExecStart=/bin/false\n");
      systemd.mark_enabled(home->path());
    }
    if (command != "disable") systemd.hang(command);
    AppRun app(bundle, systemd.env(), home);
    AnswerWatch watch(app.socket());
    if (command == "disable") {
      ASSERT_NE(child_then_service_switch(app), 0);
      ASSERT_TRUE(advance_until(app, [&] { return service_menu(app).check == "on"; }));
      systemd.hang(command);
      app.cmd({{"do", "menu"}, {"action", "toggleService"}});
      app.cmd({{"do", "answer"}, {"button", "Ausschalten"}});
    } else if (command != "is-enabled") {
      ASSERT_NE(child_then_service_switch(app), 0);
      // Refused once systemctl has not answered in time; the alert says so.
      ASSERT_TRUE(advance_within(app, [&] { return app.state()["alert"].is_object(); }, 15000));
      const auto alert = app.state()["alert"];
      EXPECT_EQ(alert["message"], "Dienst nicht eingerichtet");
      const std::string why = alert["informative"];
      EXPECT_TRUE(why.starts_with("systemctl --user " + command)) << why;
      EXPECT_NE(why.find(": keine Antwort nach 4 s"), std::string::npos) << why;
      app.cmd({{"do", "answer"}, {"index", 0}});
      EXPECT_FALSE(fs::exists(home->path() / ".config/systemd/user" / kServiceUnit));
    }
    // Energy control goes on; a launch that got no answer says so.
    EXPECT_TRUE(advance_within(app, [&] { return health(8790).is_object(); }, 15000)) << app.output();
    if (command == "is-enabled") {
      EXPECT_NE(app.output().find("Der Dienstverwalter sagt nicht, ob der Dienst der Box eingerichtet ist"),
                std::string::npos)
          << app.output();
    }
    EXPECT_LE(watch.longest(), 2000);
    EXPECT_EQ(watch.unanswered(), 0);
    watch.stop();
    ::kill(app.pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(advance_within(app, [&] { return (status = app.wait_exit(10)) != -1; }, 15000));
    EXPECT_EQ(status, 0) << app.output();
  }
}

// A systemctl that answers late (its work done) or never: the app asks systemd and looks at the
// port before it acts, and says what it found. The service box that runs is never joined by a
// child of the app's, and a service that is gone is followed by the child.
TEST(AppService, SystemdLateOrHangingSwitchAsksWhatIsTrue) {
  OWN_NETNS(400000);
  struct Case {
    std::string command;
    bool hangs = false;
    bool boxOff = false;  // removed by turning the box on this computer off
  };
  for (const auto& [command, hangs, boxOff] :
       std::vector<Case>{{"enable", false, false}, {"disable", false, false}, {"disable", true, false},
                         {"disable", true, true}}) {
    SCOPED_TRACE(command + (hangs ? " hangs" : " answers late") + (boxOff ? ", the box turned off" : ""));
    FakeSystemd systemd(false);
    AppBundle bundle;
    AppRun app(bundle, systemd.env());
    const auto unit = app.home() / ".config/systemd/user" / kServiceUnit;
    if (command == "disable") {
      ASSERT_NE(child_then_service_switch(app), 0);
      ASSERT_TRUE(advance_until(app, [&] { return service_menu(app).check == "on"; }));
      hangs ? systemd.hang(command) : systemd.slow(command);
      app.cmd({{"do", "menu"}, {"action", boxOff ? "toggleRunLocal" : "toggleService"}});
      app.cmd({{"do", "answer"}, {"button", boxOff ? "Beenden" : "Ausschalten"}});
    } else {
      systemd.slow(command);
      ASSERT_NE(child_then_service_switch(app), 0);
    }
    const int service = systemd.program_pid();
    ASSERT_TRUE(advance_within(app, [&] { return app.output().find("nachgefragt: ") != std::string::npos; }, 30000))
        << app.output();
    app.advance(3000);
    if (command == "enable") {
      // systemd did it: the service serves, the unit stays, and the app starts no child.
      EXPECT_NE(app.output().find("keine Antwort nach 4 s; nachgefragt: eingerichtet ja, läuft ja"), std::string::npos)
          << app.output();
      ASSERT_TRUE(advance_within(app, [&] { return health(8790)["pid"] == systemd.program_pid(); }, 15000));
      app.advance(30000);
      EXPECT_TRUE(app.state()["box"].is_null());
      EXPECT_TRUE(app.state()["alert"].is_null());
      EXPECT_TRUE(fs::exists(unit));
      EXPECT_EQ(service_menu(app).line, "Box läuft als Dienst · Port 8790");
      // So the quit leaves the service box running.
      EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "now");
      EXPECT_EQ(app.wait_exit(), 0);
      EXPECT_EQ(health(8790)["pid"], systemd.program_pid());
    } else if (!hangs) {
      // Late but done: the service is gone and the child follows.
      EXPECT_NE(app.output().find("nachgefragt: eingerichtet nein, läuft nein"), std::string::npos) << app.output();
      EXPECT_TRUE(app.state()["alert"].is_null());
      EXPECT_FALSE(fs::exists(unit));
      ASSERT_TRUE(advance_within(app, [&] { return app.child_pid() != 0 && health(8790)["pid"] == app.child_pid(); }, 15000));
      EXPECT_EQ(service_menu(app).line, "Box läuft in der App · Port 8790");
    } else {
      // Not confirmed and the service box still serving: said, and no child beside it.
      ASSERT_TRUE(advance_within(app, [&] { return app.state()["alert"].is_object(); }, 15000));
      const auto alert = app.state()["alert"];
      EXPECT_EQ(alert["message"], "Dienst nicht ausgeschaltet");
      const std::string why = alert["informative"];
      EXPECT_NE(why.find("systemctl --user disable --now " + kServiceUnit + ": keine Antwort nach 4 s"), std::string::npos)
          << why;
      EXPECT_TRUE(why.ends_with("\nDie Box läuft weiter als Dienst auf Port 8790 (PID " + std::to_string(service) + ").")) << why;
      app.cmd({{"do", "answer"}, {"index", 0}});
      app.advance(30000);
      EXPECT_TRUE(app.state()["box"].is_null());
      EXPECT_EQ(app.state()["external"], true);
      EXPECT_TRUE(fs::exists(unit));
      EXPECT_EQ(health(8790)["pid"], service);
    }
  }
}

// A quit while the switch to the service is under way waits for its end: the service running,
// the app ends and leaves it; refused, the child runs again and the quit asks.
TEST(AppService, QuitDuringTheSwitchToTheService) {
  OWN_NETNS(300000);
  for (const bool done : {true, false}) {
    SCOPED_TRACE(done ? "systemd does it late" : "systemd hangs");
    FakeSystemd systemd(false);
    AppBundle bundle;
    AppRun app(bundle, systemd.env());
    done ? systemd.slow("enable") : systemd.hang("enable");
    ASSERT_NE(child_then_service_switch(app), 0);
    ASSERT_TRUE(advance_within(app, [&] { return count_of(systemd.calls_text(), "\"enable\"") > 0; }, 20000));
    EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "later");
    EXPECT_TRUE(app.state()["alert"].is_null());
    if (done) {
      int status = -1;
      ASSERT_TRUE(advance_within(app, [&] { return (status = app.wait_exit(10)) != -1; }, 40000)) << app.output();
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(fs::exists(app.home() / ".config/systemd/user" / kServiceUnit));
      EXPECT_EQ(health(8790)["pid"], systemd.program_pid());
      continue;
    }
    ASSERT_TRUE(advance_within(app, [&] { return app.state()["alert"].is_object(); }, 30000));
    EXPECT_EQ(app.state()["alert"]["message"], "Dienst nicht eingerichtet");
    app.cmd({{"do", "answer"}, {"index", 0}});
    EXPECT_EQ(app.state()["alert"]["message"], "Energiesteuerung beenden?");
    ASSERT_NE(app.child_pid(), 0);
    app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}});
    ASSERT_TRUE(advance_within(app, [&] { return app.wait_exit(10) == 0; }, 20000));
    EXPECT_FALSE(fs::exists(app.home() / ".config/systemd/user" / kServiceUnit));
  }
}

TEST(AppService, OnAfterTheBoxWasGivenUp) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  const auto history = home->path() / "Library/Application Support/KNX Quillmere/daten/verlauf.db";
  fs::create_directories(history);
  AppRun app(bundle, launchd.env(), home);
  ASSERT_TRUE(advance_until(app, [&] { return app.state()["boxStopped"] == true; }, 200));
  fs::remove_all(history);
  app.cmd({{"do", "menu"}, {"action", "toggleService"}});
  EXPECT_EQ(launchd.calls().size(), 2u);  // at once: bootout, bootstrap
  ASSERT_TRUE(advance_until(app, [&] { return launchd.program_pid(kService) != 0 && health(8790)["pid"] == launchd.program_pid(kService); }));
  EXPECT_EQ(app.state()["external"], true);
}

}  // namespace
}  // namespace qlm_app::test
