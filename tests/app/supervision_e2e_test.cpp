// The box on this Mac with the real qlm-box: port choice, the shared files, the child process,
// its restarts, the relaunch and the orderly quit. Each test runs in a network namespace of its
// own, because the ports 8790-8799 are fixed.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "../box_e2e/box_process.hpp"
#include "app_harness.hpp"
#include "listeners.hpp"
#include "qlm_core/text.hpp"
#include "qlm_test/curl.hpp"

namespace qlm_app::test {
namespace {

using qlm_test::curl;

// The user defaults of a HOME before the app starts.
void write_defaults(const fs::path& home, const json& values) {
  fs::create_directories(home / ".config/at.brennick.knx-quillmere");
  qlm_test::write_text(home / ".config/at.brennick.knx-quillmere/defaults.json", values.dump());
}

json read_defaults(const fs::path& home) {
  return json::parse(qlm_test::read_text(home / ".config/at.brennick.knx-quillmere/defaults.json"), nullptr, false);
}

// ---------------------------------------------------------------- port search

TEST(AppPortSearch, BoxAlreadyRunningOn8790) {
  OWN_NETNS();
  qlm_box::test::Box other;
  other.use_port(8790);
  ASSERT_FALSE(other.serve().empty());
  Listeners listeners;
  for (std::uint16_t p = 8791; p <= 8799; ++p) listeners.add(p, Listeners::Mode::foreign);
  AppBundle bundle;
  AppRun app(bundle);
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["external"] == true; }, 10000));
  const auto s = app.state();
  EXPECT_EQ(s["port"], 8790);
  EXPECT_TRUE(s["box"].is_null());
  for (std::uint16_t p = 8791; p <= 8799; ++p) EXPECT_EQ(listeners.connections(p), 0) << p;
  EXPECT_FALSE(fs::exists(app.data() / "port"));
  // Quitting asks nothing and leaves that box running.
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "now");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(health(8790)["pid"], other.pid());
}

TEST(AppPortSearch, ForeignServerOn8790) {
  OWN_NETNS();
  Listeners listeners;
  listeners.add(8790, Listeners::Mode::foreign);
  AppBundle bundle;
  AppRun app(bundle);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8791).is_object(); }, 15000));
  EXPECT_EQ(health(8791)["pid"], child);
  EXPECT_NE(app.output().find("Port 8790 ist von einem anderen Programm belegt, versuche den nächsten"),
            std::string::npos)
      << app.output();
  EXPECT_EQ(app.state()["port"], 8791);
  EXPECT_EQ(read_defaults(app.home())["localPort"], 8791);
  EXPECT_EQ(qlm_test::read_text(app.data() / "port"), "8791");
}

// 8790 taken by something that does not answer on 127.0.0.1: the next port, as for a foreign
// answer, and no advice of a setting that the app does not have.
TEST(AppPortSearch, TakenWithoutAnAnswerOn8790) {
  OWN_NETNS();
  struct Case {
    const char* what;
    std::function<int()> take;  // a descriptor to close at the end, or -1
  };
  const auto bound = [](const char* address, bool listen) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8790);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ": " << std::strerror(errno);
    if (listen) {
      EXPECT_EQ(::listen(s, 8), 0);
    }
    return s;
  };
  // An address of this namespace's own beside loopback.
  ASSERT_TRUE(qlm_test::sh("ip addr add 10.91.0.1/32 dev lo"));
  for (const auto& c : std::vector<Case>{{"a program on another address only", [&] { return bound("10.91.0.1", true); }},
                                         {"a socket bound without listening", [&] { return bound("0.0.0.0", false); }},
                                         {"a listener that drops every connection", [] { return -1; }}}) {
    SCOPED_TRACE(c.what);
    Listeners listeners;
    const int fd = c.take();
    if (fd < 0) listeners.add(8790, Listeners::Mode::close);
    AppBundle bundle;
    AppRun app(bundle);
    const int child = app.child_pid();
    ASSERT_NE(child, 0);
    ASSERT_TRUE(AppRun::wait_until([&] { return health(8791)["pid"] == child; }, 15000)) << app.output();
    EXPECT_NE(app.output().find("Port 8790 ist belegt, ohne zu antworten, versuche den nächsten"), std::string::npos)
        << app.output();
    EXPECT_EQ(app.state()["port"], 8791);
    EXPECT_EQ(qlm_test::read_text(app.data() / "port"), "8791");
    app.advance(20000);
    EXPECT_EQ(app.state()["restarts"], 0);
    EXPECT_EQ(app.output().find("QLM_PORT"), std::string::npos) << app.output();
    quit_in_order(app);
    if (fd >= 0) ::close(fd);
  }
}

