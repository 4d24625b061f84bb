#pragma once
// The service manager's side of the app's agents on this system: launchd's form (a property
// list in LaunchAgents and launchctl) and systemd's (a user unit and systemctl; the login item
// as an XDG autostart entry).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlm_app/agent.hpp"
#include "qlm_app/ports.hpp"

namespace qlm_app_platform {

// How long a call of the service manager may take; a call that takes longer is ended and
// counts as refused.
inline constexpr std::chrono::milliseconds kServiceCallLimit{4000};
inline constexpr int kTimedOut = -2;

// Runs a program found on PATH (or given by its path) with the standard streams on the null
// device, waits for its end and returns its exit status (128 + signal; -1 when it cannot start;
// kTimedOut when it had not ended after `limit`, and was killed). With `errors`, standard error
// is kept there instead.
int run_and_wait(const std::vector<std::string>& argv, std::string* errors = nullptr,
                 std::chrono::milliseconds limit = kServiceCallLimit);
// Kills the programs that run_and_wait still waits for, and starts none after (the app's end).
void kill_waited_programs();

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

struct UnitOutcome;

// systemctl runs on threads of their own, never on the main thread: registering and removing
// hand their result to the main thread, and `enabled` gives the last answer while a new one is
// asked in the background.
class SystemdAgents : public qlm_app::AgentBackend {
 public:
  SystemdAgents(std::filesystem::path config_home, qlm_app::Proc& proc, qlm_app::Dispatcher& dispatcher);
  ~SystemdAgents() override;
  // Waiting for systemctl: for the threads (and tests).
  std::expected<void, std::string> registerAgent(const qlm_app::AgentSpec& spec) override;
  std::expected<void, std::string> unregisterAgent(const qlm_app::AgentSpec& spec) override;
  void registerAsync(const qlm_app::AgentSpec& spec, qlm_app::AgentDone done) override;
  void unregisterAsync(const qlm_app::AgentSpec& spec, qlm_app::AgentDone done) override;
  void ask(const qlm_app::AgentSpec& spec, std::function<void(std::optional<bool>)> done) override;
  bool enabled(const qlm_app::AgentSpec& spec) const override;
  bool leftOver(const qlm_app::AgentSpec& spec) const override;
  bool needsApproval(const qlm_app::AgentSpec&) const override { return false; }
  void openSettings() override {}
  void kickstart(const qlm_app::AgentSpec& spec) override;

  // The service as a user unit; the app itself (no agent description) as an autostart entry.
  std::filesystem::path file_of(const qlm_app::AgentSpec& spec) const;
  static std::string unit_text(const qlm_app::AgentSpec& spec);
  static std::string autostart_text(const qlm_app::AgentSpec& spec);

 private:
  // What systemd's answer on a unit rests on: its file and its link in default.target.wants.
  std::string footprint(const qlm_app::AgentSpec& spec) const;
  // Asks `is-enabled` in the background unless a question is under way.
  void query(const qlm_app::AgentSpec& spec) const;
  // Hands `work`'s result from a thread of its own to the main thread, while this object lives.
  template <class R>
  void in_background(std::function<R()> work, std::function<void(R)> done) const;
  // A registration or removal ended: what it leaves is known without asking.
  void settled(const qlm_app::AgentSpec& spec, bool enabled);
  void ended(const qlm_app::AgentSpec& spec, UnitOutcome o, const qlm_app::AgentDone& done);

  std::filesystem::path config_home_;
  qlm_app::Proc& proc_;
  struct Link;
  std::shared_ptr<Link> link_;
  // systemd's last answer on a unit, by label: when it was asked and on what footprint. A
  // question under way is dropped when a registration or removal comes after it.
  struct Known {
    std::optional<bool> enabled;
    std::chrono::steady_clock::time_point asked;
    std::string footprint;
    bool asking = false;
    unsigned generation = 0;
    std::vector<std::function<void(std::optional<bool>)>> waiting;
  };
  static constexpr std::chrono::seconds kEnabledKept{30};
  mutable std::map<std::string, Known> known_;
};

}  // namespace qlm_app_platform
