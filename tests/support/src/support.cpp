/*
 * Gives tests temporary directories, child processes, ports and network peers that clean up after
 * themselves. Process is the base: it captures a child's stdout through a pipe, and the peers
 * start their server with it and return from their constructor only once that server is ready.
 * Input files are written to the peer's directory before its server starts; requests come back
 * through a log file or through stdout. The last functions run the test program again inside a
 * network namespace of its own, marked by an environment variable.
 */
#include "qlm_test/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace qlm_test {

std::string support_path(const std::string& name) { return std::string(QLM_TEST_SUPPORT_DIR) + "/" + name; }

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Starts argv[0] with its stdout going to a pipe. execve does not search PATH, so argv[0] has to
// be a path. Entries of env_extra have the form KEY=value and replace inherited variables of the
// same name.
Process::Process(std::vector<std::string> argv, std::vector<std::string> env_extra) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile. dup2 clears the flag on
  // the copy, so the child keeps only descriptor 1.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& kv : env_extra) {
    // The key includes the '=', so A=1 replaces an inherited A=0 but leaves AB=2 alone.
    const auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(key); });
    env.push_back(kv);
  }
  // These arrays point into argv and env, which must not change from here on. They are built
  // before the fork because a child of a multi-threaded process should not allocate memory before
  // execve.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    // In a process group of its own the child does not get the signals a terminal sends to the
    // test's group, such as Ctrl-C.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes leaves no peer behind
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent; wait() then reports 127.
    _exit(127);
  }
  // While the parent held a write end, reading would never reach end of file.
  close(fds[1]);
  out_fd_ = fds[0];
}

// A negative status_ means that the child has not been reaped. Only then is pid_ certain to be
// ours; after reaping, the system may give the number to another process.
Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

// Appends at most one chunk of 4096 bytes to out_. False stands for a timeout, end of file or an
// error alike.
bool Process::read_some(int timeout_ms) {
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const auto n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns the next complete line with this prefix, without its newline, or an empty string on
// timeout or end of output. Lines passed over are not looked at again but stay in out_. With
// "A\nREADY 5\n" and the prefix READY, scanned_ moves to 2, then to 10, and "READY 5" is returned.
std::string Process::wait_for_line(const std::string& prefix, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t nl;
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.starts_with(prefix)) return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !read_some(static_cast<int>(left))) return "";
  }
}

// Returns the exit status, or -1 if the child is still running at the deadline. The status is
// kept, so later calls return it at once.
int Process::wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    const auto r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The child may have written just before it ended; this moves what is left in the pipe into
      // out_.
      while (read_some(0)) {
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // Doubles as the pause between two polls, and emptying the pipe keeps a talkative child from
    // blocking on a full one.
    read_some(20);
  }
}

int Process::signal_and_wait(int sig, int timeout_ms) {
  if (status_ < 0) kill(pid_, sig);
  return wait(timeout_ms);
}

namespace {

// A TCP socket bound to a random port of host below the system's range for outgoing connections
// (a port the system hands out by itself, bind to 0, lies in that range, so a connection of
// another test could take it before the program under test binds it); the socket and its port.
std::pair<int, std::uint16_t> bind_random_port(const std::string& host) {
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("no IPv4 address: " + host);
  // A port in use makes bind fail, and another is drawn. The returned socket is bound but not
  // listening, and the caller must close it.
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return {s, port};
    close(s);
  }
  throw std::runtime_error("no free port on " + host);
}

}  // namespace

// The port is released before it is returned, so nothing reserves it; the random choice only makes
// a clash unlikely.
std::uint16_t free_port(const std::string& host) {
  const auto [s, port] = bind_random_port(host);
  close(s);
  return port;
}

// Holding the socket bound without listening makes connections to the port be refused, while other
// sockets cannot normally take it.
RefusedPort::RefusedPort(const std::string& host) { std::tie(fd_, port_) = bind_random_port(host); }

RefusedPort::~RefusedPort() { close(fd_); }

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened gives an empty string, so HttpPeer::requests() returns an empty
// list while there is no log.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// Starts a peer that prints "READY <port>" once it listens; returns that port.
std::uint16_t start_peer(std::unique_ptr<Process>& proc, std::vector<std::string> argv, const std::string& what) {
  // Both callers pass the interpreter, the script, --host and then the host, which puts it at
  // index 3. It is copied before argv is moved away.
  const std::string host = argv.at(3);
  proc = std::make_unique<Process>(std::move(argv));
  const auto line = proc->wait_for_line("READY ", 15000);
  if (line.empty()) throw std::runtime_error(what + " did not start on " + host);
  // "READY " is six characters long, so "READY 20500" gives 20500. The port the server printed
  // counts, not the one asked for.
  return static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

}  // namespace

ModbusPeer::ModbusPeer(const nlohmann::json& image, std::string host, std::uint16_t port)
    : ModbusPeer(image, std::move(host), port, false) {}

