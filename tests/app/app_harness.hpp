#pragma once
// The desktop app end to end: a bundle laid out in a temporary folder with copies of the built
// programs (the headless backend as "QuillmereMain" unless a test chooses the drawn one), started
// with a fresh HOME, the virtual clock and a control socket; every process it started is ended by
// its pid.
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace qlm_app::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string info_plist(const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>QuillmereMain</string>
	<key>CFBundleShortVersionString</key>
	<string>)" + version + R"(</string>
</dict>
</plist>
)";
}

// "KNX Quillmere.app" in a folder of its own.
class AppBundle {
 public:
  // `program`: the app program laid in as "QuillmereMain" (the headless backend unless a test
  // runs the drawn one).
  explicit AppBundle(const std::string& version = QLM_VERSION,
                     const fs::path& program = QLM_BINARY_DIR "/app/headless/qlm-app-headless")
      : path_(dir_.path() / "KNX Quillmere.app") {
    fs::create_directories(path_ / "Contents/MacOS");
    fs::create_directories(path_ / "Contents/Resources");
    qlm_test::write_text(path_ / "Contents/Info.plist", info_plist(version));
    fs::copy_file(program, path_ / "Contents/MacOS/QuillmereMain");
    fs::copy_file(QLM_BINARY_DIR "/app/tools/open/open", path_ / "Contents/MacOS/open");
    fs::copy_file(QLM_BINARY_DIR "/box/qlm-box", box());
  }
  const fs::path& path() const { return path_; }
  fs::path box() const { return path_ / "Contents/Resources/qlm-box"; }
  // A shell script in the box's place.
  void box_script(const std::string& body, bool executable = true) {
    fs::remove(box());
    qlm_test::write_text(box(), "#!/bin/sh\n" + body);
    ::chmod(box().c_str(), executable ? 0755 : 0644);
  }
  void remove_box() { fs::remove(box()); }

 private:
  qlm_test::TempDir dir_;
  fs::path path_;
};

// One command over an app's control socket; an empty object when the app does not answer.
inline json control_command(const fs::path& sock, const json& command) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  timeval t{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  json reply = json::object();
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const auto line = command.dump() + "\n";
    if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::string in;
      char buf[65536];
      for (ssize_t n; in.find('\n') == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
        in.append(buf, static_cast<std::size_t>(n));
      if (auto nl = in.find('\n'); nl != std::string::npos) reply = json::parse(in.substr(0, nl), nullptr, false);
    }
  }
  ::close(s);
  return reply;
}

