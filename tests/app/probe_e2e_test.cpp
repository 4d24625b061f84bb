// The probe of a port on this Mac against real peers on loopback: the real box, a foreign web
// server, look-alike replies, and listeners that close, reset or never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "../box_e2e/box_process.hpp"
#include "listeners.hpp"
#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/timers.hpp"
#include "qlm_app_platform/platform.hpp"

namespace qlm_app::test {
namespace {

// Posted work runs when the test waits for it; no timers are needed here.
struct QueueDispatcher : Dispatcher {
  // Guards q alone, so tasks may be posted from another thread than the one in run_one().
  std::mutex m;
  std::condition_variable cv;
  std::deque<Task> q;
  VirtualTimers timers;
  void post(Task t) override {
    {
      std::lock_guard l(m);
      q.push_back(std::move(t));
    }
    cv.notify_all();
  }
  // Delayed work goes to the timers, which nothing in this test moves on; run_one() takes tasks
  // from q alone.
  std::uint64_t after(std::int64_t ms, Task t) override { return timers.add(ms, std::move(t)); }
  void cancel(std::uint64_t id) override { timers.cancel(id); }
  std::int64_t now_ms() const override { return timers.now_ms(); }
  void run_one(int timeout_ms) {
    std::unique_lock l(m);
    // Returns without running anything if no task comes in time, so callers have to check their
    // own result and loop.
    if (!cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !q.empty(); })) return;
    auto t = std::move(q.front());
    q.pop_front();
    // Unlocked before the task runs, because a task that posts again would otherwise block on the
    // mutex its own thread holds.
    l.unlock();
    t();
  }
};

// One object stands in for five of the delegate's interfaces, and its spawn() always fails, so no
// child process can come from here.
struct Nothing : KeepAwake, Opener, Ui, SystemLog, Proc {
  std::uint64_t begin(const std::string&) override { return 1; }
  void end(std::uint64_t) override {}
  void open(const std::string&) override {}
  void set_status_title(const std::string&) override {}
  void set_main_menu(const std::vector<MenuItem>&) override {}
  void set_status_menu(const std::vector<MenuItem>&) override {}
  void show_alert(const Alert&) override {}
  void bring_to_front() override {}
  void terminate() override {}
  void line(const std::string&) override {}
  std::expected<std::shared_ptr<Child>, std::string> spawn(const SpawnSpec&, std::function<void(ExitStatus)>) override {
    return std::unexpected("keine Prozesse hier");
  }
  int own_pid() const override { return 1; }
  std::vector<std::string> environment() const override { return {}; }
};

// Gives failed checks a readable word instead of a raw enum value.
const char* name(PortState s) { return s == PortState::ours ? "ours" : s == PortState::free ? "free" : "foreign"; }

TEST(AppProbe, RealPeers) {
  QueueDispatcher dispatcher;
  qlm_app_platform::CurlHttp http(dispatcher);
  Nothing nothing;
  MemorySettings settings;
  AppDelegate app({dispatcher, http, nothing, settings, nothing, nothing, nothing, nothing},
                  Launch{"/nonexistent", std::nullopt, "0", {}});
  auto probe = [&](int port) {
    std::optional<PortState> got;
    app.probe(port, [&](PortState s) { got = s; });
    // The answer arrives through a posted task, so the queue is run here until it does. 100 rounds
    // of up to 100 ms wait about 10 s at most; after that the result is empty.
    for (int i = 0; i < 100 && !got; ++i) dispatcher.run_one(100);
    return got;
  };

  qlm_box::test::Box box;
  ASSERT_FALSE(box.serve().empty());
  // Right path, status 200 and "ok" true, so only the product's name tells this peer from the real
  // box.
  qlm_test::HttpPeer other(
      nlohmann::json{{"/api/health", {{"status", 200}, {"body", R"({"product":"other","ok":true})"}}}});
  // The reverse case: the body names our product, but the status is 404, so the body alone must
  // not make a port ours.
  qlm_test::HttpPeer missing(
      nlohmann::json{{"/api/health", {{"status", 404}, {"body", R"({"product":"knx-quillmere"})"}}}});
  const auto web_port = qlm_test::free_port();
  qlm_test::Process web({qlm_test::kPython, "-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1"});
  Listeners listeners;
  const auto closing = listeners.add(0, Listeners::Mode::close);
  const auto resetting = listeners.add(0, Listeners::Mode::reset);
  const auto silent = listeners.add(0, Listeners::Mode::silent);
  const auto closed = qlm_test::free_port();
  // The foreign web server listens once its first answer comes.
  for (int i = 0; i < 100 && probe(web_port) == PortState::free; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  struct Case {
    const char* what;
    int port;
    PortState state;
  };
  // A listener that closes or resets without a reply counts as free, just like a port where nobody
  // listens; foreign takes an answer that isn't ours, or silence.
  for (const auto& c : std::vector<Case>{{"the real box", box.port(), PortState::ours},
                                         {"python's web server", web_port, PortState::foreign},
                                         {"another product", other.port(), PortState::foreign},
                                         {"404 with our product", missing.port(), PortState::foreign},
                                         {"a closed port", closed, PortState::free},
                                         {"closed at once", closing, PortState::free},
                                         {"reset", resetting, PortState::free}}) {
    const auto got = probe(c.port);
    ASSERT_TRUE(got) << c.what;
    // One side is a std::string so that the text is compared, not two pointers.
    EXPECT_EQ(name(*got), std::string(name(c.state))) << c.what;
  }
  // Shows that these two verdicts came from real connections and not from refused ones. At least
  // one, since the count of attempts is left to the client.
  EXPECT_GE(listeners.connections(closing), 1);
  EXPECT_GE(listeners.connections(resetting), 1);

  // Never answering: foreign, once the 1.5 s have passed.
  const auto t0 = std::chrono::steady_clock::now();
  // Kept out of the table because its duration is checked too; the listener holds the connection
  // open, so only a time limit can end the probe.
  const auto got = probe(silent);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_EQ(name(*got), std::string("foreign"));
  // 50 ms below the limit leaves room for timer rounding, while an early verdict still fails.
  EXPECT_GE(took, std::chrono::milliseconds(1450));
}

}  // namespace
}  // namespace qlm_app::test
