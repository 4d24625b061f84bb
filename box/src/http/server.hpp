#pragma once
// The box's HTTP/1.1 server: serves a route table (http/router.hpp) behind an outermost guard
// that sees every request before any body byte is read, with a graceful stop that lets requests
// in progress finish.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "qlm_core/runtime.hpp"

namespace qlm_box::http {

// Sees every request (its head only) first; answers it or lets it pass.
using Guard = std::function<std::optional<Response>(const Request&)>;

struct Timeouts {
  int idle_s = 75;   // waiting for (the head of) the next request on a connection
  int body_s = 600;  // reading a body, writing a reply
};

class Server {
 public:
  Server(Router router, Guard guard, Timeouts timeouts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and port with address reuse and a backlog of 128; the system's text on failure.
  std::expected<void, std::string> bind(const std::string& address, std::uint16_t port);
  std::uint16_t local_port() const;
  // Serves until stop(); then accepts nothing more, lets requests in progress finish, closes
  // idle connections and returns once the last connection has closed.
  qlm_core::awaitable<void> run();
  // Safe from any thread, any number of times.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qlm_box::http
