#pragma once
// The ports of the app on Linux: a GLib main loop, libcurl, POSIX processes, a settings file,
// syslog. The GLib and libcurl headers stay in the sources.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/ports.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/timers.hpp"

namespace qlm_app_platform {

// The main queue on the default GLib main context. With `virtual_clock` the timers run on a
// clock that moves only through advance(); work posted from other threads still runs at once.
class GlibDispatcher : public qlm_app::Dispatcher {
 public:
  explicit GlibDispatcher(bool virtual_clock);
  ~GlibDispatcher() override;
  void post(qlm_app::Task task) override;
  std::uint64_t after(std::int64_t delay_ms, qlm_app::Task task) override;
  void cancel(std::uint64_t id) override;
  std::int64_t now_ms() const override;
  bool virtual_clock() const { return virtual_; }
  // Virtual clock only: moves it forward, running the timers that fall due.
  void advance(std::int64_t ms);
  // Runs the main loop until quit().
  void run();
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool virtual_;
  qlm_app::VirtualTimers timers_;
};

// HTTP GETs, all at once on one thread of libcurl's multi interface; cancel() takes a transfer
// out at once. Completions go to the dispatcher.
class CurlHttp : public qlm_app::Http {
 public:
  explicit CurlHttp(qlm_app::Dispatcher& dispatcher);
  ~CurlHttp() override;
  void get(std::string url, Headers headers, int timeout_ms, std::function<void(Reply)> done) override;
  std::uint64_t fetch(std::string url, Headers headers, int timeout_ms, std::function<void(Reply)> done) override;
  void cancel(std::uint64_t id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bonjour on avahi's client library, its events on the GLib main loop.
class AvahiDnsSd : public qlm_app::DnsSd {
 public:
  AvahiDnsSd();
  ~AvahiDnsSd() override;
  void browse(const std::string& type, const std::string& domain, std::function<void(const Service&)> found,
              std::function<void(const Service&)> removed) override;
  void resolve(const Service& service, std::function<void(Resolved)> done) override;
  void cancelResolve(const Service& service) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// UDP questions, each on a thread of its own that waits for the answer.
class PosixUdp : public qlm_app::Udp {
 public:
  explicit PosixUdp(qlm_app::Dispatcher& dispatcher);
  ~PosixUdp() override;
  std::uint64_t ask(const std::string& host, int port, const std::string& datagram,
                    std::function<void(Outcome)> done) override;
  void cancel(std::uint64_t id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Children by posix_spawn: every descriptor but 0, 1 and 2 closed in the child, default signal
// handling; the end seen through a pidfd on the main loop.
class PosixProc : public qlm_app::Proc {
 public:
  std::expected<std::shared_ptr<qlm_app::Child>, std::string> spawn(
      const qlm_app::SpawnSpec& spec, std::function<void(qlm_app::ExitStatus)> ended) override;
  int own_pid() const override;
  std::vector<std::string> environment() const override;
};

// The user defaults as one JSON file, written whole on every change.
class FileSettings : public qlm_app::MemorySettings {
 public:
  explicit FileSettings(std::filesystem::path file);
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  void save() const;
  std::filesystem::path file_;
};

// XDG_CONFIG_HOME, else HOME + ".config".
std::filesystem::path config_home(const std::filesystem::path& home);
// "defaults.json" in "at.brennick.knx-quillmere" of the configuration folder.
std::filesystem::path settings_file(const std::filesystem::path& home);

// The token only: the keep-awake activity of a backend without a display.
class TokenKeepAwake : public qlm_app::KeepAwake {
 public:
  std::uint64_t begin(const std::string& reason) override;
  void end(std::uint64_t token) override;
  std::vector<std::uint64_t> held() const { return held_; }
  const std::string& reason() const { return reason_; }

 private:
  std::uint64_t next_ = 1;
  std::vector<std::uint64_t> held_;
  std::string reason_;
};

// Records what would be opened (a backend without a display).
class RecordingOpener : public qlm_app::Opener {
 public:
  void open(const std::string& what) override { calls_.push_back(what); }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
};

// syslog and one line on standard error.
class Syslog : public qlm_app::SystemLog {
 public:
  Syslog();
  void line(const std::string& text) override;
};

// The program's own path as the system reports it.
std::filesystem::path own_program();

// What the process knows at start: HOME, its bundle and version, the preferred languages.
qlm_app::Launch launch_from_environment();

}  // namespace qlm_app_platform