TEST(AppPortSearch, SavedPortFirst) {
  OWN_NETNS();
  Listeners listeners;
  for (std::uint16_t p = 8790; p <= 8794; ++p) listeners.add(p, Listeners::Mode::close);
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  write_defaults(home->path(), {{"localPort", 8795}});
  AppRun app(bundle, {}, home);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8795).is_object(); }, 15000));
  EXPECT_EQ(health(8795)["pid"], child);
  for (std::uint16_t p = 8790; p <= 8794; ++p) EXPECT_EQ(listeners.connections(p), 0) << p;
}

TEST(AppPortSearch, AllTenForeignTakesAPortFromTheSystem) {
  OWN_NETNS();
  Listeners listeners;
  for (std::uint16_t p = 8790; p <= 8799; ++p) listeners.add(p, Listeners::Mode::foreign);
  AppBundle bundle;
  AppRun app(bundle);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  const int port = app.state()["port"];
  EXPECT_TRUE(port < 8790 || port > 8799) << port;
  EXPECT_NE(app.output().find("Ports 8790–8799 belegt, nehme " + std::to_string(port)), std::string::npos)
      << app.output();
  EXPECT_EQ(read_defaults(app.home())["localPort"], port);
  EXPECT_EQ(qlm_test::read_text(app.data() / "port"), std::to_string(port));
  ASSERT_TRUE(AppRun::wait_until([&] { return health(port).is_object(); }, 15000));
  EXPECT_EQ(health(port)["pid"], child);
}

// ---------------------------------------------------------------- the shared files