// One run of the app, with its own HOME unless it shares one with an earlier run.
class AppRun {
 public:
  // `start_ms`: how long the app may take to its control socket (the drawn app loads WebKit).
  AppRun(const AppBundle& bundle, std::vector<std::string> env = {}, std::shared_ptr<qlm_test::TempDir> home = nullptr,
         int start_ms = 10000)
      : home_(home ? std::move(home) : std::make_shared<qlm_test::TempDir>()),
        sock_(home_->path() / "control.sock") {
    std::vector<std::string> e{"HOME=" + home_->path().string(),
                               "QLM_APP_CONTROL=" + sock_.string(),
                               "QLM_APP_VIRTUAL_CLOCK=1",
                               "XDG_CONFIG_HOME=",
                               "LANGUAGE=",
                               "LC_ALL=",
                               "LC_MESSAGES=",
                               "LANG=C.UTF-8",
                               "NO_COLOR=1",
                               "QLM_SERVICE=",
                               "QLM_LOG=info",
                               // Outside services at a closed local port.
                               "QLM_ENTSOE_URL=https://127.0.0.1:9",
                               "QLM_AWATTAR_AT_URL=https://127.0.0.1:9",
                               "QLM_AWATTAR_DE_URL=https://127.0.0.1:9",
                               "QLM_OEMAG_URL=https://127.0.0.1:9"};
    // No system bus unless the test brings its own, so no mDNS daemon of this machine ever
    // hears of the app or its box.
    if (std::ranges::none_of(env, [](const std::string& v) { return v.starts_with("DBUS_SYSTEM_BUS_ADDRESS="); }))
      e.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qlm-test-no-bus");
    e.insert(e.end(), env.begin(), env.end());
    proc_ = std::make_unique<qlm_test::Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>&1",
                                 (bundle.path() / "Contents/MacOS/QuillmereMain").string()},
        std::move(e));
    app_pids_.insert(proc_->pid());
    // An app that ends at once (an update's relaunch) stays a zombie until the test reaps it, and
    // the relaunch waits for that: so its end counts as ready too.
    const auto ended = [&] {
      siginfo_t si{};
      return ::waitid(P_PID, proc_->pid(), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
    };
    EXPECT_TRUE(wait_until([&] { return fs::exists(sock_) || ended(); }, start_ms)) << "no control socket";
    // The socket's file comes with its bind, before it listens: ready once a command is answered,
    // or once an app that ended at once has taken the file away.
    wait_until([&] { return !fs::exists(sock_) || cmd({{"do", "state"}}).contains("ok"); }, 10000);
  }
  ~AppRun() {
    if (fs::exists(sock_)) state();  // the pids of the last child and app
    for (int pid : child_pids_) ::kill(pid, SIGKILL);
    for (int pid : app_pids_) ::kill(pid, SIGKILL);
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  const fs::path& home() const { return home_->path(); }
  std::shared_ptr<qlm_test::TempDir> shared_home() const { return home_; }
  fs::path data() const { return home() / "Library/Application Support/KNX Quillmere/daten"; }
  fs::path box_log() const { return home() / "Library/Logs/KNX Quillmere/box.log"; }
  const fs::path& socket() const { return sock_; }
  int pid() const { return proc_->pid(); }

  // One command; an empty object when the app does not answer.
  json cmd(const json& command) { return control_command(sock_, command); }
  json state() {
    auto r = cmd({{"do", "state"}});
    auto s = r.is_object() && r.contains("state") ? r["state"] : json::object();
    if (s.contains("box") && s["box"].is_object()) child_pids_.insert(s["box"]["pid"].get<int>());
    if (s.contains("pid") && s["pid"].is_number_integer()) app_pids_.insert(s["pid"].get<int>());
    return s;
  }
  json advance(std::int64_t ms) { return cmd({{"do", "advance"}, {"ms", ms}}); }
  // The child's pid once one runs, else 0 after the time-out.
  int child_pid(int timeout_ms = 10000) {
    int pid = 0;
    wait_until(
        [&] {
          auto s = state();
          if (s.contains("box") && s["box"].is_object() && s["box"]["running"] == true) pid = s["box"]["pid"];
          return pid != 0;
        },
        timeout_ms);
    return pid;
  }
  // What the app wrote on standard output and error so far.
  std::string output() {
    proc_->wait_for_line("\x01", 50);
    return proc_->output();
  }
  // The app's exit status, once it has ended (-1 after the time-out).
  int wait_exit(int timeout_ms = 15000) { return proc_->wait(timeout_ms); }
  void track_child(int pid) { child_pids_.insert(pid); }
  void track_app(int pid) { app_pids_.insert(pid); }

  static bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::shared_ptr<qlm_test::TempDir> home_;
  fs::path sock_;
  std::unique_ptr<qlm_test::Process> proc_;
  std::set<int> app_pids_, child_pids_;
};

// The user's quit, which asks whether energy control may stop, answered "Trotzdem beenden",
// until the app has ended.
inline void quit_in_order(AppRun& app) {
  EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "later");
  EXPECT_EQ(app.state()["alert"]["message"], "Energiesteuerung beenden?");
  app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}});
  ASSERT_TRUE(AppRun::wait_until([&] { return app.state()["box"]["running"] == false; }, 15000));
  app.advance(100);
  EXPECT_EQ(app.wait_exit(), 0);
}

// Runs the named test again inside a network namespace of its own (the ports 8790-8799 are
// fixed), with lo up; true when the caller is already inside one and goes on with the test.
inline bool inside_own_netns(const std::string& test, int timeout_ms = 150000) {
  if (qlm_test::in_own_netns()) {
    EXPECT_TRUE(qlm_test::sh("ip link set lo up"));
    return true;
  }
  std::string out;
  EXPECT_EQ(qlm_test::rerun_in_own_netns({"--gtest_filter=" + test}, out, timeout_ms), 0) << out;
  return false;
}

inline bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The current test again in a namespace of its own (optionally with its time-out in ms); the test
// goes on only inside it.
#define OWN_NETNS(...)                                                                                  \
  if (!inside_own_netns(std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + \
                            "." + ::testing::UnitTest::GetInstance()->current_test_info()->name()       \
                            __VA_OPT__(, ) __VA_ARGS__))                                                \
  return

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// How often `what` stands in the app's box.log, once it stands there `want` times or after 5 s:
// the app appends its children's output from a pipe on a thread of its own, so a child's last
// line can land a moment after the app has seen the child end.
inline std::size_t box_log_count(const AppRun& app, const std::string& what, std::size_t want) {
  std::size_t n = 0;
  AppRun::wait_until([&] { return (n = count_of(qlm_test::read_text(app.box_log()), what)) >= want; }, 5000);
  return n;
}

// GET /api/health of a box on this machine; null without an answer.
inline json health(int port) {
  auto r = qlm_test::curl(static_cast<std::uint16_t>(port), {"/api/health"});
  return r.code == 200 ? json::parse(r.body, nullptr, false) : json();
}

}  // namespace qlm_app::test
