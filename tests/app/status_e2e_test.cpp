// The status refresh and the menus end to end: the headless app with the real box as its child
// (or as the service under the launchctl stand-in), the box reading an inverter and a wallbox
// from the test support's peers, and loopback servers standing in for other boxes; each test in
// a network namespace of its own.
#include <signal.h>

#include "app_harness.hpp"
#include "fake_launchd.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"

namespace qlm_app::test {
namespace {

using qlm_test::curl;

const std::string kSettings = ".config/at.brennick.knx-quillmere/defaults.json";

// Writes the app's settings before its start.
void settings(const fs::path& home, const json& values) {
  fs::create_directories((home / kSettings).parent_path());
  qlm_test::write_text(home / kSettings, values.dump());
}

// The status menu's titles, in order.
std::vector<std::string> titles(AppRun& app) {
  std::vector<std::string> out;
  const auto menus = app.cmd({{"do", "menus"}});
  for (const auto& i : menus["status"]) out.push_back(i.value("title", "---"));
  return out;
}

// The grey text of the status menu's wrapped item with this bold title; null without one.
json wrapped_text(AppRun& app, const std::string& title) {
  const auto menus = app.cmd({{"do", "menus"}});
  for (const auto& i : menus["status"])
    if (i.value("title", "") == title && i.contains("wrapped")) return i["wrapped"];
  return nullptr;
}

// The "text" of the object `outer` in the reply of the box on this Mac to GET `path`; null without one.
json served_text(const std::string& path, const std::string& outer) {
  const auto r = json::parse(curl(8790, {path}).body, nullptr, false);
  if (!r.is_object() || !r.contains(outer) || !r[outer].is_object() || !r[outer].contains("text")) return nullptr;
  return r[outer]["text"];
}

// A refresh as when a menu opens, then a wait until `pred` holds.
bool refresh_until(AppRun& app, const std::function<bool()>& pred, int timeout_ms = 10000) {
  app.cmd({{"do", "menuWillOpen"}});
  return AppRun::wait_until(pred, timeout_ms);
}

// A stand-in for a box: health and state, nothing else; every request recorded.
json stand_in_routes(const json& state) {
  return {{"/api/health", {{"body", json{{"ok", true}, {"product", "knx-quillmere"}}.dump()}}},
          {"/api/state", {{"body", state.dump()}}}};
}

TEST(AppStatusE2E, LiveValuesOfTheBoxOnThisMacAndAnotherBox) {
  OWN_NETNS();
  qlm_test::ModbusPeer inverter(qlm_test::inverter_image(), "127.0.118.2", 502);
  const qlm_test::HttpPeer solar(qlm_test::inverter_routes(), "127.0.118.2", 80);
  qlm_test::ModbusPeer wallbox(qlm_test::wallbox_image(), "127.0.118.3", 502);
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  const auto data = home->path() / "Library/Application Support/KNX Quillmere/daten";
  fs::create_directories(data);
  qlm_test::write_text(data / "config.json", R"({"devices": [
    {"id": "wr", "template": "fronius-gen24", "host": "127.0.118.2", "allow_control": false},
    {"id": "wb", "template": "mennekes-amtron-4you", "host": "127.0.118.3", "allow_control": false}]})");
  AppRun app(bundle, {}, home);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  // One tick of the box's control loop with both devices and its energy decision (made after the
  // devices were read), then one advance of the app's 5 s.
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        const auto body = curl(8790, {"/api/state"}).body;
        return body.find(R"("value":3680.0)") != std::string::npos && body.find(R"("value":5230.5)") != std::string::npos &&
               !served_text("/api/energy", "decision").is_null();
      },
      20000));
  app.advance(5000);
  const std::vector<std::string> lines{"PV: 5,2 kW", "Haus: 1,2 kW", "Netz: 1,5 kW Einspeisung",
                                       "Speicher: 55 %, lädt 1,0 kW", "Wallbox: 3,7 kW, Lädt"};
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["lines"] == json(lines); }, 10000)) << app.state()["lines"];
  auto s = app.state();
  EXPECT_EQ(s["status"], " ☀︎ 5,2 kW · 55 %");
  EXPECT_EQ(s["backend"]["ui"]["statusTitle"], " ☀︎ 5,2 kW · 55 %");
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["customerMode"], false);
  EXPECT_TRUE(s["carSoc"].is_null());
  // The box's energy decision follows the lines, and the plan's command once the planner ran.
  // Their texts are the box's own: the decision of GET /api/energy (its reply may come after the
  // state's) and, once the planner has built a plan, the command of the current slot of GET /api/plan.
  EXPECT_TRUE(AppRun::wait_until([&] {
    const auto decision = served_text("/api/energy", "decision");
    return !decision.is_null() && wrapped_text(app, "Quillmere Energy") == decision;
  }, 10000)) << wrapped_text(app, "Quillmere Energy") << served_text("/api/energy", "decision");
  auto menu = titles(app);
  EXPECT_EQ(std::vector<std::string>(menu.begin(), menu.begin() + 5), lines);
  ASSERT_GE(menu.size(), 10u);
  EXPECT_EQ(menu[5], "---");
  EXPECT_EQ(menu[6], "Quillmere Energy");
  EXPECT_EQ(menu[menu[7] == "Fahrplan" ? 9 : 8], "Dieser Mac öffnen") << json(menu);
  ASSERT_TRUE(AppRun::wait_until([&] { return !served_text("/api/plan", "current").is_null(); }, 30000))
      << curl(8790, {"/api/plan"}).body;
  // The plan's current block is read anew on both sides: a busy machine may need a few refreshes
  // (every 5 s) before they meet.
  EXPECT_TRUE(refresh_until(app, [&] { return wrapped_text(app, "Fahrplan") == served_text("/api/plan", "current"); }, 20000))
      << wrapped_text(app, "Fahrplan") << served_text("/api/plan", "current");

  // The box ends (its restart waits for the app's clock): " –", no lines, the waiting item; the
  // values stay.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["running"] == false; }, 10000));
  ASSERT_TRUE(refresh_until(app, [&] { return app.state()["status"] == " –"; }, 20000))
      << app.state()["status"] << app.state()["lines"] << app.output();
  s = app.state();
  EXPECT_EQ(s["lines"], json::array());
  EXPECT_EQ(s["reachable"], false);
  EXPECT_EQ(s["values"]["pv_power"], 5230.5);
  EXPECT_EQ(titles(app).front(), "Box startet …");

  // Another box: a loopback server standing in for it gets no app header and no cookie.
  auto other = std::make_unique<qlm_test::HttpPeer>(
      stand_in_routes({{"box_id", "BOX-00000005"}, {"devices", json::array()}}), "127.0.0.5", 8791);
  app.cmd({{"do", "pickBox"}, {"url", "http://127.0.0.5:8791/"}});
  ASSERT_TRUE(AppRun::wait_until([&] { return other->requests().size() >= 4; }, 10000));
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["reachable"] == true; }, 10000));
  std::set<std::string> paths;
  for (const auto& r : other->requests()) {
    paths.insert(r.path);
    EXPECT_EQ(r.header("X-QLM-App"), "") << r.path;
    EXPECT_EQ(r.header("Cookie"), "") << r.path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/api/state", "/api/vehicles", "/api/energy", "/api/plan"}));
  EXPECT_EQ(app.state()["status"], " KNX");
  other.reset();
  ASSERT_TRUE(refresh_until(app, [&] { return titles(app).front() == "127.0.0.5 nicht erreichbar"; }));
}

