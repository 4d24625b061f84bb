// The app's start and end without a box of its own, through the control socket.
#include <sys/stat.h>

#include "app_harness.hpp"

namespace qlm_app::test {
namespace {

TEST(AppLaunch, RemoteOnlyWithSavedBoxes) {
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  const json boxes = json::array({{{"id", "BOX-00000001"}, {"name", "Keller"}, {"url", "http://127.0.0.2:8791/"}},
                                  {{"id", "BOX-00000002"}, {"name", "Dach"}, {"url", "http://127.0.0.3:8790/"}}});
  fs::create_directories(home->path() / ".config/at.brennick.knx-quillmere");
  qlm_test::write_text(home->path() / ".config/at.brennick.knx-quillmere/defaults.json",
                       json{{"runLocal", false}, {"boxes", boxes.dump()}}.dump());
  AppRun app(bundle, {}, home);
  struct stat st {};
  ASSERT_EQ(::stat(app.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(AppRun::wait_until([&] { return app.state().value("window", json::object()).value("shown", false); },
                                 10000));
  auto s = app.state();
  EXPECT_EQ(s["currentURL"], "http://127.0.0.2:8791/");
  EXPECT_EQ(s["currentName"], "Keller");
  EXPECT_EQ(s["pageURL"], "http://127.0.0.2:8791/?sl=en");
  EXPECT_EQ(s["window"]["title"], "KNX Quillmere – Keller");
  EXPECT_TRUE(s["box"].is_null());
  EXPECT_TRUE(s["awake"].is_null());
  EXPECT_TRUE(s["backend"]["keepAwake"]["held"].empty());
  EXPECT_EQ(s["appLang"], "de");
  EXPECT_EQ(s["version"], QLM_VERSION);
  EXPECT_EQ(s["bundle"], bundle.path().string());
  EXPECT_EQ(s["status"], " –");
  EXPECT_EQ(s["mainMenu"][1]["title"], "Anlagen");
  // Stored whole, the current box among the settings.
  const auto stored = json::parse(qlm_test::read_text(home->path() / ".config/at.brennick.knx-quillmere/defaults.json"));
  EXPECT_EQ(stored["current"], "http://127.0.0.2:8791/");
  EXPECT_EQ(stored["boxes"], boxes.dump());

  // Closing the window keeps the app; a reopen shows it again.
  app.cmd({{"do", "menu"}, {"action", "performClose"}});
  EXPECT_EQ(app.state()["window"]["shown"], false);
  app.cmd({{"do", "reopen"}});
  EXPECT_EQ(app.state()["window"]["shown"], true);

  // Without a child, a quit ends the app at once.
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "now");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(app.socket()));
}

TEST(AppLaunch, ProgramOutsideABundleHasTheBuildsVersionAndNoBox) {
  qlm_test::TempDir home;
  auto proc = std::make_unique<qlm_test::Process>(
      std::vector<std::string>{QLM_BINARY_DIR "/app/headless/qlm-app-headless"},
      std::vector<std::string>{"HOME=" + home.path().string(), "QLM_APP_CONTROL=" + (home / "c.sock").string(),
                               "QLM_APP_VIRTUAL_CLOCK=1", "XDG_CONFIG_HOME=",
                               "LANGUAGE=fr_FR:de"});
  // The socket's file comes with its bind, before it listens: ready once a command is answered.
  json reply;
  ASSERT_TRUE(AppRun::wait_until(
      [&] { return (reply = control_command(home / "c.sock", {{"do", "state"}})).contains("state"); }, 10000));
  const auto st = reply["state"];
  EXPECT_TRUE(st["bundle"].is_null());
  EXPECT_EQ(st["version"], QLM_VERSION);
  EXPECT_EQ(st["appLang"], "fr");
  EXPECT_EQ(proc->signal_and_wait(SIGTERM), 0);
}

}  // namespace
}  // namespace qlm_app::test