TEST(AppFiles, TokenFromTheFileReachesTheChild) {
  OWN_NETNS();
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  const fs::path data = home->path() / "Library/Application Support/KNX Quillmere/daten";
  fs::create_directories(data);
  const std::string token(40, 'k');
  qlm_test::write_text(data / "app-token", token + "\n");
  AppRun app(bundle, {}, home);
  ASSERT_NE(app.child_pid(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
  auto r = curl(8790, {"-H", "x-qlm-app: " + token, "/api/auth"});
  EXPECT_EQ(json::parse(r.body, nullptr, false)["this_device"], true) << r.body;
  r = curl(8790, {"-H", "x-qlm-app: " + std::string(40, 'x'), "/api/auth"});
  EXPECT_EQ(json::parse(r.body, nullptr, false)["this_device"], false) << r.body;
}

TEST(AppFiles, ShortTokenReplacedAndDeveloperDataCopiedOnce) {
  OWN_NETNS();
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  const fs::path data = home->path() / "Library/Application Support/KNX Quillmere/daten";
  const fs::path dev = home->path() / "Developer/tarrowind/data";
  fs::create_directories(data);
  fs::create_directories(dev / "vorlagen");
  qlm_test::write_text(data / "app-token", std::string(31, 'k'));
  qlm_test::write_text(dev / "config.json", "{}");
  qlm_test::write_text(dev / "vorlagen/eigen.yaml", "name: x\n");
  {
    AppRun app(bundle, {}, home);
    ASSERT_NE(app.child_pid(), 0);
    const auto token = qlm_test::read_text(data / "app-token");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    struct stat st {};
    ASSERT_EQ(::stat((data / "app-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qlm_test::read_text(data / "vorlagen/eigen.yaml"), "name: x\n");
    EXPECT_TRUE(fs::exists(data / "config.json"));
    quit_in_order(app);
  }
  // The second start copies nothing: "config.json" is there now.
  qlm_test::write_text(dev / "neu.json", "{}");
  AppRun again(bundle, {}, home);
  ASSERT_NE(again.child_pid(), 0);
  EXPECT_FALSE(fs::exists(data / "neu.json"));
}

// ---------------------------------------------------------------- the child

TEST(AppChild, HealthStateLogAndQuitQuestion) {
  OWN_NETNS();
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  {
    AppRun app(bundle, {}, home);
    const int child = app.child_pid();
    ASSERT_NE(child, 0);
    ASSERT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
    const auto h = health(8790);
    EXPECT_EQ(h["platform"], "Mac-App");
    EXPECT_EQ(h["pid"], child);
    const auto st = json::parse(curl(8790, {"/api/state"}).body, nullptr, false);
    EXPECT_EQ(st["mac"]["app"], true);
    EXPECT_EQ(st["mac"]["service"], false);
    EXPECT_TRUE(fs::exists(app.data() / "box-id"));
    EXPECT_FALSE(app.state()["external"]);
    EXPECT_TRUE(app.state()["awake"].is_number());

    // The user's quit asks, with the three buttons in order; "Abbrechen" keeps both running.
    EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "later");
    auto alert = app.state()["alert"];
    EXPECT_EQ(alert["message"], "Energiesteuerung beenden?");
    EXPECT_EQ(alert["buttons"], json::array({"Als Dienst weiterlaufen lassen", "Trotzdem beenden", "Abbrechen"}));
    app.cmd({{"do", "answer"}, {"button", "Abbrechen"}});
    app.advance(10000);
    EXPECT_TRUE(app.state()["alert"].is_null());
    EXPECT_EQ(health(8790)["pid"], child);
    EXPECT_EQ(app.state()["quitting"], false);

    // "Trotzdem beenden": SIGINT, the box ends in order, the app at the next look.
    // (The box samples every 5 s: its last sample falls in this minute or the one before.)
    const auto quit_minute = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() / 60000 * 60000 - 60000;
    app.cmd({{"do", "quit"}});
    app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}});
    ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["running"] == false; }, 15000));
    app.advance(100);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_NE(qlm_test::read_text(app.box_log()).find("Beendet, Verlauf gespeichert"), std::string::npos);
    // The last minute is in "verlauf.db" itself: a copy of that file alone holds it, and no
    // write-ahead log with content is left beside it.
    const auto wal = app.data() / "verlauf.db-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal);
    qlm_test::TempDir copy;
    fs::copy_file(app.data() / "verlauf.db", copy / "verlauf.db");
    qlm_test::Process py({qlm_test::kPython, "-c",
                          "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]);"
                          "print(c.execute('select coalesce(max(ts),0) from minute').fetchone()[0])",
                          (copy / "verlauf.db").string()});
    py.wait(10000);
    EXPECT_GE(std::stoll("0" + py.output()), quit_minute) << py.output();
  }
  // A second start appends to "box.log".
  AppRun again(bundle, {}, home);
  ASSERT_NE(again.child_pid(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return count_of(qlm_test::read_text(again.box_log()), "läuft auf") == 2; }, 15000))
      << qlm_test::read_text(again.box_log());
}

// Whether the process waits in a sleep system call.
bool asleep(int pid) {
  const auto call = qlm_test::read_text("/proc/" + std::to_string(pid) + "/syscall");
  if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0]))) return false;  // "running"
  const long nr = std::stol(call);
#ifdef SYS_nanosleep
  if (nr == SYS_nanosleep) return true;
#endif
  return nr == SYS_clock_nanosleep;
}

