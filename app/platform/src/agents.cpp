#include "qlm_app_platform/agents.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/plist.hpp"

extern char** environ;

namespace qlm_app_platform {

namespace fs = std::filesystem;

namespace {

// The programs that run_and_wait waits for, by pid; once the app ends (closing), none is
// started any more. Never destroyed: a waiting thread may still come back while the process ends.
struct Waited {
  std::mutex lock;
  std::set<pid_t> pids;
  bool closing = false;
};
Waited& waited() {
  static auto* w = new Waited;
  return *w;
}

}  // namespace

int run_and_wait(const std::vector<std::string>& argv, std::string* errors, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  int pipe_fds[2] = {-1, -1};
  if (errors && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errors) posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ECANCELED;
  {
    // Started and noted under the lock, so that the app's end kills every program it waits for.
    std::lock_guard g(waited().lock);
    if (!waited().closing) rc = ::posix_spawnp(&pid, argv.at(0).c_str(), &fa, &attr, cargv.data(), environ);
    if (rc == 0) waited().pids.insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  bool timed_out = false;
  if (errors) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, left_ms());
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
          timed_out = true;
          break;
        }
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (errors->size() < 65536) errors->append(buf, static_cast<std::size_t>(n));
      }
    } else {
      *errors = std::strerror(rc);
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  for (;;) {
    const pid_t r = timed_out ? 0 : ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && (timed_out || left_ms() == 0)) {
      // Not ended in time: killed, and its end taken.
      timed_out = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard g(waited().lock);
    waited().pids.erase(pid);
  }
  if (timed_out) return kTimedOut;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_waited_programs() {
  std::lock_guard g(waited().lock);
  waited().closing = true;
  for (pid_t pid : waited().pids) ::kill(pid, SIGKILL);
}

namespace {

// Starts a program without waiting; its end is reaped by the process layer.
void start_detached(qlm_app::Proc& proc, const std::vector<std::string>& argv) {
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    const auto path = qlm_core::env_var("PATH").value_or("/usr/bin:/bin");
    for (std::size_t start = 0; start <= path.size();) {
      auto end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const fs::path candidate = fs::path(path.substr(start, end - start)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate.string();
        break;
      }
      start = end + 1;
    }
  }
  qlm_app::SpawnSpec spec{program, {argv.begin() + 1, argv.end()}, proc.environment(), "", -1, false};
  (void)proc.spawn(spec, [](qlm_app::ExitStatus) {});
}

std::string launchctl_program() {
#ifdef __APPLE__
  return "/bin/launchctl";
#else
  return "launchctl";
#endif
}

}  // namespace

// ---------------------------------------------------------------- launchd

LaunchdAgents::LaunchdAgents(fs::path home, unsigned uid, qlm_app::Proc& proc)
    : home_(std::move(home)), uid_(uid), proc_(proc) {}

fs::path LaunchdAgents::plistURL(const qlm_app::AgentSpec& spec) const {
  return home_ / "Library/LaunchAgents" / (spec.label + ".plist");
}

std::string LaunchdAgents::target(const qlm_app::AgentSpec& spec) const {
  return "gui/" + std::to_string(uid_) + "/" + spec.label;
}

std::string LaunchdAgents::plist_text(const qlm_app::AgentSpec& spec) {
  nlohmann::json p = nlohmann::json::object();
  p["Label"] = spec.label;
  p["ProgramArguments"] = spec.program;
  p["RunAtLoad"] = true;
  if (spec.keepAlive) {
    p["KeepAlive"] = true;
    p["ThrottleInterval"] = 5;
  }
  if (!spec.env.empty()) p["EnvironmentVariables"] = spec.env;
  return qlm_core::plist::write_xml(p);
}

int LaunchdAgents::launchctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{launchctl_program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_and_wait(argv);
}

std::expected<void, std::string> LaunchdAgents::registerAgent(const qlm_app::AgentSpec& spec) {
  const auto file = plistURL(spec);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  if (auto w = qlm_core::write_file_whole(file, plist_text(spec)); !w) return std::unexpected(w.error());
  (void)launchctl({"bootout", target(spec)});
  if (spec.keepAlive) (void)launchctl({"bootstrap", "gui/" + std::to_string(uid_), file.string()});
  return {};
}

