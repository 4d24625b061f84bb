// The box on this Mac: its port, the files it shares with the app, the child process and its
// restarts, and the app's relaunch after an update.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/bundle.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/text.hpp"

namespace qlm_app {

namespace fs = std::filesystem;

namespace {

constexpr int kProbeTimeoutMs = 1500;
constexpr std::int64_t kRestartDelayMs = 3000;
constexpr int kMaxRestarts = 5;
// A child that ran this long counts as a good start: its end begins a new count of restarts.
constexpr std::int64_t kGoodRunMs = 60000;
constexpr int kExitUpdated = 75;

}  // namespace

PortState probe_state(const Http::Reply& reply) {
  switch (reply.error) {
    case Http::Error::none:
      break;
    case Http::Error::cannot_connect:
    case Http::Error::connection_lost:
    case Http::Error::cannot_find_host:
      return PortState::free;
    default:
      return PortState::foreign;
  }
  if (reply.status != 200) return PortState::foreign;
  const auto v = nlohmann::json::parse(reply.body, nullptr, false);
  if (!v.is_object()) return PortState::foreign;
  const auto it = v.find("product");
  return it != v.end() && it->is_string() && it->get<std::string>() == "knx-quillmere" ? PortState::ours
                                                                                        : PortState::foreign;
}

std::string relaunch_script(int pid) {
  return "while kill -0 " + std::to_string(pid) +
         " 2>/dev/null; do sleep 0.3; done; sleep 0.5; \"$0/Contents/MacOS/open\" \"$0\"";
}

std::string AppDelegate::localBase() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

void AppDelegate::probe(int p, std::function<void(PortState)> completion) {
  ports.http.get("http://127.0.0.1:" + std::to_string(p) + "/api/health", {}, kProbeTimeoutMs,
                 [completion = std::move(completion)](Http::Reply reply) { completion(probe_state(reply)); });
}

void AppDelegate::findPort(std::function<void(bool)> completion) {
  std::vector<int> candidates{port};
  for (int p = defaultPort; p <= defaultPort + 9; ++p)
    if (p != port) candidates.push_back(p);
  findPortFrom(std::move(candidates), 0, std::move(completion));
}

// One candidate after the other, each probed after the previous answer.
void AppDelegate::findPortFrom(std::vector<int> candidates, std::size_t i, std::function<void(bool)> completion) {
  if (i == candidates.size()) {
    if (auto p = freePortFromSystem()) {
      port = *p;
      ports.settings.set("localPort", port);
      savePortFile();
      ports.log.line("Ports " + std::to_string(defaultPort) + "–" + std::to_string(defaultPort + 9) + " belegt, nehme " +
                     std::to_string(port));
    }
    completion(false);
    return;
  }
  const int p = candidates[i];
  probe(p, [this, p, i, candidates = std::move(candidates), completion = std::move(completion),
            w = life()](PortState state) mutable {
    if (w.expired()) return;
    switch (state) {
      case PortState::ours:
        port = p;
        completion(true);
        return;
      case PortState::foreign:
        ports.log.line("Port " + std::to_string(p) + " ist von einem anderen Programm belegt, versuche den nächsten");
        findPortFrom(std::move(candidates), i + 1, std::move(completion));
        return;
      case PortState::free:
        // Nothing answers on 127.0.0.1, but the box must also be able to take the port on every
        // address: a program on another address only, a socket bound without listening or a
        // listener that drops every connection leaves it taken.
        if (!takeable(p)) {
          ports.log.line("Port " + std::to_string(p) + " ist belegt, ohne zu antworten, versuche den nächsten");
          findPortFrom(std::move(candidates), i + 1, std::move(completion));
          return;
        }
        port = p;
        ports.settings.set("localPort", port);
        savePortFile();
        completion(false);
        return;
    }
  });
}

// Whether the box could listen on `p`: taken as the box takes it (every IPv4 address, the
// address reusable), and let go at once.
bool AppDelegate::takeable(int p) const {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // nothing known against it
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(p));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0;
  ::close(s);
  return ok;
}

std::optional<int> AppDelegate::freePortFromSystem() const {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  std::optional<int> out;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    out = ntohs(a.sin_port);
  ::close(s);
  return out;
}

void AppDelegate::savePortFile() {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  (void)qlm_core::write_file_whole(dataDir / "port", std::to_string(port));
}

