#pragma once
// The service manager's side of the app's agents on this system: launchd's form (a property
// list in LaunchAgents and launchctl) and systemd's (a user unit and systemctl; the login item
// as an XDG autostart entry).
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qlm_app/agent.hpp"
#include "qlm_app/ports.hpp"

namespace qlm_app_platform {

// Runs a program found on PATH (or given by its path) with the standard streams on the null
// device, waits for its end and returns its exit status (128 + signal; -1 when it cannot start).
// With `errors`, standard error is kept there instead.
int run_and_wait(const std::vector<std::string>& argv, std::string* errors = nullptr);

class LaunchdAgents : public qlm_app::AgentBackend {
 public:
  LaunchdAgents(std::filesystem::path home, unsigned uid, qlm_app::Proc& proc);
  std::expected<void, std::string> registerAgent(const qlm_app::AgentSpec& spec) override;
  std::expected<void, std::string> unregisterAgent(const qlm_app::AgentSpec& spec) override;
  bool enabled(const qlm_app::AgentSpec& spec) const override;
  bool needsApproval(const qlm_app::AgentSpec&) const override { return false; }
  void openSettings() override {}
  void kickstart(const qlm_app::AgentSpec& spec) override;

  std::filesystem::path plistURL(const qlm_app::AgentSpec& spec) const;
  // The property list of an item, as the system's writer puts it.
  static std::string plist_text(const qlm_app::AgentSpec& spec);
  int launchctl(const std::vector<std::string>& arguments) const;

 private:
  std::string target(const qlm_app::AgentSpec& spec) const;
  std::filesystem::path home_;
  unsigned uid_;
  qlm_app::Proc& proc_;
};

class SystemdAgents : public qlm_app::AgentBackend {
 public:
  SystemdAgents(std::filesystem::path config_home, qlm_app::Proc& proc);
  std::expected<void, std::string> registerAgent(const qlm_app::AgentSpec& spec) override;
  std::expected<void, std::string> unregisterAgent(const qlm_app::AgentSpec& spec) override;
  bool enabled(const qlm_app::AgentSpec& spec) const override;
  bool needsApproval(const qlm_app::AgentSpec&) const override { return false; }
  void openSettings() override {}
  void kickstart(const qlm_app::AgentSpec& spec) override;

  // The service as a user unit; the app itself (no agent description) as an autostart entry.
  std::filesystem::path file_of(const qlm_app::AgentSpec& spec) const;
  static std::string unit_text(const qlm_app::AgentSpec& spec);
  static std::string autostart_text(const qlm_app::AgentSpec& spec);

 private:
  std::expected<void, std::string> systemctl(const std::vector<std::string>& args) const;
  std::filesystem::path config_home_;
  qlm_app::Proc& proc_;
  // systemd's last answer on a unit, by label, and when it was asked.
  struct Known {
    bool enabled = false;
    std::chrono::steady_clock::time_point asked;
  };
  static constexpr std::chrono::seconds kEnabledKept{30};
  mutable std::map<std::string, Known> known_;
};

}  // namespace qlm_app_platform
