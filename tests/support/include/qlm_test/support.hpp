#pragma once
// Helpers for tests: child processes, temporary folders and real peers on loopback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_test {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A child process with its standard output on a pipe; killed (SIGKILL) and reaped on destruction.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env_extra = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until a line starts with `prefix`; returns that line, or "" after
  // the time-out or at end of output.
  std::string wait_for_line(const std::string& prefix, int timeout_ms = 10000);
  // Everything read from standard output so far (lines consumed by wait_for_line included).
  const std::string& output() const { return out_; }
  // Sends a signal; returns the exit status (or 128+signal) once the child ended, -1 on time-out.
  int signal_and_wait(int sig, int timeout_ms = 10000);
  int wait(int timeout_ms = 10000);
  int pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::size_t scanned_ = 0;
  int status_ = -1;
};

// A free TCP port on the given loopback address (bound and released at once).
std::uint16_t free_port(const std::string& host = "127.0.0.1");

// A TCP port on a loopback address that refuses every connection while the object lives: bound,
// never listening, so no other test can take it meanwhile (a port that is merely free can be).
class RefusedPort {
 public:
  explicit RefusedPort(const std::string& host = "127.0.0.1");
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Writes a whole file.
void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

// The Python interpreter that sees Debian's python3 packages.
inline constexpr const char* kPython = "/usr/bin/python3";

// A real Modbus TCP server (tests/support/modbus_server.py on pymodbus) serving a register
// image, e.g. {"units": {"1": {"holding": {"40000": [1, 2]}}}}. Port 0 picks a free one.
// Written values are kept and read back by later requests.
class ModbusPeer {
 public:
  struct LogRequests {};
  ModbusPeer(const nlohmann::json& image, std::string host = "127.0.0.1", std::uint16_t port = 0);
  // A server that logs every read and write it carries out, before it answers.
  ModbusPeer(LogRequests, const nlohmann::json& image, std::string host = "127.0.0.1", std::uint16_t port = 0);
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The requests logged since the last call, in order: "read <unit> <function> <address>
  // <count>", "write <unit> <function> <address> <value> ...". Only for a logging server.
  std::vector<std::string> requests();

 private:
  ModbusPeer(const nlohmann::json& image, std::string host, std::uint16_t port, bool log);
  TempDir dir_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

// Network namespaces of a test's own, for tests that need interfaces and routes that the shared
// test namespace must not get. The program runs again inside a fresh namespace (`unshare -n`)
// with only lo, down; there the test sets up what it needs.
bool in_own_netns();
// Runs this program again with `args` inside a fresh network namespace (and, with `own_mounts`,
// a mount namespace of its own, where the test may mount over /run); returns the exit status,
// and what it printed in `output`.
int rerun_in_own_netns(const std::vector<std::string>& args, std::string& output, int timeout_ms = 60000,
                       bool own_mounts = false);
// For a program that runs whole in a network namespace of its own (a benchmark): outside one
// it runs again inside a fresh one with the same arguments, prints what that printed and gives
// its exit status; inside one it gives none, and the program goes on.
std::optional<int> main_in_own_netns(int argc, char** argv, int timeout_ms = 600000);
// Runs a shell command line; true when it ended with status 0.
bool sh(const std::string& command);

// A small HTTP or HTTPS server (tests/support/http_server.py), the stand-in for devices' HTTP
// JSON and for every outside service. It answers from a table of routes keyed by path (query
// included), or by "POST /path" for one method:
//   {"/data.json": {"status": 200, "body": "{...}", "delay_ms": 0}}
// Reply keys (all optional): status, headers (object, or list of [name, value] pairs), body,
// body_file, body_size (that many "x"), content_type, chunked, delay_ms; see the script.
// Unknown paths answer 404. Port 0 picks a free one.
struct HttpRequest {
  std::string method;
  std::string path;  // query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

class HttpPeer {
 public:
  // HTTPS with a self-signed certificate for the host, made with openssl when the peer starts.
  struct Tls {};
  HttpPeer(const nlohmann::json& routes, std::string host = "127.0.0.1", std::uint16_t port = 0);
  HttpPeer(Tls, const nlohmann::json& routes, std::string host = "127.0.0.1", std::uint16_t port = 0);
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The URL of a path on this server ("https://..." for a TLS peer).
  std::string url(const std::string& path) const;
  // The certificate a client must trust to reach a TLS peer (a PEM file).
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }
  // Replaces the route table; requests after the call see the new one.
  void set_routes(const nlohmann::json& routes);
  // Every request the server has seen, in order (logged before it was answered).
  std::vector<HttpRequest> requests() const;
  // How many requests for this path (query included) the server has seen.
  int hits(const std::string& path) const;

 private:
  HttpPeer(const nlohmann::json& routes, std::string host, std::uint16_t port, bool tls);
  TempDir dir_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Process> proc_;
};

// A UDP socket on 127.0.0.1 with a port of its own (0: a free one).
class UdpSocket {
 public:
  // Bound to `address` (a loopback address) and `port` (0: a free one); sends to that address too.
  explicit UdpSocket(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  std::uint16_t port() const { return port_; }
  void send_to(std::uint16_t port, const std::vector<std::uint8_t>& datagram) const;
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port = 0;
    std::chrono::steady_clock::time_point at;  // when the kernel took it, however late we read it
  };
  // The next datagram, or none after the time-out.
  std::optional<Datagram> receive(int timeout_ms) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t address_ = 0;  // network order
};

// A free UDP port on 127.0.0.1 (bound and released at once).
std::uint16_t free_udp_port();

// knxd as a KNXnet/IP tunnelling server on a free UDP port of every address (the test's own
// network namespace keeps it on loopback): its own address 0.0.1, tunnel clients get 0.0.2
// onwards (`clients` addresses; knxtool's connections take them too), search and description
// answered, a bus that discards everything. Never routing, never the package's own service.
class KnxdPeer {
 public:
  // `port` 0: a free one.
  explicit KnxdPeer(int clients = 8, std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  // knxtool's URL of the daemon: "local:<socket>".
  std::string url() const;
  // `knxtool groupsocketlisten`, once it listens (seen by a write to 31/7/255, which it has
  // printed already): prints "Write from 0.0.2 to 1/2/3: 0C 33" for each further telegram.
  std::unique_ptr<Process> listen() const;
  // `knxtool groupwrite` (octets in hex, e.g. {"0c", "1a"}), `groupswrite` (a short value),
  // `groupread`; true when knxtool sent it.
  bool groupwrite(const std::string& ga, const std::vector<std::string>& hex) const;
  bool groupswrite(const std::string& ga, int value) const;
  bool groupread(const std::string& ga) const;

 private:
  bool knxtool(std::vector<std::string> args) const;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

// Path of a helper script in tests/support.
std::string support_path(const std::string& name);

}  // namespace qlm_test
