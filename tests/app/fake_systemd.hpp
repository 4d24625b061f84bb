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
  // The unit of `home` as systemd would have it enabled, without starting anything.
  void mark_enabled(const fs::path& home) const {
    qlm_test::write_text(state_ / (kServiceUnit + ".enabled"), "");
    const auto units = home / ".config/systemd/user";
    fs::create_directories(units / "default.target.wants");
    fs::create_symlink(units / kServiceUnit, units / "default.target.wants" / kServiceUnit);
  }
  // From now on `command` ("enable", "is-enabled" …) never ends.
  void hang(const std::string& command) const { qlm_test::write_text(state_ / ("hang-" + command), ""); }
  // From now on `command` does its work and answers 6 s later.
  void slow(const std::string& command) const { qlm_test::write_text(state_ / ("slow-" + command), ""); }
  // systemctl --user run by someone else than the app, for the user of `home`.
  void run(const fs::path& home, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(bin_ / "systemctl").string(), "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = this->env();
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=");
    qlm_test::Process p(argv, env);
    p.wait(10000);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(qlm_test::read_text(state_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  std::string calls_text() const { return qlm_test::read_text(state_ / "calls"); }
  int program_pid() const {
    const auto text = qlm_test::read_text(state_ / (kServiceUnit + ".pid"));
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  qlm_test::TempDir bin_, state_;
};

}  // namespace qlm_app::test
