#include "qlm_app_platform/agents.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/plist.hpp"

extern char** environ;

namespace qlm_app_platform {

namespace fs = std::filesystem;

int run_and_wait(const std::vector<std::string>& argv, std::string* errors) {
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
  const int rc = ::posix_spawnp(&pid, argv.at(0).c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (errors) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0 && errors->size() < 65536) errors->append(buf, static_cast<std::size_t>(n));
    } else {
      *errors = std::strerror(rc);
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

}  // namespace

SystemdAgents::SystemdAgents(fs::path config_home, qlm_app::Proc& proc)
    : config_home_(std::move(config_home)), proc_(proc) {}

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

std::expected<void, std::string> SystemdAgents::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string errors;
  const int status = run_and_wait(argv, &errors);
  if (status == 0) return {};
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  return std::unexpected(command + ": " + (errors.empty() ? "Status " + std::to_string(status) : errors));
}

std::expected<void, std::string> SystemdAgents::registerAgent(const qlm_app::AgentSpec& spec) {
  const auto file = file_of(spec);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.parent_path().string() + ": " + ec.message());
  const bool unit = spec.smPlist.has_value();
  if (auto w = qlm_core::write_file_whole(file, unit ? unit_text(spec) : autostart_text(spec)); !w)
    return std::unexpected(w.error());
  if (!unit) return {};  // started by the desktop at the next log-in
  known_.erase(spec.label);
  auto r = systemctl({"daemon-reload"});
  if (r) r = systemctl({"enable", "--now", file.filename().string()});
  if (!r) {
    // Refused: nothing of it stays behind, so that nothing takes it for a registered service.
    fs::remove(file, ec);
    (void)systemctl({"daemon-reload"});
  }
  return r;
}

std::expected<void, std::string> SystemdAgents::unregisterAgent(const qlm_app::AgentSpec& spec) {
  const auto file = file_of(spec);
  const bool unit = spec.smPlist.has_value();
  known_.erase(spec.label);
  if (unit) (void)systemctl({"disable", "--now", file.filename().string()});
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  if (unit) (void)systemctl({"daemon-reload"});
  return {};
}

// The service counts as registered when systemd reports it enabled, not when its file is there:
// a unit that systemd never took (no user manager) registers nothing. The answer is kept for a
// while, so that drawing the menus every few seconds starts no program.
bool SystemdAgents::enabled(const qlm_app::AgentSpec& spec) const {
  std::error_code ec;
  if (!fs::exists(file_of(spec), ec)) return false;
  if (!spec.smPlist) return true;
  const auto now = std::chrono::steady_clock::now();
  if (auto it = known_.find(spec.label); it != known_.end() && now - it->second.asked < kEnabledKept)
    return it->second.enabled;
  const bool on = systemctl({"is-enabled", "--quiet", file_of(spec).filename().string()}).has_value();
  known_[spec.label] = {on, now};
  return on;
}

void SystemdAgents::kickstart(const qlm_app::AgentSpec& spec) {
  if (spec.smPlist) start_detached(proc_, {"systemctl", "--user", "restart", file_of(spec).filename().string()});
}

}  // namespace qlm_app_platform