std::expected<void, std::string> LaunchdAgents::unregisterAgent(const qlm_app::AgentSpec& spec) {
  (void)launchctl({"bootout", target(spec)});
  std::error_code ec;
  fs::remove(plistURL(spec), ec);
  if (ec) return std::unexpected(plistURL(spec).string() + ": " + ec.message());
  return {};
}

bool LaunchdAgents::enabled(const qlm_app::AgentSpec& spec) const {
  std::error_code ec;
  return fs::exists(plistURL(spec), ec);
}

void LaunchdAgents::kickstart(const qlm_app::AgentSpec& spec) {
  start_detached(proc_, {launchctl_program(), "kickstart", "-k", target(spec)});
}

// ---------------------------------------------------------------- systemd

namespace {

// One argument of ExecStart= or Environment=: quoted when it holds blanks, quotes or
// backslashes; "%" and "$" doubled, so that systemd expands neither.
std::string systemd_word(const std::string& s) {
  std::string body;
  bool quote = s.empty();
  for (char c : s) {
    if (c == '%') body += "%%";
    else if (c == '$') body += "$$";
    else if (c == '"' || c == '\\') {
      body += '\\';
      body += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\t' || c == '\'') quote = true;
      body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

// One argument of a desktop entry's Exec: quoted when it holds reserved characters, with `"`,
// "`", "$" and "\" escaped inside the quotes, then the backslashes doubled by the string rule;
// "%" written "%%".
std::string desktop_word(const std::string& s) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = s.empty();
  std::string body;
  for (char c : s) {
    if (reserved.find(c) != std::string::npos) quote = true;
    if (c == '%') body += "%%";
    else if (c == '"' || c == '`' || c == '$' || c == '\\') {
      body += "\\\\";  // the quoting backslash, doubled by the string rule
      body += c == '\\' ? std::string("\\\\") : std::string(1, c);
    } else {
      body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

std::string joined(const std::vector<std::string>& words, std::string (*quote)(const std::string&)) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += quote(w);
  }
  return out;
}

// A systemctl --user call that failed: what it said, or that it did not answer in time.
struct SystemctlError {
  std::string text;  // the command and systemctl's words
  bool timed_out = false;
};

std::expected<void, SystemctlError> systemctl_user(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string errors;
  const int status = run_and_wait(argv, &errors);
  if (status == 0) return {};
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  if (status == kTimedOut) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(kServiceCallLimit).count();
    return std::unexpected(SystemctlError{command + ": keine Antwort nach " + std::to_string(s) + " s", true});
  }
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  return std::unexpected(SystemctlError{command + ": " + (errors.empty() ? "Status " + std::to_string(status) : errors)});
}

// systemd's own answers on a unit, asked after a call that was not answered in time (systemd may
// have done it all the same): none where the question went unanswered too.
struct UnitTruth {
  std::optional<bool> enabled, active;
};

UnitTruth ask_unit(const std::string& name) {
  const auto yes = [&](const char* verb) -> std::optional<bool> {
    const auto r = systemctl_user({verb, "--quiet", name});
    if (r) return true;
    if (r.error().timed_out) return std::nullopt;
    return false;
  };
  return {yes("is-enabled"), yes("is-active")};
}

std::string told(const UnitTruth& t) {
  const auto word = [](const std::optional<bool>& v) -> std::string { return !v ? "keine Antwort" : *v ? "ja" : "nein"; };
  return "nachgefragt: eingerichtet " + word(t.enabled) + ", läuft " + word(t.active);
}

}  // namespace

// The end of a registration or removal: its result, what systemd now has (as far as known) and
// a line for the log where the result rests on asking again after a time-out.
struct UnitOutcome {
  std::expected<void, std::string> result;
  bool enabled = false;
  std::string note;
};

namespace {

// The unit written and enabled (started without waiting for its start); refused, nothing of it
// stays behind, so that nothing takes it for a registered service. A call that was not answered
// in time is followed by asking systemd what it did: enabled or running counts as registered;
// neither is undone as a refusal; no answer keeps the file and counts as refused, and the app
// looks at the port before it removes it.
UnitOutcome register_unit(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return {std::unexpected(file.parent_path().string() + ": " + ec.message()), false, ""};
  if (auto w = qlm_core::write_file_whole(file, text); !w) return {std::unexpected(w.error()), false, ""};
  const auto name = file.filename().string();
  auto r = systemctl_user({"daemon-reload"});
  if (r) r = systemctl_user({"enable", "--now", "--no-block", name});
  if (r) return {{}, true, ""};
  if (r.error().timed_out) {
    const auto truth = ask_unit(name);
    const auto said = r.error().text + "; " + told(truth);
    if (truth.enabled == true || truth.active == true) return {{}, truth.enabled.value_or(true), said};
    if (!truth.enabled || !truth.active) return {std::unexpected(said), false, said};
    fs::remove(file, ec);
    (void)systemctl_user({"daemon-reload"});
    return {std::unexpected(said), false, said};
  }
  fs::remove(file, ec);
  (void)systemctl_user({"daemon-reload"});
  return {std::unexpected(r.error().text), false, ""};
}

// Disabled and stopped, then the file removed. A call not answered in time is followed by
// asking: a unit that systemd still has enabled or running (or does not say) keeps its file, and
// the removal counts as refused.
UnitOutcome unregister_unit(const fs::path& file) {
  const auto name = file.filename().string();
  const auto r = systemctl_user({"disable", "--now", name});
  std::string note;
  if (!r && r.error().timed_out) {
    const auto truth = ask_unit(name);
    note = r.error().text + "; " + told(truth);
    if (truth.enabled != false || truth.active != false) return {std::unexpected(note), truth.enabled.value_or(true), note};
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return {std::unexpected(file.string() + ": " + ec.message()), false, note};
  (void)systemctl_user({"daemon-reload"});
  return {{}, false, note};
}

}  // namespace

struct SystemdAgents::Link {
  std::mutex lock;
  qlm_app::Dispatcher* dispatcher = nullptr;
};

SystemdAgents::SystemdAgents(fs::path config_home, qlm_app::Proc& proc, qlm_app::Dispatcher& dispatcher)
    : config_home_(std::move(config_home)), proc_(proc), link_(std::make_shared<Link>()) {
  link_->dispatcher = &dispatcher;
}

SystemdAgents::~SystemdAgents() {
  {
    std::lock_guard g(link_->lock);
    link_->dispatcher = nullptr;
  }
  kill_waited_programs();
}

template <class R>
void SystemdAgents::in_background(std::function<R()> work, std::function<void(R)> done) const {
  std::thread([link = link_, work = std::move(work), done = std::move(done)]() mutable {
    R result = work();
    std::lock_guard g(link->lock);
    if (link->dispatcher)
      link->dispatcher->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

fs::path SystemdAgents::file_of(const qlm_app::AgentSpec& spec) const {
  if (spec.smPlist) return config_home_ / "systemd/user" / (spec.label + ".service");
  return config_home_ / "autostart" / (spec.label + ".desktop");
}

std::string SystemdAgents::unit_text(const qlm_app::AgentSpec& spec) {
  std::string out = "[Unit]\nDescription=KNX Quillmere (" + spec.label + ")\n\n[Service]\nExecStart=" +
                    joined(spec.program, systemd_word) + "\n";
  for (const auto& [k, v] : spec.env) out += "Environment=" + systemd_word(k + "=" + v) + "\n";
  if (spec.keepAlive) out += "Restart=always\nRestartSec=5\n";
  out += "\n[Install]\nWantedBy=default.target\n";
  return out;
}

std::string SystemdAgents::autostart_text(const qlm_app::AgentSpec& spec) {
  return "[Desktop Entry]\nType=Application\nName=KNX Quillmere\nExec=" + joined(spec.program, desktop_word) +
         "\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> SystemdAgents::registerAgent(const qlm_app::AgentSpec& spec) {
  const auto file = file_of(spec);
  if (!spec.smPlist) {
    // Started by the desktop at the next log-in.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
    return qlm_core::write_file_whole(file, autostart_text(spec));
  }
  auto o = register_unit(file, unit_text(spec));
  settled(spec, o.enabled);
  return o.result;
}

std::expected<void, std::string> SystemdAgents::unregisterAgent(const qlm_app::AgentSpec& spec) {
  const auto file = file_of(spec);
  if (!spec.smPlist) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    return {};
  }
  auto o = unregister_unit(file);
  settled(spec, o.enabled);
  return o.result;
}

void SystemdAgents::registerAsync(const qlm_app::AgentSpec& spec, qlm_app::AgentDone done) {
  if (!spec.smPlist) {
    done(registerAgent(spec));
    return;
  }
  ++known_[spec.label].generation;  // a question under way no longer counts
  in_background<UnitOutcome>([file = file_of(spec), text = unit_text(spec)] { return register_unit(file, text); },
                             [this, spec, done = std::move(done)](UnitOutcome o) { ended(spec, std::move(o), done); });
}

void SystemdAgents::unregisterAsync(const qlm_app::AgentSpec& spec, qlm_app::AgentDone done) {
  if (!spec.smPlist) {
    done(unregisterAgent(spec));
    return;
  }
  ++known_[spec.label].generation;
  in_background<UnitOutcome>([file = file_of(spec)] { return unregister_unit(file); },
                             [this, spec, done = std::move(done)](UnitOutcome o) { ended(spec, std::move(o), done); });
}

void SystemdAgents::ended(const qlm_app::AgentSpec& spec, UnitOutcome o, const qlm_app::AgentDone& done) {
  settled(spec, o.enabled);
  if (!o.note.empty() && noted) noted(o.note);
  done(std::move(o.result));
}

bool SystemdAgents::leftOver(const qlm_app::AgentSpec& spec) const {
  std::error_code ec;
  return spec.smPlist && fs::exists(file_of(spec), ec);
}

void SystemdAgents::settled(const qlm_app::AgentSpec& spec, bool on) {
  auto& k = known_[spec.label];
  ++k.generation;
  k.enabled = on;
  k.asked = std::chrono::steady_clock::now();
  k.footprint = footprint(spec);
}

// The unit's file and its link in default.target.wants, which systemd makes when it enables the
// unit and removes when it disables it: a change of either, also behind the app's back, makes
// the kept answer void.
std::string SystemdAgents::footprint(const qlm_app::AgentSpec& spec) const {
  const auto file = file_of(spec);
  std::string out;
  for (const auto& f : {file, file.parent_path() / "default.target.wants" / file.filename()}) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) {
      out += "-;";
      continue;
    }
    out += std::to_string(st.st_ino) + "," + std::to_string(st.st_size) + "," + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return out;
}

void SystemdAgents::query(const qlm_app::AgentSpec& spec) const {
  auto& k = known_[spec.label];
  if (k.asking) return;
  k.asking = true;
  const unsigned generation = k.generation;
  in_background<std::optional<bool>>(
      [name = file_of(spec).filename().string()]() -> std::optional<bool> {
        const auto r = systemctl_user({"is-enabled", "--quiet", name});
        if (!r && r.error().timed_out) return std::nullopt;
        return r.has_value();
      },
      [this, spec, generation, print = footprint(spec)](std::optional<bool> answer) {
        auto& k = known_[spec.label];
        k.asking = false;
        const bool before = k.enabled.value_or(false);
        // Not answered in time counts as not enabled.
        if (generation == k.generation) {
          k.enabled = answer.value_or(false);
          k.asked = std::chrono::steady_clock::now();
          k.footprint = print;
        }
        auto waiting = std::move(k.waiting);
        k.waiting.clear();
        const bool now = k.enabled.value_or(false);
        const auto told = answer ? std::optional<bool>(now) : std::nullopt;
        for (auto& w : waiting) w(told);
        if (now != before && changed) changed();
      });
}

void SystemdAgents::ask(const qlm_app::AgentSpec& spec, std::function<void(std::optional<bool>)> done) {
  std::error_code ec;
  if (!spec.smPlist || !fs::exists(file_of(spec), ec)) {
    done(enabled(spec));
    return;
  }
  known_[spec.label].waiting.push_back(std::move(done));
  query(spec);
}

// The service counts as registered when systemd reports it enabled, not when its file is there:
// a unit that systemd never took (no user manager) registers nothing. The answer is kept for a
// while, so that drawing the menus every few seconds starts no program, and until the unit's
// footprint changes; a new one is asked in the background.
bool SystemdAgents::enabled(const qlm_app::AgentSpec& spec) const {
  std::error_code ec;
  if (!fs::exists(file_of(spec), ec)) return false;
  if (!spec.smPlist) return true;
  auto& k = known_[spec.label];
  if (!k.enabled || k.footprint != footprint(spec) || std::chrono::steady_clock::now() - k.asked >= kEnabledKept)
    query(spec);
  return k.enabled.value_or(false);
}

void SystemdAgents::kickstart(const qlm_app::AgentSpec& spec) {
  if (spec.smPlist) start_detached(proc_, {"systemctl", "--user", "restart", file_of(spec).filename().string()});
}

}  // namespace qlm_app_platform