void AppDelegate::migrate() {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (fs::exists(dataDir / "config.json", ec) || !fs::exists(devData / "config.json", ec)) return;
  for (fs::directory_iterator it(devData, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code copy_ec;
    fs::copy(it->path(), dataDir / it->path().filename(), fs::copy_options::recursive, copy_ec);
  }
}

const std::string& AppDelegate::appToken() {
  if (appToken_) return *appToken_;
  if (auto text = qlm_core::read_file_whole(dataDir / "app-token", 1 << 16)) {
    const auto trimmed = qlm_core::trim_unicode_space(*text);
    if (qlm_core::utf8_decode(trimmed).size() >= 32) return *(appToken_ = trimmed);
  }
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  (void)qlm_core::write_file_whole(dataDir / "app-token", token, qlm_core::kSecretMode);
  return *(appToken_ = token);
}

// A start that did not run the box: said in the log and in the status menu; no restart follows,
// as no end comes of a process that never ran.
void AppDelegate::notStarted(const std::string& why) {
  startError_ = why;
  ports.log.line("Box nicht gestartet: " + why);
  buildMenu();
}

void AppDelegate::cancelRestart() {
  if (restart_) ports.dispatcher.cancel(*restart_);
  restart_.reset();
}

void AppDelegate::startBox() {
  // A restart still pending belongs to the start before this one.
  cancelRestart();
  // Nothing starts while the quit stops the children.
  if (stopping_) return;
  // 1. The box program travels in the bundle; without it there is no box.
  const auto program = bundle_resource(launch.bundle, "qlm-box");
  if (!program) {
    notStarted(launch.bundle ? (*launch.bundle / "Contents/Resources/qlm-box").string() + ": fehlt"
                             : "kein App-Paket mit dem Programm qlm-box");
    return;
  }
  // 2.
  migrate();
  // 3. "box.log", appended through a pipe that keeps it within its bound.
  const int log = boxLog_.attach();
  boxLog_.forgetError();
  // 4. The contract's environment over the app's own.
  auto env = ports.proc.environment();
  const std::vector<std::pair<std::string, std::string>> contract{{"QLM_PORT", std::to_string(port)},
                                                                   {"QLM_DATA", dataDir.string()},
                                                                   {"QLM_PLATFORM", "Mac-App"},
                                                                   {"QLM_APP_TOKEN", appToken()}};
  for (const auto& [name, value] : contract) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }
  SpawnSpec spec{program->string(), {}, std::move(env), dataDir.string(), log, false};
  // 5. The end, on the main thread, with the start it belongs to.
  const std::uint64_t serial = boxSerial_ + 1;
  auto pid = std::make_shared<int>(0);
  auto started = ports.proc.spawn(spec, [this, serial, pid, w = life()](ExitStatus status) {
    if (!w.expired()) boxEnded(serial, *pid, status);
  });
  if (log >= 0) ::close(log);
  // 6.
  if (!started) {
    notStarted(program->string() + ": " + started.error());
    return;
  }
  startError_.clear();
  *pid = (*started)->pid();
  std::erase_if(earlier_, [](const std::shared_ptr<Child>& c) { return !c->running(); });
  if (boxRunning()) earlier_.push_back(box);
  box = std::move(*started);
  boxSerial_ = serial;
  external = false;
  boxStopped = false;
  boxStartedAt_ = ports.dispatcher.now_ms();
}

std::vector<int> AppDelegate::earlierPids() const {
  std::vector<int> out;
  for (const auto& c : earlier_)
    if (c->running()) out.push_back(c->pid());
  return out;
}

void AppDelegate::boxEnded(std::uint64_t serial, int pid, ExitStatus status) {
  // The end of a child that is no longer the box (stopped, and a new one started since): it
  // says nothing about the box that runs now.
  if (serial != boxSerial_) {
    std::erase_if(earlier_, [](const std::shared_ptr<Child>& c) { return !c->running(); });
    ports.log.line("Frühere Box (PID " + std::to_string(pid) + ") beendet, " +
                   (status.exited ? "Status " + std::to_string(status.code) : "Signal " + std::to_string(status.signal)));
    return;
  }
  if (quitting) return;
  if (status.exited && status.code == kExitUpdated) {
    relaunch();
    return;
  }
  // The restart belongs to this start: another start, the box turned off or the switch to the
  // service cancels it.
  auto start_later = [this, serial] {
    cancelRestart();
    restart_ = ports.dispatcher.after(kRestartDelayMs, [this, serial, w = life()] {
      if (w.expired()) return;
      restart_.reset();
      if (!quitting && serial == boxSerial_) startBox();
    });
  };
  // An ordered end (a restored backup) is no failure: started again, not counted.
  if (status.exited && status.code == 0) {
    start_later();
    return;
  }
  if (ports.dispatcher.now_ms() - boxStartedAt_ >= kGoodRunMs) restarts = 0;
  ++restarts;
  if (restarts <= kMaxRestarts) {
    start_later();
    return;
  }
  boxStopped = true;
  ports.log.line("Box nach 5 Neustarts angehalten");
  // The menus say so at once, not only after the next state read.
  buildMenu();
}

void AppDelegate::relaunch() {
  quitting = true;
  if (launch.bundle) {
    SpawnSpec spec{"/bin/sh", {"-c", relaunch_script(ports.proc.own_pid()), launch.bundle->string()},
                   ports.proc.environment(), "", -1, true};
    (void)ports.proc.spawn(spec, [](ExitStatus) {});
  }
  terminate(false);
}

}  // namespace qlm_app