TEST(AppChild, OnlyTheStandardDescriptorsReachIt) {
  OWN_NETNS();
  AppBundle bundle;
  bundle.box_script("exec sleep 1000\n");
  AppRun app(bundle);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  // Until the child waits in the sleep itself: from the exec on its name is "sleep", but the
  // loader and the program's start still open and close files of their own for a while.
  ASSERT_TRUE(AppRun::wait_until([&] { return asleep(child); }, 10000));
  std::map<int, std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd"))
    fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path()).string();
  // Standard output and error are one pipe, which the app empties into "box.log".
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_EQ(fds[2], fds[1]);
  // The working folder is the data folder.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"), app.data());
}

// A box program that is missing or cannot be run: said once in the log and in the status menu
// (not "Box startet …" for good), and not retried.
TEST(AppChild, MissingOrUnusableBoxProgram) {
  OWN_NETNS();
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "not executable");
    AppBundle bundle;
    if (missing) bundle.remove_box();
    else bundle.box_script("exit 0\n", false);
    AppRun app(bundle);
    ASSERT_TRUE(AppRun::wait_until([&] { return app.output().find("Box nicht gestartet: ") != std::string::npos; }, 10000))
        << app.output();
    app.advance(30000);
    const auto s = app.state();
    EXPECT_TRUE(s["box"].is_null());
    EXPECT_EQ(count_of(app.output(), "Box nicht gestartet: "), 1u);
    const std::string why = s["startError"];
    EXPECT_TRUE(why.starts_with(bundle.box().string() + ": ")) << why;
    EXPECT_NE(app.output().find("Box nicht gestartet: " + why), std::string::npos) << app.output();
    const auto items = app.cmd({{"do", "menus"}})["status"];
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0]["title"], "Box nicht gestartet");
    EXPECT_EQ(items[1]["enabled"], false);
    EXPECT_TRUE(why.starts_with(items[1]["title"].get<std::string>())) << items[1];
  }
}

// ---------------------------------------------------------------- restarts

// Waits until the app has handled the end of `pid`.
bool ended(AppRun& app, int pid) {
  return AppRun::wait_until(
      [&] {
        auto s = app.state();
        return s["box"].is_object() && s["box"]["pid"] == pid && s["box"]["running"] == false;
      },
      20000);
}

TEST(AppRestarts, BoxThatCannotStartIsGivenUpAfterFiveRestarts) {
  OWN_NETNS();
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  fs::create_directories(home->path() / "Library/Application Support/KNX Quillmere/daten/verlauf.db");
  AppRun app(bundle, {}, home);
  std::set<int> pids;
  for (int start = 1; start <= 6; ++start) {
    int pid = 0;
    ASSERT_TRUE(AppRun::wait_until(
        [&] {
          const auto s = app.state();
          if (s["box"].is_object() && !pids.contains(s["box"]["pid"].get<int>())) pid = s["box"]["pid"];
          return pid != 0;
        },
        10000))
        << start;
    pids.insert(pid);
    ASSERT_TRUE(ended(app, pid)) << start;
    ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["restarts"] == start; }, 5000)) << start;
    app.advance(2999);
    EXPECT_EQ(app.state()["box"]["pid"], pid) << start;
    app.advance(1);
    if (start < 6) {
      EXPECT_NE(app.state()["box"]["pid"], pid) << start;
    }
  }
  EXPECT_EQ(pids.size(), 6u);
  // The status menu is built again with the give-up, not only after the next state read.
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["boxStopped"] == true; }, 5000));
  auto items = app.cmd({{"do", "menus"}})["status"];
  ASSERT_GE(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet");
  app.advance(60000);
  EXPECT_EQ(pids.count(app.state()["box"]["pid"].get<int>()), 1u);
  EXPECT_EQ(app.state()["boxStopped"], true);
  EXPECT_NE(app.output().find("Box nach 5 Neustarts angehalten"), std::string::npos);
  EXPECT_EQ(box_log_count(app, "lässt sich nicht öffnen", 6), 6u);
  // The menu says why, from the box's last error line: wrapped into short greyed-out lines, the
  // whole text in the alert of the item after them; the box line at the bottom agrees.
  const auto cause = app.state()["boxStoppedCause"].get<std::string>();
  EXPECT_TRUE(cause.starts_with("Verlauf (") && cause.ends_with("lässt sich nicht öffnen: Is a directory")) << cause;
  items = app.cmd({{"do", "menus"}})["status"];
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[0]["title"], "Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet");
  std::string shown;
  std::size_t i = 1;
  for (; i < items.size() && items[i]["enabled"] == false && items[i].contains("title"); ++i) {
    const std::string line = items[i]["title"];
    EXPECT_LE(qlm_core::utf8_decode(line).size(), 48u) << line;
    shown += (shown.empty() ? "" : " ") + line;
  }
  EXPECT_GE(i, 3u);
  EXPECT_TRUE(cause.starts_with(shown) || (shown.ends_with("…") && cause.starts_with(shown.substr(0, shown.size() - 3))))
      << shown;
  ASSERT_LT(i, items.size());
  EXPECT_EQ(items[i]["title"], "Ursache anzeigen …");
  bool boxLine = false;
  for (const auto& item : items)
    if (item.value("title", "").starts_with("Box läuft")) {
      EXPECT_EQ(item["title"], "Box läuft nicht · Port 8790");
      boxLine = true;
    }
  EXPECT_TRUE(boxLine);
  app.cmd({{"do", "click"}, {"menu", "status"}, {"path", {i}}});
  EXPECT_EQ(app.state()["alert"]["message"], "Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet");
  EXPECT_EQ(app.state()["alert"]["informative"], cause);
}

