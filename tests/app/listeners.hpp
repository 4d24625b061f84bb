/*
 * Gives tests loopback TCP peers that accept a connection and then answer, close, reset or hang.
 * add() binds and listens in the caller's thread, then puts the socket in a list; its first call
 * starts the thread, which polls the listed sockets and treats each accepted connection by its
 * listener's mode. The list and the counts per port are shared under one mutex, so listeners can
 * be added and counts read while the thread runs.
 */
#pragma once
// TCP listeners on 127.0.0.1 that misbehave in chosen ways, on one thread of their own; each
// counts the connections it took.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qlm_app::test {

class Listeners {
 public:
  enum class Mode {
    foreign,  // answers every request with 200 and an HTML page
    close,    // closes each connection at once
    reset,    // resets each connection at once
    silent,   // takes each connection and never answers
  };
  Listeners() = default;
  ~Listeners() {
    stop_ = true;
    // Joined before the descriptors are closed, since run() polls them and fills held_ without the
    // lock.
    if (thread_.joinable()) thread_.join();
    for (auto& l : list_) ::close(l.fd);
    for (int fd : held_) ::close(fd);
  }
  // Listens on `port` (0: a free one); returns the port.
  std::uint16_t add(std::uint16_t port, Mode mode) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
      throw std::runtime_error("listen failed on " + std::to_string(port));
    // With port 0 the kernel picks the port at bind, so the real one is read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto bound = ntohs(a.sin_port);
    {
      std::lock_guard lock(mutex_);
      list_.push_back({fd, bound, mode});
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return bound;
  }
  int connections(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(port);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct L {
    int fd;
    std::uint16_t port;
    Mode mode;
  };
  void run() {
    while (!stop_) {
      std::vector<L> ls;
      {
        std::lock_guard lock(mutex_);
        // A copy, so poll and accept run without the lock; a listener added meanwhile joins the
        // next round.
        ls = list_;
      }
      std::vector<pollfd> p;
      for (auto& l : ls) p.push_back({l.fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const int c = ::accept4(ls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          std::lock_guard lock(mutex_);
          // Counted before the mode acts, so a client that has seen its connection end finds it
          // counted.
          ++counts_[ls[i].port];
        }
        switch (ls[i].mode) {
          case Mode::foreign: {
            char buf[4096];
            pollfd r{c, POLLIN, 0};
            // Takes the request first, for at most 1 s: closing with unread bytes can reset the
            // connection and lose the reply.
            if (::poll(&r, 1, 1000) > 0) (void)::recv(c, buf, sizeof buf, 0);
            static const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
                "<html></html>";
            (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
            break;
          }
          case Mode::close:
            ::close(c);
            break;
          case Mode::reset: {
            // Linger on with zero seconds makes close() send a reset instead of an orderly end.
            linger lg{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(c);
            break;
          }
          case Mode::silent:
            held_.push_back(c);
            break;
        }
      }
    }
  }
  mutable std::mutex mutex_;
  std::vector<L> list_;
  std::map<std::uint16_t, int> counts_;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qlm_app::test