ModbusPeer::ModbusPeer(LogRequests, const nlohmann::json& image, std::string host, std::uint16_t port)
    : ModbusPeer(image, std::move(host), port, true) {}

ModbusPeer::ModbusPeer(const nlohmann::json& image, std::string host, std::uint16_t port, bool log)
    : host_(std::move(host)) {
  const auto img = dir_ / "image.json";
  write_text(img, image.dump());
  std::vector<std::string> argv{kPython, support_path("modbus_server.py"), "--host", host_, "--port",
                                std::to_string(port), "--image", img.string()};
  if (log) argv.push_back("--log");
  port_ = start_peer(proc_, std::move(argv), "Modbus test server");
}

HttpPeer::HttpPeer(const nlohmann::json& routes, std::string host, std::uint16_t port)
    : HttpPeer(routes, std::move(host), port, false) {}

HttpPeer::HttpPeer(Tls, const nlohmann::json& routes, std::string host, std::uint16_t port)
    : HttpPeer(routes, std::move(host), port, true) {}

HttpPeer::HttpPeer(const nlohmann::json& routes, std::string host, std::uint16_t port, bool tls)
    : host_(std::move(host)), tls_(tls) {
  // The route table has to exist before the server is started with its path.
  set_routes(routes);
  std::vector<std::string> argv{kPython,  support_path("http_server.py"), "--host", host_, "--port",
                                std::to_string(port), "--routes", (dir_ / "routes.json").string(),
                                "--log", (dir_ / "requests.jsonl").string()};
  if (tls_) {
    const auto cert = dir_ / "cert.pem";
    const auto key = dir_ / "key.pem";
    // The host is entered as an IP in the subject alternative name, so with TLS it must be a
    // literal address. Clients check that name against the host in url().
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj '/CN=" + host_ + "' -addext 'subjectAltName=IP:" + host_ + ",DNS:localhost'" +
                            " -keyout '" + key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    if (!sh(cmd)) throw std::runtime_error("openssl could not make the test certificate");
    argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
  }
  port_ = start_peer(proc_, std::move(argv), "HTTP test server");
}

std::string HttpPeer::url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
}

void HttpPeer::set_routes(const nlohmann::json& routes) {
  // Written whole and renamed into place: the server never reads half a table.
  const auto file = dir_ / "routes.json";
  write_text(dir_ / "routes.json.tmp", routes.dump());
  std::filesystem::rename(dir_ / "routes.json.tmp", file);
}

// Names are compared without regard to case, and the first match wins. A missing header and one
// with an empty value both give an empty string.
std::string HttpRequest::header(std::string_view name) const {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

// Reads the whole log again at each call, so the result covers all requests logged so far, in the
// order of the file.
std::vector<HttpRequest> HttpPeer::requests() const {
  std::vector<HttpRequest> out;
  std::istringstream log(read_text(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(log, line);) {
    const auto j = nlohmann::json::parse(line);
    HttpRequest r{j.at("method"), j.at("path"), {}, j.at("body")};
    for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
    out.push_back(std::move(r));
  }
  return out;
}

int HttpPeer::hits(const std::string& path) const {
  int n = 0;
  for (const auto& r : requests()) n += r.path == path ? 1 : 0;
  return n;
}

// Each call consumes the lines it reads, so it returns only requests printed since the previous
// call. It stops after 50 ms without a new line and drops lines that are neither reads nor writes.
std::vector<std::string> ModbusPeer::requests() {
  // The server prints a request before it answers it, so every request answered by now is
  // already in the pipe.
  std::vector<std::string> out;
  for (std::string line; !(line = proc_->wait_for_line("", 50)).empty();)
    if (line.starts_with("read ") || line.starts_with("write ")) out.push_back(std::move(line));
  return out;
}

UdpSocket::UdpSocket(std::uint16_t port, const std::string& address) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Asks the kernel to attach its arrival time to each datagram; receive() uses it.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Text that is not an IPv4 address falls back to loopback.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address_ = a.sin_addr.s_addr;
  a.sin_port = htons(port);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("UDP bind failed");
  }
  // With port 0 the system chooses one, so the real number is read back.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() { close(fd_); }

// The target is a port on the same address this socket is bound to; address_ is already in network
// byte order.
void UdpSocket::send_to(std::uint16_t port, const std::vector<std::uint8_t>& datagram) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address_;
  a.sin_port = htons(port);
  if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    throw std::runtime_error("UDP send failed");
}