// A child that floods its output: "box.log" and its older half "box.log.1" stay within the
// bound, and what comes after the flood is still written.
TEST(AppChild, FloodingChildKeepsTheLogWithinItsBound) {
  OWN_NETNS();
  AppBundle bundle;
  bundle.box_script("line=$(printf '%0200d' 0)\n"
                    "timeout 20 sh -c \"while :; do echo $line; done\" | cat\n"
                    "echo Ende der Flut\n"
                    "exec sleep 1000\n");
  AppRun app(bundle);
  ASSERT_NE(app.child_pid(), 0);
  const auto older = fs::path(app.box_log().string() + ".1");
  const auto size = [](const fs::path& f) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  constexpr std::uintmax_t kHalf = 5 * 1024 * 1024, kRead = 64 * 1024;
  std::uintmax_t largest = 0;
  const bool done = AppRun::wait_until(
      [&] {
        largest = std::max({largest, size(app.box_log()), size(older)});
        EXPECT_TRUE(app.cmd({{"do", "state"}}).contains("ok"));
        return qlm_test::read_text(app.box_log()).ends_with("Ende der Flut\n");
      },
      60000);
  ASSERT_TRUE(done);
  EXPECT_GT(size(older), kHalf - kRead);
  EXPECT_LE(largest, kHalf);
  EXPECT_LE(size(app.box_log()) + size(older), 2 * kHalf);
}

TEST(AppRestarts, LongRunningBoxIsAlwaysStartedAgain) {
  OWN_NETNS();
  AppBundle bundle;
  AppRun app(bundle);
  for (int round = 1; round <= 6; ++round) {
    const int pid = app.child_pid();
    ASSERT_NE(pid, 0) << round;
    app.advance(61000);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(ended(app, pid)) << round;
    EXPECT_EQ(app.state()["restarts"], 1) << round;
    app.advance(3000);
    ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["pid"] != pid; }, 5000)) << round;
  }
  EXPECT_EQ(app.state()["boxStopped"], false);
}