TEST(AppStatusE2E, CustomerViewOfAManagedSite) {
  OWN_NETNS();
  AppBundle bundle;
  AppRun app(bundle);
  ASSERT_NE(app.child_pid(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
  ASSERT_TRUE(refresh_until(app, [&] { return app.state()["reachable"] == true; }));
  EXPECT_EQ(app.state()["sitesMenu"]["title"], "Anlagen");
  const auto token = qlm_test::read_text(app.data() / "app-token");
  ASSERT_EQ(curl(8790, {"-H", "Content-Type: application/json", "-H", "Origin: http://127.0.0.1:8790", "--data",
                        R"({"new":"kennwort-1"})", "/api/password"})
                .code,
            200);
  ASSERT_EQ(curl(8790, {"-X", "PUT", "-H", "Content-Type: application/json", "-H", "Cookie: qlm_session=" + token,
                        "--data", R"({"managed":true,"customer_edit":false})", "/api/access"})
                .code,
            200);
  ASSERT_TRUE(refresh_until(app, [&] { return app.state()["customerMode"] == true; }));
  const auto menus = app.cmd({{"do", "menus"}});
  EXPECT_EQ(menus["sites"]["title"], "Anzeige");
  EXPECT_EQ(menus["main"][1]["title"], "Anzeige");
  std::vector<std::string> sites;
  for (const auto& i : menus["sites"]["items"]) sites.push_back(i.value("title", "---"));
  EXPECT_EQ(sites, (std::vector<std::string>{"---", "Dieser Mac öffnen", "Im Browser öffnen", "---",
                                             "In der Menüleiste zeigen", "Beim Start Fenster öffnen"}));
  EXPECT_EQ(titles(app).back(), "KNX Quillmere beenden");
}

TEST(AppStatusE2E, ServiceRequestActedOnOnceAndOnlyForThisMac) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle;
  // Another box asks for the service too, and is the one shown at the start.
  const json asks{{"mac", {{"app", true}, {"service", false}, {"service_requested", true}}}, {"devices", json::array()}};
  qlm_test::HttpPeer other(stand_in_routes(asks), "127.0.0.5", 8791);
  auto home = std::make_shared<qlm_test::TempDir>();
  settings(home->path(), {{"current", "http://127.0.0.5:8791/"}});
  AppRun app(bundle, launchd.env(), home);
  ASSERT_TRUE(AppRun::wait_until([&] { return curl(8790, {"/api/health"}).code == 200; }, 20000)) << app.output();
  ASSERT_TRUE(AppRun::wait_until([&] { return fs::exists(app.data() / "app-token"); }, 10000));
  const auto token = qlm_test::read_text(app.data() / "app-token");
  // The page of the box on this Mac asks for the service, as the desktop app's session.
  const auto asked = curl(8790, {"-X", "POST", "-H", "X-QLM-App: " + token, "/api/mac/service"});
  ASSERT_EQ(asked.code, 200) << asked.body;
  ASSERT_TRUE(AppRun::wait_until([&] { return other.hits("/api/state") >= 1; }, 10000));
  for (int i = 0; i < 2; ++i) {
    const int before = other.hits("/api/state");
    app.advance(5000);
    ASSERT_TRUE(AppRun::wait_until([&] { return other.hits("/api/state") > before; }, 10000));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(launchd.calls().empty());
  EXPECT_EQ(app.state()["switchingService"], false);

  // This Mac shown: the next refresh registers the service, once; the app's own box ends first
  // (its end is waited for on the app's clock).
  app.cmd({{"do", "pickBox"}, {"url", nullptr}});
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["switchingService"] == true; }, 10000));
  const auto bootstrapped = [&] {
    for (const auto& c : launchd.calls())
      if (!c.empty() && c[0] == "bootstrap") return true;
    return false;
  };
  for (int i = 0; i < 40 && !bootstrapped(); ++i) {
    app.advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(bootstrapped()) << json(launchd.calls()).dump() << app.output();
  // Later refreshes, with the service box answering, do nothing more.
  for (int i = 0; i < 3; ++i) {
    app.advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  int bootstraps = 0;
  for (const auto& c : launchd.calls()) bootstraps += !c.empty() && c[0] == "bootstrap";
  EXPECT_EQ(bootstraps, 1);
  EXPECT_EQ(app.state()["service"]["enabled"], true);
}

// Three refreshes on the app's clock, each given time to be answered.
void three_refreshes(AppRun& app) {
  for (int i = 0; i < 3; ++i) {
    app.advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// A first run of the app turns the service on and quits; the service box runs on.
std::shared_ptr<qlm_test::TempDir> service_registered(const AppBundle& bundle, FakeLaunchd& launchd) {
  AppRun first(bundle, launchd.env());
  EXPECT_NE(first.child_pid(), 0);
  EXPECT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
  switch_to_service(first, launchd);
  EXPECT_EQ(first.cmd({{"do", "quit"}})["reply"], "now");
  EXPECT_EQ(first.wait_exit(), 0);
  return first.shared_home();
}

TEST(AppStatusE2E, VersionHandShakeRestartsAnOlderServiceBoxOnce) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle("0.40.0");
  const auto home = service_registered(bundle, launchd);
  const int before = launchd.program_pid(kService);
  ASSERT_NE(before, 0);
  // The next start finds the service (0.39.2, older than the app): one kickstart, and the
  // service box runs again as a new process.
  AppRun app(bundle, launchd.env(), home);
  const auto kick = std::vector<std::string>{"kickstart", "-k", uid_target(kService)};
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["kicked"] == true; }, 10000));
  ASSERT_TRUE(AppRun::wait_until([&] { return launchd.calls().back() == kick; }, 10000));
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        const int now = launchd.program_pid(kService);
        return now != before && health(8790)["pid"] == now;
      },
      20000));
  three_refreshes(app);
  EXPECT_EQ(std::ranges::count(launchd.calls(), kick), 1);
  EXPECT_TRUE(process_alive(app.pid()));
  EXPECT_EQ(app.state()["quitting"], false);
}

