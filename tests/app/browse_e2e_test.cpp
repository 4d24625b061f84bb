// Bonjour end to end: a real avahi daemon on a system bus of the test's own (network and mount
// namespaces of its own), the app's child box and a second real box announcing themselves, and a
// service published without a TXT record; the app lists the second box, leaves its own box and
// the service without a box id out, and reaches a chosen box through its ".local" name.
#include <signal.h>

#include "../box_e2e/box_process.hpp"
#include "app_harness.hpp"
#include "qlm_test/builtin_devices.hpp"

namespace qlm_app::test {
namespace {

using qlm_box::test::Box;

const std::string kBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket";
const std::string kAppToken(40, 'b');

// The system bus and avahi on lo, in a /run of the test's own.
class Avahi {
 public:
  Avahi() {
    EXPECT_TRUE(qlm_test::sh("mount -t tmpfs tmpfs /run && mkdir -p /run/dbus"));
    qlm_test::write_text(conf_ / "avahi-daemon.conf",
                         "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                         "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                         "[reflector]\nenable-reflector=no\n");
    bus_ = std::make_unique<qlm_test::Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"});
    EXPECT_TRUE(AppRun::wait_until([] { return qlm_test::sh("test -S /run/dbus/system_bus_socket"); }, 5000));
    daemon_ = std::make_unique<qlm_test::Process>(std::vector<std::string>{
        "/usr/sbin/avahi-daemon", "-f", (conf_ / "avahi-daemon.conf").string(), "--no-chroot", "--no-drop-root",
        "--no-rlimits"});
    EXPECT_TRUE(AppRun::wait_until(
        [] {
          return qlm_test::sh(
              "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState "
              "2>/dev/null | grep -q 'int32 2'");
        },
        10000));
  }