TEST(AppRestarts, RestoredBackupStartsTheBoxAgainWithoutCounting) {
  OWN_NETNS();
  AppBundle bundle;
  AppRun app(bundle);
  const int pid = app.child_pid();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
  // Something to back up: a setting saved in "config.json".
  ASSERT_EQ(curl(8790, {"-H", "Content-Type: application/json", "--data", R"({"ranges":["10.0.2.0/24"]})",
                        "/api/scan_ranges"})
                .code,
            200);
  qlm_test::TempDir dir;
  auto exported = curl(8790, {"/api/backup?verlauf=0"});
  ASSERT_EQ(exported.code, 200);
  qlm_test::write_text(dir / "b.zip", exported.body);
  auto imported = curl(8790, {"--data-binary", "@" + (dir / "b.zip").string(), "/api/backup"});
  ASSERT_EQ(imported.code, 200) << imported.body;
  ASSERT_TRUE(ended(app, pid));
  EXPECT_EQ(app.state()["restarts"], 0);
  app.advance(2999);
  EXPECT_EQ(app.state()["box"]["pid"], pid);
  app.advance(1);
  const int again = app.child_pid();
  EXPECT_NE(again, pid);
  ASSERT_TRUE(AppRun::wait_until(
      [&] { return qlm_test::read_text(app.box_log()).find("Sicherung eingespielt") != std::string::npos; }, 15000))
      << qlm_test::read_text(app.box_log());
  EXPECT_EQ(app.state()["restarts"], 0);
}

// ---------------------------------------------------------------- relaunch and quit

TEST(AppRelaunch, ExitAfterAnUpdateStartsTheAppAgainFromItsBundle) {
  OWN_NETNS();
  AppBundle bundle;
  fs::copy_file(bundle.box(), bundle.path() / "Contents/Resources/qlm-box.echt");
  // The first run ends as an installed update does; then the real box.
  bundle.box_script("if [ ! -e \"$QLM_DATA/aktualisiert\" ]; then : > \"$QLM_DATA/aktualisiert\"; exit 75; fi\n"
                    "exec \"$(dirname \"$0\")/qlm-box.echt\"\n");
  AppRun app(bundle);
  const int first = app.pid();
  ASSERT_EQ(app.wait_exit(), 0);  // no question asked
  int second = 0;
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        auto s = app.state();
        if (s.contains("pid") && s["pid"] != first) second = s["pid"];
        return second != 0 && s["box"].is_object() && s["box"]["running"] == true;
      },
      20000));
  app.track_app(second);
  const auto s = app.state();
  EXPECT_EQ(s["bundle"], bundle.path().string());
  EXPECT_EQ(s["version"], QLM_VERSION);
  EXPECT_FALSE(process_alive(first));
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == s["box"]["pid"]; }, 15000));
}

TEST(AppQuit, QuitFromAnotherProcessAndAfterPowerOffAskNothing) {
  OWN_NETNS();
  AppBundle bundle;
  auto home = std::make_shared<qlm_test::TempDir>();
  {
    AppRun app(bundle, {}, home);
    const int child = app.child_pid();
    ASSERT_NE(child, 0);
    ASSERT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
    ::kill(app.pid(), SIGTERM);
    ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["running"] == false; }, 15000));
    EXPECT_TRUE(app.state()["alert"].is_null());
    EXPECT_TRUE(process_alive(app.pid()));  // until the next look, 100 ms later
    app.advance(100);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(box_log_count(app, "Beendet, Verlauf gespeichert", 1), 1u);
  }
  AppRun app(bundle, {}, home);
  ASSERT_NE(app.child_pid(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790).is_object(); }, 15000));
  app.cmd({{"do", "poweroff"}});
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "later");
  EXPECT_TRUE(app.state()["alert"].is_null());
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["running"] == false; }, 15000));
  app.advance(100);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(box_log_count(app, "Beendet, Verlauf gespeichert", 2), 2u);
}

// Off, "Beenden" and on again, sent back to back: the first child is still ending in order when
// the second starts.
void quick_off_and_on(AppRun& app) {
  app.cmd({{"do", "menu"}, {"action", "toggleRunLocal"}});
  app.cmd({{"do", "answer"}, {"button", "Beenden"}});
  app.cmd({{"do", "menu"}, {"action", "toggleRunLocal"}});
}