TEST(AppStatusE2E, NewerServiceBoxRelaunchesOnlyForAChangedBundle) {
  OWN_NETNS();
  FakeLaunchd launchd;
  AppBundle bundle("0.38.0");
  const auto home = service_registered(bundle, launchd);
  AppRun app(bundle, launchd.env(), home);
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["reachable"] == true; }, 10000));
  const int first = app.pid();
  three_refreshes(app);
  // The bundle on disk is the one this app started from: no relaunch, one line in the log.
  EXPECT_TRUE(process_alive(first));
  EXPECT_EQ(app.state()["quitting"], false);
  const std::string note = "Dienst-Box meldet Version " QLM_VERSION
                           ", die App hat 0.38.0 – kein Neustart, die App auf der Platte ist unverändert";
  EXPECT_EQ(count_of(app.output(), note), 1u) << app.output();
  for (const auto& c : launchd.calls()) EXPECT_NE(c[0], "kickstart");

  // An installed update rewrote the bundle: the next refresh relaunches, the new app reads it.
  qlm_test::write_text(bundle.path() / "Contents/Info.plist", info_plist(QLM_VERSION));
  app.advance(5000);
  ASSERT_EQ(app.wait_exit(20000), 0) << app.output();
  int second = 0;
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        auto s = app.state();
        if (s.contains("pid") && s["pid"] != first) second = s["pid"];
        return second != 0;
      },
      30000));
  EXPECT_EQ(app.state()["version"], QLM_VERSION);
  // The service box ran on untouched.
  EXPECT_EQ(health(8790)["pid"], launchd.program_pid(kService));
}

}  // namespace
}  // namespace qlm_app::test
