#pragma once
// Steps of the control loop that wait on outside services (prices, forecasts, the savings'
// market prices) run beside the loop: the loop starts a run and goes on at once, and takes the
// newest finished result at a later tick. A silent service costs that run its own time-outs,
// never the loop's five seconds.
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qlm_box {

class Beside {
 public:
  explicit Beside(std::string name) : name_(std::move(name)) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  // Waits for a run under way: its task still refers to what it was started with.
  ~Beside();

  // Starts `task` on the device thread unless the last run is still under way (false then,
  // and `task` is dropped unstarted). An exception ends the run and is logged.
  bool start(boost::asio::awaitable<void> task);
  bool running() const;
  // Returns once no run is under way.
  void wait_idle() const;

 private:
  static boost::asio::awaitable<void> run(Beside* self, boost::asio::awaitable<void> task);

  const std::string name_;
  mutable std::mutex m_;
  mutable std::condition_variable idle_;
  bool running_ = false;
};

}  // namespace qlm_box
