#pragma once
// systemctl first on PATH (tests/support/fake_systemctl.py, which really starts the service's
// program), its records in a folder of the test's; the program it started ended by pid.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app_harness.hpp"

namespace qlm_app::test {

inline const std::string kServiceUnit = "at.brennick.knx-quillmere.box.service";

class FakeSystemd {
 public:
  // `refuse`: every command fails as without a user manager.
  explicit FakeSystemd(bool refuse) {
    fs::create_directories(bin_.path());
    fs::copy_file(qlm_test::support_path("fake_systemctl.py"), bin_ / "systemctl");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
    if (refuse) qlm_test::write_text(state_ / "refuse", "");
  }
  ~FakeSystemd() {
    if (const int pid = program_pid(); pid > 0) ::kill(pid, SIGKILL);
  }
  std::vector<std::string> env() const {
    return {"PATH=" + bin_.path().string() + ":/usr/bin:/bin", "QLM_FAKE_SYSTEMD=" + state_.path().string(),
            "QLM_APP_AGENT=systemd"};
  }
  // The unit as systemd would have it enabled, without starting anything.
  void mark_enabled() const { qlm_test::write_text(state_ / (kServiceUnit + ".enabled"), ""); }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(qlm_test::read_text(state_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  int program_pid() const {
    const auto text = qlm_test::read_text(state_ / (kServiceUnit + ".pid"));
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  qlm_test::TempDir bin_, state_;
};

}  // namespace qlm_app::test