 private:
  qlm_test::TempDir conf_;
  std::unique_ptr<qlm_test::Process> bus_, daemon_;
};

// The app's found boxes by service name.
json found(AppRun& app) { return app.state()["found"]; }

// The current test again in network and mount namespaces of its own.
bool inside_own_namespaces() {
  if (qlm_test::in_own_netns()) {
    EXPECT_TRUE(qlm_test::sh("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string out;
  EXPECT_EQ(qlm_test::rerun_in_own_netns({std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                                         out, 170000, true),
            0)
      << out;
  return false;
}

TEST(AppBrowseE2E, FoundBoxesWithoutTheOwnAndAChosenOneReached) {
  if (!inside_own_namespaces()) return;
  Avahi avahi;
  qlm_test::ModbusPeer inverter(qlm_test::inverter_image(), "127.0.118.2", 502);
  const qlm_test::HttpPeer solar(qlm_test::inverter_routes(), "127.0.118.2", 80);
  // Box B with the inverter, named "Nachbar" before the app looks.
  Box b;
  b.use_port(8794);
  qlm_test::write_text(b.data() / "config.json",
                       R"({"devices": [{"id": "wr", "template": "fronius-gen24", "host": "127.0.118.2", "allow_control": false}]})");
  b.set_env(kBus);
  b.set_env("QLM_APP_TOKEN=" + kAppToken);
  ASSERT_NE(b.serve(), "");
  const std::string b_id = json::parse(qlm_test::curl(8794, {"/api/state"}).body)["box_id"];
  // Renamed once its service is announced.
  ASSERT_TRUE(AppRun::wait_until(
      [&] { return qlm_test::sh("avahi-browse -rtp _rizezeduduru._tcp 2>/dev/null | grep -q 'box=" + b_id + "'"); },
      45000));
  ASSERT_EQ(qlm_test::curl(8794, {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-qlm-app: " + kAppToken,
                                  "--data", R"({"name":"Nachbar"})", "/api/name"})
                .code,
            200);
  qlm_test::Process fremd({"/usr/bin/avahi-publish", "-s", "Fremd", "_rizezeduduru._tcp", "8797"});
  ASSERT_TRUE(AppRun::wait_until(
      [] { return qlm_test::sh("avahi-browse -rtp _rizezeduduru._tcp 2>/dev/null | grep -q 'name=Nachbar'"); }, 45000));

  // The app with its child box A on 8790.
  AppBundle bundle;
  AppRun app(bundle, {kBus});
  ASSERT_NE(app.child_pid(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return fs::exists(app.data() / "box-id"); }, 15000));
  auto a_id = qlm_test::read_text(app.data() / "box-id");
  while (!a_id.empty() && std::isspace(static_cast<unsigned char>(a_id.back()))) a_id.pop_back();
  std::string b_host = "box-" + b_id.substr(4) + ".local";
  for (char& c : b_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const json b_entry{{"id", b_id}, {"name", "Nachbar"}, {"url", "http://" + b_host + ":8794/"}};
  ASSERT_TRUE(AppRun::wait_until([&] { return found(app).contains(b_id); }, 45000)) << found(app);
  // A announces itself too, but is this Mac's own.
  ASSERT_TRUE(AppRun::wait_until(
      [] {
        return qlm_test::sh("avahi-browse -rtp _rizezeduduru._tcp 2>/dev/null | grep -c '^=' | grep -q '^3$'");
      },
      45000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto f = found(app);
  EXPECT_EQ(f.size(), 1u) << f;
  EXPECT_FALSE(f.contains(a_id)) << f;
  EXPECT_EQ(f[b_id], b_entry);
  // "Fremd" carries no box id: not a box.
  EXPECT_FALSE(f.contains("Fremd")) << f;

  // Chosen from the status menu: saved at the end once, and reached through its ".local" name.
  const auto click_b = [&] {
    const auto menus = app.cmd({{"do", "menus"}});
    for (std::size_t i = 0; i < menus["status"].size(); ++i)
      if (menus["status"][i].value("represented", "") == b_entry["url"]) {
        app.cmd({{"do", "click"}, {"menu", "status"}, {"path", {i}}});
        return true;
      }
    return false;
  };
  ASSERT_TRUE(click_b());
  EXPECT_EQ(app.state()["saved"], json::array({b_entry}));
  EXPECT_EQ(app.state()["currentURL"], b_entry["url"]);
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["reachable"] == true; }, 15000)) << app.state()["lines"];
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        app.cmd({{"do", "menuWillOpen"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return !app.state()["lines"].empty();
      },
      20000));
  EXPECT_EQ(app.state()["lines"][0], "PV: 5,2 kW");
  ASSERT_TRUE(click_b());
  EXPECT_EQ(app.state()["saved"], json::array({b_entry}));

  // B and "Fremd" end: they leave the found boxes and the menu's found items.
  EXPECT_EQ(b.stop(SIGINT), 0);
  ::kill(fremd.pid(), SIGTERM);
  ASSERT_TRUE(AppRun::wait_until([&] { return found(app).empty(); }, 30000)) << found(app);
  for (const auto& i : app.cmd({{"do", "menus"}})["status"])
    EXPECT_EQ(i.value("title", "").find("(im Netz gefunden)"), std::string::npos) << i;

  // Other runs of the app beside this one: with "box-id" unreadable A is listed; without a box of
  // its own it lists A too.
  for (const bool runLocal : {true, false}) {
    auto home = std::make_shared<qlm_test::TempDir>();
    const auto data = home->path() / "Library/Application Support/KNX Quillmere/daten";
    fs::create_directories(runLocal ? data / "box-id" : data);
    if (!runLocal) qlm_test::write_text(data / "box-id", a_id);
    fs::create_directories(home->path() / ".config/at.brennick.knx-quillmere");
    qlm_test::write_text(home->path() / ".config/at.brennick.knx-quillmere/defaults.json",
                         json{{"runLocal", runLocal}}.dump());
    AppRun other(bundle, {kBus}, home);
    EXPECT_TRUE(AppRun::wait_until([&] { return found(other).contains(a_id); }, 30000)) << runLocal << found(other);
    EXPECT_TRUE(other.state()["box"].is_null());
  }
}

}  // namespace
}  // namespace qlm_app::test