TEST(AppQuit, QuickOffAndOnTracksTheNewBoxAndTheQuitLeavesNone) {
  OWN_NETNS();
  AppBundle bundle;
  AppRun app(bundle);
  const int first = app.child_pid();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == first; }, 15000));
  quick_off_and_on(app);
  const int second = app.state()["box"]["pid"];
  ASSERT_NE(second, first);
  // The box that answers on the port is the one the app runs, also after the first one ended
  // and the app's restart delays passed.
  ASSERT_TRUE(AppRun::wait_until([&] { return !process_alive(first); }, 20000));
  int tracked = 0;
  for (int i = 0; i < 8; ++i) {
    app.advance(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        const auto s = app.state();
        if (s["box"]["running"] != true) return false;
        tracked = s["box"]["pid"];
        return health(8790)["pid"] == tracked;
      },
      15000))
      << app.output() << qlm_test::read_text(app.box_log());
  EXPECT_EQ(app.state()["earlierBoxes"], json::array());
  EXPECT_EQ(box_log_count(app, "läuft auf", 2), 2u) << qlm_test::read_text(app.box_log());
  // The first one's end was only noted: the app notes it once it has taken the child's status,
  // which can come after the process is gone.
  const std::string noted = "Frühere Box (PID " + std::to_string(first) + ") beendet, Status 0";
  EXPECT_TRUE(AppRun::wait_until([&] { return app.output().find(noted) != std::string::npos; }, 15000))
      << app.output();

  // The quit asks, and ends the box the app runs: afterwards no box is left, by pid and by port.
  quit_in_order(app);
  EXPECT_FALSE(process_alive(first));
  EXPECT_FALSE(process_alive(tracked));
  EXPECT_FALSE(health(8790).is_object());
}

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const auto stat = qlm_test::read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The box killed, then "off" and "on" while its restart waits: the restart belongs to the killed
// box's start and is dropped, so the box the switch started stays the one box the app runs.
TEST(AppRestarts, CrashThenQuickOffAndOnLeavesOneSupervisedBox) {
  OWN_NETNS(300000);
  AppBundle bundle;
  AppRun app(bundle);
  std::set<int> seen;
  int serving = app.child_pid();
  ASSERT_NE(serving, 0);
  for (const std::int64_t toggle_ms : {300, 1500, 2700}) {
    ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == serving; }, 15000)) << toggle_ms;
    seen.insert(serving);
    ::kill(serving, SIGKILL);
    ASSERT_TRUE(ended(app, serving)) << toggle_ms;
    app.advance(toggle_ms);
    quick_off_and_on(app);
    // 20 s of the app's clock, with time for the children between its steps.
    for (int i = 0; i < 10; ++i) {
      app.advance(2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(AppRun::wait_until(
        [&] {
          const auto s = app.state();
          if (s["box"]["running"] != true) return false;
          serving = s["box"]["pid"];
          return health(8790)["pid"] == serving;
        },
        15000))
        << toggle_ms << app.output() << app.state().dump();
    // Exactly one box: the app's one child, and it is what the app supervises.
    EXPECT_EQ(children_of(app.pid()), std::vector<int>{serving}) << toggle_ms;
    const auto s = app.state();
    EXPECT_EQ(s["earlierBoxes"], json::array()) << toggle_ms;
    EXPECT_EQ(s["boxStopped"], false) << toggle_ms;
    EXPECT_EQ(s["restarts"], 0) << toggle_ms;
  }
  // A second crash of that box is restarted after 3 s.
  ::kill(serving, SIGKILL);
  ASSERT_TRUE(ended(app, serving));
  app.advance(3500);
  const int again = app.child_pid();
  EXPECT_NE(again, serving);
  EXPECT_FALSE(seen.contains(again));
  ASSERT_TRUE(AppRun::wait_until([&] { return health(8790)["pid"] == again; }, 15000));
  // The quit asks, and leaves no box.
  quit_in_order(app);
  EXPECT_FALSE(process_alive(again));
  EXPECT_FALSE(health(8790).is_object());
}

