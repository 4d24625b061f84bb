#pragma once
// A stand-in for a device or an outside service that accepts every connection on a loopback
// port of its own and never sends a byte: a client waits until its own time-out. Its end closes
// every held connection.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlm_test {

class SilentHost {
 public:
  explicit SilentHost(const std::string& host = "127.0.0.1");
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port>".
  std::string url() const { return "https://" + host_ + ":" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  std::string host_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace qlm_test
