/*
 * Listens on a system-chosen port and accepts connections without reading or answering, so a
 * client's connect succeeds and its read then waits. A thread collects the accepted sockets under
 * m_ until the destructor closes them.
 */
#include "qlm_test/silent_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qlm_test {

SilentHost::SilentHost(const std::string& host) : host_(host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("silent host: bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // shut down
      std::lock_guard lock(m_);
      held_.push_back(c);
      ++accepted_;
    }
  });
}

// shutdown() makes the blocked accept4 fail, which ends the thread; fd_ is closed only after the
// join.
SilentHost::~SilentHost() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  std::lock_guard lock(m_);
  for (const int c : held_) ::close(c);
}


}  // namespace qlm_test
