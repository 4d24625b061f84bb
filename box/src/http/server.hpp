#pragma once
// The box's HTTP/1.1 server: serves a route table (http/router.hpp) behind an outermost guard
// that sees every request before any body byte is read, limits on what one client may hold, and
// a stop that lets requests in progress finish within a bound.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "http/router.hpp"
#include "qlm_core/runtime.hpp"

namespace qlm_box::http {

// Sees every request (its head only) first; answers it or lets it pass.
using Guard = std::function<std::optional<Response>(const Request&)>;

// What one LAN client may hold of the box. No client, logged in or not, can take the memory,
// the descriptors or the threads that the box needs for its devices.
struct Limits {
  int idle_s = 75;    // waiting for (the head of) the next request on a connection
  int stall_s = 20;   // a body that stops arriving, a reply that stops being taken
  // The least rate of a request body on average, in bytes a second, after a grace of `stall_s`:
  // a body of a few KB has seconds, not minutes. At the connection cap the connection that lags
  // furthest behind this rate (an idle one counts as sending nothing) is closed first.
  std::uint64_t min_rate = 16 * 1024;
  int drain_s = 10;   // at the stop: how long requests in progress may still finish
  std::size_t max_connections = 512;  // lowered further by the descriptor limit
  // Request bodies buffered at once across all connections, whatever the route's limit. Only a
  // body spooled to a file (the backup) does not count.
  std::uint64_t body_budget = 32ull << 20;
};

// Descriptors kept free for the box's own work (device links, the history file, the data
// folder, outgoing requests), out of the process's limit.
inline constexpr std::size_t kDescriptorReserve = 100;

// At start: the soft descriptor limit raised to the hard one, and large request bodies given
// back to the system when they are freed (instead of staying with the process).
void prepare_process();

// The most connections the server keeps open: `wanted`, but always leaving the reserve (or
// half of a very low descriptor limit) free.
std::size_t connection_cap(std::size_t wanted);

// A listening TCP socket (address reuse, backlog 128), opened before the server that serves on
// it is built: the box takes its port before it touches anything else. Closed with the object
// unless a server took it.
class Listener {
 public:
  static std::expected<Listener, std::error_code> open(const std::string& address, std::uint16_t port);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  // The socket, handed over: the object holds none afterwards.
  int release();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Server {
 public:
  Server(Router router, Guard guard, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and port with address reuse and a backlog of 128; the system's text on failure.
  std::expected<void, std::string> bind(const std::string& address, std::uint16_t port);
  // Serves on a socket opened before, in place of bind().
  void listen_on(Listener listener);
  std::uint16_t local_port() const;
  // Open connections with no request in progress (the ones the cap may close).
  std::size_t idle_connections() const;
  // Serves until stop(); then accepts nothing more, closes idle connections and those still
  // sending a request body, lets requests in progress finish for up to `drain_s`, closes what
  // is left and returns.
  qlm_core::awaitable<void> run();
  // Safe from any thread, any number of times.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qlm_box::http
