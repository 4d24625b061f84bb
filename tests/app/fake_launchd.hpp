#pragma once
// launchctl first on PATH (tests/support/fake_launchctl.py, which really starts the agents),
// its records in a folder of the test's; every supervisor and program it started ended by pid.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app_harness.hpp"

namespace qlm_app::test {

inline const std::string kService = "at.brennick.knx-quillmere.box";
inline const std::string kLogin = "at.brennick.knx-quillmere.login";

class FakeLaunchd {
 public:
  FakeLaunchd() {
    fs::create_directories(bin_.path());
    fs::copy_file(qlm_test::support_path("fake_launchctl.py"), bin_ / "launchctl");
    ::chmod((bin_ / "launchctl").c_str(), 0755);
  }
  ~FakeLaunchd() {
    for (const auto& label : {kService, kLogin})
      for (const char* what : {"supervisor", "pid"}) {
        const auto text = qlm_test::read_text(state_ / (label + "." + what));
        if (!text.empty()) ::kill(std::stoi(text), SIGKILL);
      }
  }
  std::vector<std::string> env() const {
    return {"PATH=" + bin_.path().string() + ":/usr/bin:/bin", "QLM_FAKE_LAUNCHD=" + state_.path().string(),
            "QLM_APP_AGENT=launchd"};
  }
  // The recorded calls, each as its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(qlm_test::read_text(state_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  int program_pid(const std::string& label) const {
    const auto text = qlm_test::read_text(state_ / (label + ".pid"));
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  qlm_test::TempDir bin_, state_;
};

inline std::string uid_target(const std::string& label = "") {
  return "gui/" + std::to_string(::getuid()) + (label.empty() ? "" : "/" + label);
}

// Advances the clock in steps of 0.5 s until `pred` holds.
inline bool advance_until(AppRun& app, const std::function<bool()>& pred, int steps = 60) {
  for (int i = 0; i < steps; ++i) {
    if (pred()) return true;
    app.advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The running child stopped in order, then the service registered and answering.
inline void switch_to_service(AppRun& app, FakeLaunchd& launchd) {
  app.cmd({{"do", "menu"}, {"action", "toggleService"}});
  ASSERT_TRUE(advance_until(app, [&] { return launchd.program_pid(kService) != 0 && health(8790)["pid"] == launchd.program_pid(kService); }))
      << app.output();
}

}  // namespace qlm_app::test