// Waits for one datagram and returns its bytes, the sender's port and its arrival time on the
// steady clock. A timeout or an error gives nullopt; bytes beyond 2048 are cut off.
std::optional<UdpSocket::Datagram> UdpSocket::receive(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  std::uint8_t buf[2048];
  sockaddr_in from{};
  // The kernel writes cmsghdr structures here, so the char array needs their alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const auto n = recvmsg(fd_, &msg, 0);
  if (n < 0) return std::nullopt;
  // The kernel stamps wall-clock time, but tests measure on the steady clock. The datagram's age
  // is taken on the wall clock and subtracted from the steady one: read 3 ms after its stamp, it
  // gets a time 3 ms before now. A negative age, possible when the wall clock is set back, is
  // ignored.
  auto at = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto taken = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    const auto late = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - taken);
    if (late > std::chrono::steady_clock::duration::zero()) at -= late;
  }
  return Datagram{std::vector<std::uint8_t>(buf, buf + n), ntohs(from.sin_port), at};
}

// As with free_port(), the port is released before it is returned, so another socket could still
// take it.
std::uint16_t free_udp_port() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    throw std::runtime_error("UDP bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

KnxdPeer::KnxdPeer(int clients, std::uint16_t port) {
  port_ = port != 0 ? port : free_udp_port();
  const auto socket_path = dir_ / "knxd.sock";
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/knxd", "-e", "0.0.1", "-E", "0.0.2:" + std::to_string(clients), "-u", socket_path.string(), "-D",
      "-T", "-S224.0.23.12:" + std::to_string(port_), "-b", "dummy:"});
  // Ready once its socket is there and its UDP port is taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    bool udp_taken = false;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port_);
    // Tests the port by trying to bind it: failure means that it is taken. The probe is closed at
    // once, since it would otherwise keep knxd itself from binding.
    udp_taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(s);
    if (udp_taken && std::filesystem::exists(socket_path)) return;
    // A child that has ended is reported at once, with its output, instead of after the full 15
    // seconds.
    if (proc_->wait(0) >= 0) throw std::runtime_error("knxd ended at start: " + proc_->output());
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("knxd did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string KnxdPeer::url() const { return "local:" + (dir_ / "knxd.sock").string(); }

// The listener may miss writes sent before it has connected, so a probe write is repeated, up to
// 50 times with a 200 ms wait each, until one shows up in its output. A failed write ends the
// attempts and throws.
std::unique_ptr<Process> KnxdPeer::listen() const {
  auto p = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/knxtool", "groupsocketlisten", url()});
  // Listening once it prints a write of our own.
  for (int i = 0; i < 50; ++i) {
    if (!groupswrite("31/7/255", 0)) break;
    if (!p->wait_for_line("Write from", 200).empty()) return p;
  }
  throw std::runtime_error("knxtool groupsocketlisten did not start");
}

// Runs one command to its end. A command still running after 10 seconds makes wait() return -1,
// which counts as failure, and Process then kills it.
bool KnxdPeer::knxtool(std::vector<std::string> args) const {
  args.insert(args.begin(), "/usr/bin/knxtool");
  Process p(std::move(args));
  return p.wait(10000) == 0;
}

bool KnxdPeer::groupwrite(const std::string& ga, const std::vector<std::string>& hex) const {
  std::vector<std::string> args{"groupwrite", url(), ga};
  args.insert(args.end(), hex.begin(), hex.end());
  return knxtool(std::move(args));
}

bool KnxdPeer::groupswrite(const std::string& ga, int value) const {
  return knxtool({"groupswrite", url(), ga, std::to_string(value)});
}

bool KnxdPeer::groupread(const std::string& ga) const { return knxtool({"groupread", url(), ga}); }

namespace {
constexpr const char* kOwnNetnsVar = "QLM_TEST_OWN_NETNS";
}

bool in_own_netns() {
  const char* v = std::getenv(kOwnNetnsVar);
  return v != nullptr && std::string_view(v) == "1";
}

int rerun_in_own_netns(const std::vector<std::string>& args, std::string& output, int timeout_ms, bool own_mounts) {
  // As root a plain new namespace; otherwise one inside a new user namespace that maps us to root.
  // unshare makes a new mount namespace's mounts private: nothing mounted there is seen outside.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flags = geteuid() == 0 ? "-n" : "-rn";
  if (own_mounts) flags += "m";
  std::vector<std::string> argv = {"/usr/bin/unshare", flags, self};
  argv.insert(argv.end(), args.begin(), args.end());
  // The variable tells the new run that it is already inside, so main_in_own_netns() does not
  // start yet another one.
  Process child(argv, {std::string(kOwnNetnsVar) + "=1"});
  const int status = child.wait(timeout_ms);
  output = child.output();
  return status;
}

// Meant for the start of main: nullopt means that we are inside the namespace and the tests should
// run here; a number is the finished inner run's status. Its output is printed only after it ends
// or times out.
std::optional<int> main_in_own_netns(int argc, char** argv, int timeout_ms) {
  if (in_own_netns()) return std::nullopt;
  std::string out;
  const int status = rerun_in_own_netns(std::vector<std::string>(argv + 1, argv + argc), out, timeout_ms);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace qlm_test
