#pragma once
// Items the system's service manager starts for the user: the box as a background service and
// the app at log-in. One Agent per item; the form the system uses is an AgentBackend.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm_app {

struct AgentSpec {
  std::string label;
  std::vector<std::string> program;  // the program and its arguments
  std::map<std::string, std::string> env;
  bool keepAlive = false;
  std::optional<std::string> smPlist;  // the agent description in the bundle; none: the app itself
};

using AgentDone = std::function<void(std::expected<void, std::string>)>;

// The system's side: registering, removing and asking about an item. Errors are the system's
// text with the path or the command.
class AgentBackend {
 public:
  virtual ~AgentBackend() = default;
  // The same as registerAgent and unregisterAgent without waiting: `done` runs on the main
  // thread. A form whose service manager may keep the app waiting runs them off the main
  // thread; here they run at once.
  virtual void registerAsync(const AgentSpec& spec, AgentDone done) { done(registerAgent(spec)); }
  virtual void unregisterAsync(const AgentSpec& spec, AgentDone done) { done(unregisterAgent(spec)); }
  // A fresh answer to `enabled`, on the main thread; none when the service manager gave none in
  // time. `enabled` itself never waits: it gives what the form knows, and a form that asks in
  // the background calls `changed` when it learns that the answer is another.
  virtual void ask(const AgentSpec& spec, std::function<void(std::optional<bool>)> done) { done(enabled(spec)); }
  std::function<void()> changed;
  // A line for the log: what the service manager was found to have done after a call of it that
  // was not answered in time. On the main thread.
  std::function<void(const std::string&)> noted;
  // A refused registration left its description behind (the service manager did not say what it
  // did with it): the app removes it once no service box answers.
  virtual bool leftOver(const AgentSpec&) const { return false; }
  virtual std::expected<void, std::string> registerAgent(const AgentSpec& spec) = 0;
  virtual std::expected<void, std::string> unregisterAgent(const AgentSpec& spec) = 0;
  virtual bool enabled(const AgentSpec& spec) const = 0;
  virtual bool needsApproval(const AgentSpec& spec) const = 0;
  virtual void openSettings() = 0;
  // Ends the running program and starts it again, without waiting.
  virtual void kickstart(const AgentSpec& spec) = 0;
};

// A system without a service manager for the app: nothing is registered.
class NoAgents : public AgentBackend {
 public:
  std::expected<void, std::string> registerAgent(const AgentSpec&) override {
    return std::unexpected("Kein Dienstverwalter für Benutzerdienste vorhanden");
  }
  std::expected<void, std::string> unregisterAgent(const AgentSpec&) override { return {}; }
  bool enabled(const AgentSpec&) const override { return false; }
  bool needsApproval(const AgentSpec&) const override { return false; }
  void openSettings() override {}
  void kickstart(const AgentSpec&) override {}
};

class Agent {
 public:
  Agent(AgentSpec spec, AgentBackend& backend) : spec_(std::move(spec)), backend_(&backend) {}
  const AgentSpec& spec() const { return spec_; }
  // ("register" is a word of the language.)
  std::expected<void, std::string> register_() { return backend_->registerAgent(spec_); }
  std::expected<void, std::string> unregister() { return backend_->unregisterAgent(spec_); }
  void register_(AgentDone done) { backend_->registerAsync(spec_, std::move(done)); }
  void unregister(AgentDone done) { backend_->unregisterAsync(spec_, std::move(done)); }
  void ask(std::function<void(std::optional<bool>)> done) { backend_->ask(spec_, std::move(done)); }
  bool enabled() const { return backend_->enabled(spec_); }
  bool leftOver() const { return backend_->leftOver(spec_); }
  bool needsApproval() const { return backend_->needsApproval(spec_); }
  void openSettings() { backend_->openSettings(); }
  void kickstart() { backend_->kickstart(spec_); }

 private:
  AgentSpec spec_;
  AgentBackend* backend_;
};

// The two items of the app, for the bundle at `bundle` ("" without one).
AgentSpec service_spec(const std::string& bundle);
AgentSpec login_item_spec(const std::string& bundle);

}  // namespace qlm_app