TEST(AppQuit, EveryChildStillRunningIsStoppedInOrder) {
  OWN_NETNS();
  AppBundle bundle;
  // A box that notes its signals and takes its time to end after SIGINT.
  bundle.box_script("trap 'echo INT >> \"$QLM_DATA/signale-$$\"' INT\n"
                    "trap 'echo TERM >> \"$QLM_DATA/signale-$$\"; exit 0' TERM\n"
                    "echo $$ >> \"$QLM_DATA/kinder\"\n"
                    "while :; do sleep 0.05; done\n");
  AppRun app(bundle);
  const int first = app.child_pid();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return qlm_test::read_text(app.data() / "kinder") == std::to_string(first) + "\n"; }, 10000));
  quick_off_and_on(app);
  const int second = app.state()["box"]["pid"];
  ASSERT_NE(second, first);
  const auto signals = [&](int pid) { return qlm_test::read_text(app.data() / ("signale-" + std::to_string(pid))); };
  ASSERT_TRUE(AppRun::wait_until([&] { return signals(first) == "INT\n"; }, 10000));
  EXPECT_EQ(app.state()["earlierBoxes"], json::array({first}));
  // SIGINT to both, 8 s later SIGTERM to both, then the app ends.
  app.cmd({{"do", "quit"}});
  app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}});
  ASSERT_TRUE(AppRun::wait_until([&] { return signals(first) == "INT\nINT\n" && signals(second) == "INT\n"; }, 10000))
      << signals(first) << "|" << signals(second);
  app.advance(7900);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(process_alive(app.pid()));
  app.advance(100);
  EXPECT_EQ(app.wait_exit(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return !process_alive(first) && !process_alive(second); }, 10000));
  EXPECT_EQ(signals(first), "INT\nINT\nTERM\n");
  EXPECT_EQ(signals(second), "INT\nTERM\n");
}

TEST(AppQuit, SwitchesDuringTheQuitStartNothing) {
  OWN_NETNS();
  AppBundle bundle;
  bundle.box_script("trap '' INT\n"
                    "echo $$ >> \"$QLM_DATA/kinder\"\n"
                    "while :; do sleep 0.05; done\n");
  AppRun app(bundle);
  const int child = app.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return fs::exists(app.data() / "kinder"); }, 10000));
  app.cmd({{"do", "quit"}});
  app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}});
  // While the quit waits for the box to end: off and on, and the service, twice each.
  for (int i = 0; i < 2; ++i) {
    quick_off_and_on(app);
    app.cmd({{"do", "menu"}, {"action", "toggleService"}});
    app.advance(2500);
  }
  const auto s = app.state();
  EXPECT_EQ(s["box"]["pid"], child);
  EXPECT_EQ(s["earlierBoxes"], json::array());
  EXPECT_TRUE(s["alert"].is_null());
  app.advance(8000);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(qlm_test::read_text(app.data() / "kinder"), std::to_string(child) + "\n");
  EXPECT_TRUE(AppRun::wait_until([&] { return !process_alive(child); }, 10000));
}

TEST(AppQuit, ChildThatIgnoresSigintGetsSigtermAtEightSeconds) {
  OWN_NETNS();
  AppBundle bundle;
  bundle.box_script("trap 'echo INT >> \"$QLM_DATA/signale\"' INT\n"
                    "trap 'echo TERM >> \"$QLM_DATA/signale\"; exit 0' TERM\n"
                    ": > \"$QLM_DATA/bereit\"\n"
                    "while :; do sleep 0.05; done\n");
  AppRun app(bundle);
  ASSERT_NE(app.child_pid(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return fs::exists(app.data() / "bereit"); }, 10000));
  app.cmd({{"do", "quit"}});
  app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}});
  ASSERT_TRUE(AppRun::wait_until([&] { return qlm_test::read_text(app.data() / "signale") == "INT\n"; }, 10000));
  app.advance(7900);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(qlm_test::read_text(app.data() / "signale"), "INT\n");
  EXPECT_TRUE(process_alive(app.pid()));
  app.advance(100);
  EXPECT_EQ(app.wait_exit(), 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return qlm_test::read_text(app.data() / "signale") == "INT\nTERM\n"; }, 10000))
      << qlm_test::read_text(app.data() / "signale");
}

}  // namespace
}  // namespace qlm_app::test
