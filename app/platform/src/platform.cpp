/*
 * Supplies the app with its main loop, child processes, stored settings, log and launch data on
 * Linux. Work from other threads enters through GlibDispatcher::post and runs in batches on the
 * GLib loop; timers live on the same loop unless the virtual clock is chosen, when advance() moves
 * them. PosixProc::spawn starts a child and watches its pidfd on the default main context, so the
 * end of the child is reported from there too. Settings sit in memory and are written out whole at
 * each change.
 */
#include "qlm_app_platform/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <curl/curl.h>
#include <glib-unix.h>
#include <glib.h>

#include "qlm_app/bundle.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_http/client.hpp"

extern char** environ;

namespace qlm_app_platform {

namespace fs = std::filesystem;
using qlm_app::ExitStatus;
using qlm_app::Http;

// ---------------------------------------------------------------- dispatcher

struct GlibDispatcher::Impl {
  GMainContext* context = g_main_context_default();
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  std::int64_t start_us = g_get_monotonic_time();
  std::mutex mutex;
  std::deque<qlm_app::Task> posted;
  bool idle_armed = false;
  std::uint64_t next_id = 1;
  // Each entry holds its own reference to the source, which must be given back exactly once: when
  // the timer fires, when it is cancelled, or in the destructor.
  std::map<std::uint64_t, GSource*> timers;

  ~Impl() {
    for (auto& [id, source] : timers) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_loop_unref(loop);
  }

  static gboolean drain(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::deque<qlm_app::Task> batch;
    {
      std::lock_guard lock(impl->mutex);
      // Tasks run outside the lock, so they may call post() themselves. What they post arms a new
      // source and runs in a later turn of the loop, which keeps a task that reposts itself from
      // starving the rest.
      batch.swap(impl->posted);
      impl->idle_armed = false;
    }
    for (auto& t : batch) t();
    return G_SOURCE_REMOVE;
  }
};

GlibDispatcher::GlibDispatcher(bool virtual_clock) : impl_(std::make_unique<Impl>()), virtual_(virtual_clock) {}
GlibDispatcher::~GlibDispatcher() = default;

void GlibDispatcher::post(qlm_app::Task task) {
  std::lock_guard lock(impl_->mutex);
  impl_->posted.push_back(std::move(task));
  // One armed source serves everything posted until drain runs: three posts in a row give one
  // source and a batch of three.
  if (impl_->idle_armed) return;
  impl_->idle_armed = true;
  GSource* idle = g_idle_source_new();
  // Idle sources normally rank below timers and descriptors; at default priority posted tasks are
  // not put off while those are busy.
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(idle, &Impl::drain, impl_.get(), nullptr);
  g_source_attach(idle, impl_->context);
  g_source_unref(idle);
}

namespace {
struct TimerData {
  GlibDispatcher* dispatcher;
  std::uint64_t id;
  qlm_app::Task task;
  std::map<std::uint64_t, GSource*>* timers;
};
}  // namespace

std::uint64_t GlibDispatcher::after(std::int64_t delay_ms, qlm_app::Task task) {
  if (virtual_) return timers_.add(delay_ms, std::move(task));
  const auto id = impl_->next_id++;
  // A negative delay counts as 0, so -5 fires at the next turn of the loop.
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(delay_ms, 0)));
  auto* data = new TimerData{this, id, std::move(task), &impl_->timers};
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<TimerData*>(p);
        auto task = std::move(d->task);
        // The entry goes before the task runs, so a task that cancels its own id finds nothing and
        // the reference is not dropped twice. GLib holds a reference of its own while it
        // dispatches.
        if (auto it = d->timers->find(d->id); it != d->timers->end()) {
          g_source_unref(it->second);
          d->timers->erase(it);
        }
        task();
        return G_SOURCE_REMOVE;
      },
      data, [](gpointer p) { delete static_cast<TimerData*>(p); });
  g_source_attach(source, impl_->context);
  impl_->timers.emplace(id, source);
  return id;
}

void GlibDispatcher::cancel(std::uint64_t id) {
  if (virtual_) {
    timers_.cancel(id);
    return;
  }
  if (auto it = impl_->timers.find(id); it != impl_->timers.end()) {
    // Destroying the source also runs its destroy notify, which deletes the TimerData and the task
    // in it.
    g_source_destroy(it->second);
    g_source_unref(it->second);
    impl_->timers.erase(it);
  }
}

std::int64_t GlibDispatcher::now_ms() const {
  if (virtual_) return timers_.now_ms();
  // Microseconds since construction, cut down to whole milliseconds: 2500 gives 2.
  return (g_get_monotonic_time() - impl_->start_us) / 1000;
}

void GlibDispatcher::advance(std::int64_t ms) {
  if (virtual_) timers_.advance(ms);
}

void GlibDispatcher::run() { g_main_loop_run(impl_->loop); }
void GlibDispatcher::quit() { g_main_loop_quit(impl_->loop); }

// ---------------------------------------------------------------- HTTP

// ---------------------------------------------------------------- processes

