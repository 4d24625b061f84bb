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
  int idle_s = 75;    // waiting for the first byte of the next request on a connection
  int head_s = 5;     // a request head, once its first byte has come, is complete within this
  int stall_s = 20;   // a body that stops arriving, a reply that stops being taken
  // The least rate of a request body, and of a reply being taken, on average in bytes a second
  // after a grace of `stall_s`: a body of a few KB has seconds, not minutes, and a reply no
  // longer than its bytes are worth. At the connection cap the connection that lags furthest
  // behind this rate (an idle one counts as sending nothing), sending or taking, is closed first;
  // only one whose handler runs is never picked.
  std::uint64_t min_rate = 16 * 1024;
  // Requests a client may send ahead of the replies it has not yet taken: the reply to the
  // request beyond this many in a row closes the connection.
  int max_pipelined = 8;
  int drain_s = 10;   // at the stop: how long requests in progress may still finish
  // Lowered further by the descriptor limit. At the cap a newcomer is taken and the connection
  // most behind is closed for it, but one from an address that holds half the cap already is
  // turned away at once: a crowd from one host never keeps the others out.
  std::size_t max_connections = 512;
  // Request bodies buffered at once across all connections, whatever the route's limit. Only a
  // body spooled to a file (the backup) does not count.
  std::uint64_t body_budget = 32ull << 20;
  // Bodies spooled to a file at once (from the first byte until the handler is done), at most
  // one per client address; more get 503 at once, unless the router's spool priority lets one
  // pass beyond the bound (so an owner's upload never waits for those of other addresses). Together they never claim more than the free disk of the spool folder less
  // `spool_reserve`, which stays for the box's own files: a declared length that does not fit
  // is refused with 507 before a byte is read.
  int max_spools = 3;
  std::uint64_t spool_reserve = 16ull << 20;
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
  // Open connections with no request in progress.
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