namespace {

// A child followed through its pidfd, which keeps meaning this one process even after the number
// pid_ has been given to another.
class PidfdChild : public qlm_app::Child, public std::enable_shared_from_this<PidfdChild> {
 public:
  PidfdChild(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PidfdChild() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  int pid() const override { return pid_; }
  bool running() const override {
    if (reaped_ || pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    // A pidfd becomes readable when the process ends, so a poll with no wait that returns 0 means
    // it is still running. This turns false as soon as the child exits, even before reap() has
    // run.
    return ::poll(&p, 1, 0) == 0;
  }
  void signal(int sig) override {
    if (reaped_ || pidfd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  }
  // Watches the pidfd on the main loop; reaps the child and hands its end over.
  void watch(std::function<void(ExitStatus)> ended) {
    ended_ = std::move(ended);
    // The source owns a reference, so the child is reaped and its end reported even if the caller
    // has let go of it. shared_from_this needs the object to be in a shared_ptr already, which is
    // why spawn calls this after make_shared and not the constructor.
    auto* keep = new std::shared_ptr<PidfdChild>(shared_from_this());
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, pidfd_, G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
          auto& self = *static_cast<std::shared_ptr<PidfdChild>*>(p);
          self->reap();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer p) { delete static_cast<std::shared_ptr<PidfdChild>*>(p); });
  }

 private:
  void reap() {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
    ExitStatus st;
    // si_status holds the exit code after a normal exit and the signal number otherwise: exit(3)
    // gives code 3, a SIGKILL gives signal 9.
    if (info.si_code == CLD_EXITED) {
      st.exited = true;
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
    }
    // Moved out first, so the callback runs once and what it captured is released when it returns.
    if (auto f = std::move(ended_)) f(st);
  }

  int pid_;
  int pidfd_;
  bool reaped_ = false;
  std::function<void(ExitStatus)> ended_;
};

}  // namespace

std::expected<std::shared_ptr<qlm_app::Child>, std::string> PosixProc::spawn(
    const qlm_app::SpawnSpec& spec, std::function<void(ExitStatus)> ended) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child carries out these actions in the order they are added, before it executes the
  // program.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.output_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, spec.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Must follow the dup2 actions: it closes everything from 3 up, including the original of
  // output_fd, so only 0, 1 and 2 reach the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked signal mask and ignored signals survive exec. The child therefore starts with
  // nothing blocked and default handling, whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> cargv, cenv;
  // The pointers lead into argv and spec.env, so neither may change before posix_spawn returns.
  // The child gets exactly spec.env; nothing of this process's environment is added.
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : spec.env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Nothing has waited for the child yet, so the pid still belongs to it here, even if it has
  // already exited.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto child = std::make_shared<PidfdChild>(pid, pidfd);
  if (pidfd >= 0) child->watch(std::move(ended));
  return child;
}

int PosixProc::own_pid() const { return static_cast<int>(::getpid()); }

std::vector<std::string> PosixProc::environment() const {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// ---------------------------------------------------------------- settings

fs::path config_home(const fs::path& home) {
  // A relative value is ignored, as the XDG rules ask, and so is an empty one; a home of /home/a
  // then gives /home/a/.config.
  if (auto x = qlm_core::env_var("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) return *x;
  return home / ".config";
}

fs::path settings_file(const fs::path& home) { return config_home(home) / "at.brennick.knx-quillmere" / "defaults.json"; }

FileSettings::FileSettings(fs::path file) : file_(std::move(file)) {
  auto text = qlm_core::read_file_whole(file_, 16u << 20);
  if (!text) return;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  // Covers text that is not JSON as well, since a discarded value is no object. The settings then
  // start empty. The values go straight into values_, because set() would write the file once per
  // key.
  if (!v.is_object()) return;
  for (auto& [k, val] : v.items()) values_[k] = val;
}

void FileSettings::set(const std::string& key, nlohmann::json value) {
  // Memory first, as save() writes out values_.
  MemorySettings::set(key, std::move(value));
  save();
}

void FileSettings::remove(const std::string& key) {
  MemorySettings::remove(key);
  save();
}

// Rewrites the whole file. Failures are not reported: the value in memory stays and the next
// change tries again.
void FileSettings::save() const {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : values_) obj[k] = v;
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  (void)qlm_core::write_file_whole(file_, obj.dump(2) + "\n");
}

// ---------------------------------------------------------------- small ports

std::uint64_t TokenKeepAwake::begin(const std::string& reason) {
  reason_ = reason;
  held_.push_back(next_);
  return next_++;
}

// A token that is unknown or already ended is simply not found.
void TokenKeepAwake::end(std::uint64_t token) { std::erase(held_, token); }

// openlog keeps the pointer to the name, so it has to outlive the call; a string literal does.
Syslog::Syslog() { ::openlog("QuillmereMain", LOG_PID, LOG_USER); }

void Syslog::line(const std::string& text) {
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

fs::path own_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // Empty when the link can't be read.
  return ec ? fs::path() : p;
}

qlm_app::Launch launch_from_environment() {
  qlm_app::Launch l;
  // HOME wins over the password database, which is asked only when the variable is missing or
  // empty.
  if (auto h = qlm_core::env_var("HOME"); h && !h->empty()) l.home = *h;
  else if (auto* pw = ::getpwuid(::getuid())) l.home = pw->pw_dir;
  l.bundle = qlm_app::bundle_of_program(own_program());
  // The built-in version is the fallback; a version found in the bundle replaces it.
  l.version = qlm_app::build_version();
  if (l.bundle)
    if (auto v = qlm_app::bundle_version(*l.bundle)) l.version = *v;
  l.preferred = qlm_app::preferred_languages_from_env();
  return l;
}

}  // namespace qlm_app_platform
