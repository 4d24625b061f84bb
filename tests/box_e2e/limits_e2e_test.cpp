// The running box against hostile LAN clients and a damaged data folder. The hostile clients run
// inside a network namespace of the test's own, with a bounded number of connections and a
// bounded time.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlm_box::test::Box;
using qlm_box::test::inside_own_netns;
using qlm_test::curl;
using qlm_box::test::write_login_file;


// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// A client connection to the box on loopback. Blocking: a send that the box does not take
// within a second is given up, and so is one to a box that closed the connection. Non-blocking:
// the connect is not waited for either (the box may not accept it yet).
// `from`: the loopback address it connects from (127.0.0.1 when 0).
int connect_to(std::uint16_t port, bool blocking = true, std::uint8_t from = 0) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  timeval t{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  if (from > 0) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl((127u << 24) | from);
    (void)::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}
int connect_without_waiting(std::uint16_t port) { return connect_to(port, false); }

void send_all(int s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

struct Clients {
  std::vector<int> fds;
  ~Clients() { close_all(); }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Hostile connections kept up by a thread of their own: every `period` each connection gets a
// turn (`turn` gives false once the connection is to be given up), and one given up is opened
// anew (`open`), so the pressure stays the same for the whole attack.
class Attack {
 public:
  struct Conn {
    int fd = -1;
    int step = 0;  // the turn's own count, 0 on a new connection
  };
  Attack(int connections, std::chrono::milliseconds period, std::function<int()> open,
         std::function<bool(Conn&)> turn)
      : open_(std::move(open)), turn_(std::move(turn)) {
    for (int i = 0; i < connections; ++i) conns_.push_back({open_(), 0});
    thread_ = std::thread([this, period] {
      while (running_.load()) {
        for (auto& c : conns_) {
          if (turn_(c)) continue;
          ::close(c.fd);
          c = {open_(), 0};
          ++reconnects_;
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~Attack() { stop(); }
  // Ends the attack; the number of reconnects.
  int stop() {
    if (running_.exchange(false)) thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    conns_.clear();
    return reconnects_;
  }

 private:
  std::function<int()> open_;
  std::function<bool(Conn&)> turn_;
  std::vector<Conn> conns_;
  std::atomic<bool> running_{true};
  int reconnects_ = 0;
  std::thread thread_;
};

// Whether the box has closed the connection (or reset it); what it sent before is read and
// dropped, up to `take` bytes (all that is there when 0).
bool dropped(int s, std::size_t take = 0) {
  pollfd p{.fd = s, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) != 1) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  char sink[16384];
  for (std::size_t got = 0; take == 0 || got < take;) {
    const auto n = ::recv(s, sink, take == 0 ? sizeof sink : std::min(sizeof sink, take - got), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  return false;
}

// The box with a connection cap of 64 (its descriptor limit lowered), serving and healthy.
void serve_capped(Box& box) {
  box.limit_files(128);
  ASSERT_NE(box.serve(), "");
  ASSERT_EQ(curl(box.port(), {"/api/health"}).code, 200);
}

// `probes` probes of /api/health half a second apart, each given a second, from another host
// than the attack's (127.0.0.2); how many answered.
int health_probes(std::uint16_t port, int probes) {
  int answered = 0;
  for (int i = 0; i < probes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    answered += curl(port, {"--interface", "127.0.0.2", "-m", "1", "/api/health"}).code == 200;
  }
  return answered;
}

// The public login route fed nearly complete 2 MiB bodies on many connections: the box buffers
// no more than its budget, health keeps answering, and the memory goes back afterwards.
TEST(Hostile, NearlyCompleteBodiesOnTheLoginRoute) {
  if (!inside_own_netns("Hostile.NearlyCompleteBodiesOnTheLoginRoute")) return;
  Box box;
  write_login_file(box.data());
  ASSERT_NE(box.serve(), "");
  ASSERT_EQ(curl(box.port(), {"/api/health"}).code, 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = status_kib(box.pid(), "VmRSS");

  constexpr int kConnections = 200;
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: box\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, ' ');
  Clients clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.fds.push_back(connect_to(box.port()));
    send_all(clients.fds.back(), head + body);
  }
  const auto health = curl(box.port(), {"-m", "5", "/api/health"});
  EXPECT_EQ(health.code, 200);
  // What the sockets still hold reaches the box meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // 200 bodies of 2 MiB would be 400 MiB; the budget is 32 MiB, the bound three times that.
  const long peak = status_kib(box.pid(), "VmHWM");
  EXPECT_LT(peak - idle, 96 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";

  clients.close_all();
  long after = 0;
  for (int i = 0; i < 50; ++i) {  // the box notices the closed connections
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = status_kib(box.pid(), "VmRSS");
    if (after - idle < 16 * 1024) break;
  }
  EXPECT_LT(after - idle, 16 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
  EXPECT_EQ(curl(box.port(), {"-m", "5", "/api/health"}).code, 200);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// Many slow request bodies, one byte now and then on each, reconnecting whenever the box drops
// one, at twice the connection cap (lowered by the descriptor limit): /api/health answers every
// probe within a second, because a body that comes this slowly is as far behind as an idle
// connection and goes first at the cap, and its total time is bounded.
TEST(Hostile, SlowBodiesWithReconnectsDoNotLockOutHealth) {
  if (!inside_own_netns("Hostile.SlowBodiesWithReconnectsDoNotLockOutHealth")) return;
  Box box;
  write_login_file(box.data());
  ASSERT_NO_FATAL_FAILURE(serve_capped(box));

  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: box\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  const auto open_slow = [&] { return connect_without_waiting(box.port()); };
  Clients slow;
  std::vector<bool> sent_head;
  for (int i = 0; i < 128; ++i) {
    slow.fds.push_back(open_slow());
    sent_head.push_back(false);
  }
  std::atomic<bool> attacking{true};
  int reconnects = 0;
  std::thread attacker([&] {
    while (attacking.load()) {
      for (std::size_t i = 0; i < slow.fds.size(); ++i) {
        int& s = slow.fds[i];
        pollfd p{.fd = s, .events = POLLIN | POLLRDHUP, .revents = 0};
        char sink[256];
        const bool dropped = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP) ||
                                                       ::recv(s, sink, sizeof sink, MSG_DONTWAIT) <= 0);
        if (dropped) {
          ::close(s);
          s = open_slow();
          sent_head[i] = false;
          ++reconnects;
          continue;
        }
        if (!sent_head[i]) {
          sent_head[i] = ::send(s, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(head.size());
        } else {
          (void)::send(s, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const int answered = health_probes(box.port(), 16);
  attacking = false;
  attacker.join();
  EXPECT_EQ(answered, 16) << reconnects << " reconnects";
  slow.close_all();
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// Slow readers: each connection sends 40 requests for the page (some 340 KB each) at once and
// then takes 64 KiB every 10 s through a receive buffer of 4 KiB, reconnecting whenever the box
// drops it: at twice the connection cap of a box with few descriptors, and with 700 connections
// against the box's own cap. /api/health answers every probe within a second, because a reply
// taken this slowly is as far behind as an idle connection and goes first at the cap, its total
// time is bounded, and so are the requests sent ahead.
TEST(Hostile, SlowReadersWithReconnectsDoNotLockOutHealth) {
  if (!inside_own_netns("Hostile.SlowReadersWithReconnectsDoNotLockOutHealth")) return;
  struct Case {
    int connections;
    bool capped;
  };
  for (const auto [connections, capped] : {Case{128, true}, Case{700, false}}) {
    Box box;
    write_login_file(box.data());
    if (capped) {
      ASSERT_NO_FATAL_FAILURE(serve_capped(box));
    } else {
      ASSERT_NE(box.serve(), "");
    }

    std::string requests;
    for (int i = 0; i < 40; ++i) requests += "GET / HTTP/1.1\r\nHost: box\r\n\r\n";
    const auto open = [&] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int small = 4096;
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(box.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      return s;
    };
    // A turn every 250 ms: the requests once the connection takes them, then 64 KiB every 40th
    // turn (10 s), the connections spread over those 10 s.
    int spread = 0;
    Attack attack(connections, std::chrono::milliseconds(250), open, [&](Attack::Conn& c) {
      if (c.step == 0) {
        if (::send(c.fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(requests.size()))
          c.step = 1 + spread++ % 40;
        return c.step > 0 || errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN;
      }
      return !dropped(c.fd, ++c.step % 40 == 0 ? 64 * 1024 : 1);
    });
    const int answered = health_probes(box.port(), 16);
    const int reconnects = attack.stop();
    EXPECT_EQ(answered, 16) << connections << " connections, " << reconnects << " reconnects";
    EXPECT_EQ(box.stop(SIGTERM), 0);
  }
}

// Slow spooled uploads on a box without a password (which takes them from anyone on the LAN):
// 100 MB backups sent at 17 KiB/s, a little above the least rate, on twice the connection cap,
// each sent again 1 s after the box has answered or dropped it. A few are spooled at once, the
// rest are answered 503 at once, and /api/health answers every probe within a second.
TEST(Hostile, SlowSpooledUploadsDoNotLockOutHealth) {
  if (!inside_own_netns("Hostile.SlowSpooledUploadsDoNotLockOutHealth")) return;
  Box box;
  ASSERT_NO_FATAL_FAILURE(serve_capped(box));

  const std::string head = "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n";
  const std::string piece(17 * 1024 / 4, 'x');
  const std::string busy = R"({"error":"Die Box nimmt gerade schon andere Uploads an. Bitte gleich noch einmal versuchen."})";
  std::atomic<int> refused{0}, other{0};
  // A turn every 250 ms: the head, then a quarter of 17 KiB; once answered or dropped, the
  // upload starts anew after 1 s.
  Attack attack(128, std::chrono::milliseconds(250), [&] { return connect_without_waiting(box.port()); },
                [&](Attack::Conn& c) {
                  if (c.step < 0) return ++c.step < 0;
                  char reply[1024];
                  const auto n = ::recv(c.fd, reply, sizeof reply, MSG_DONTWAIT);
                  if (n > 0) {
                    const std::string_view r(reply, static_cast<std::size_t>(n));
                    ++(r.starts_with("HTTP/1.1 503 ") && r.ends_with(busy) ? refused : other);
                  }
                  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    c.step = -4;
                    return true;
                  }
                  const std::string& bytes = c.step == 0 ? head : piece;
                  if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) c.step = 1;
                  return true;
                });
  const int answered = health_probes(box.port(), 16);
  attack.stop();
  EXPECT_EQ(answered, 16);
  EXPECT_GT(refused.load(), 64);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// Slow chunked uploads hold every spool slot of a box without a password, each from an address
// of its own, and one more from the first of them is refused; the owner's import from another
// address of the house's network is still taken and checked.
TEST(Hostile, SlowChunkedUploadsDoNotKeepOutTheOwnersImport) {
  if (!inside_own_netns("Hostile.SlowChunkedUploadsDoNotKeepOutTheOwnersImport")) return;
  Box box;
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir tmp;
  const auto archive = tmp / "sicherung.zip";
  const auto exported = curl(box.port(), {"/api/backup"});
  ASSERT_EQ(exported.code, 200);
  qlm_test::write_text(archive, exported.body);

  const std::string head = "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
  Clients slow;
  for (std::uint8_t from : {2, 3, 4}) {
    slow.fds.push_back(connect_to(box.port(), true, from));
    send_all(slow.fds.back(), head + chunk);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : slow.fds) EXPECT_FALSE(dropped(fd)) << "a slow upload was answered";
  const int more = connect_to(box.port(), true, 2);
  send_all(more, head);
  pollfd p{.fd = more, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no answer to a second upload of one address";
  char reply[512];
  const auto n = ::recv(more, reply, sizeof reply, 0);
  EXPECT_TRUE(std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).starts_with("HTTP/1.1 503 "));
  ::close(more);

  const auto check = curl(box.port(), {"-H", "Content-Type: application/zip", "--data-binary",
                                       "@" + archive.string(), "/api/backup?pruefen=1"});
  EXPECT_EQ(check.code, 200) << check.body;
  for (int fd : slow.fds) EXPECT_FALSE(dropped(fd)) << "a slow upload was answered";
  slow.close_all();
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// Slow 8 MB bodies of PUT /api/knx/gas (a route whose limit lies above the default) are held in
// memory, so they share the body budget: the box takes as many as it has room for, answers the
// later ones 503 at once, and its memory stays within the budget's bound.
TEST(Hostile, LargeGroupAddressBodiesShareTheBudget) {
  if (!inside_own_netns("Hostile.LargeGroupAddressBodiesShareTheBudget")) return;
  Box box;
  write_login_file(box.data());
  const std::string token(40, 'T');
  qlm_test::write_text(box.data() / "app-token", token);
  ASSERT_NE(box.serve(), "");
  ASSERT_EQ(curl(box.port(), {"/api/health"}).code, 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = status_kib(box.pid(), "VmRSS");

  constexpr int kConnections = 100;
  const std::string head = "PUT /api/knx/gas HTTP/1.1\r\nHost: box\r\nx-qlm-app: " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: 8000000\r\n\r\n[";
  const std::string part(2 * 1024 * 1024, ' ');
  Clients clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.fds.push_back(connect_to(box.port()));
    send_all(clients.fds.back(), head + part);
  }
  int refused = 0;
  for (int fd : clients.fds) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char reply[512];
    if (::poll(&p, 1, 2000) != 1) continue;
    const auto n = ::recv(fd, reply, sizeof reply - 1, 0);
    refused += n > 12 && std::string_view(reply, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503 ");
  }
  // 32 MiB hold four bodies of 8 MB.
  EXPECT_GE(refused, kConnections - 4);
  const long peak = status_kib(box.pid(), "VmHWM");
  EXPECT_LT(peak - idle, 96 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  clients.close_all();
  EXPECT_EQ(curl(box.port(), {"-m", "5", "/api/health"}).code, 200);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

const std::string kWallboxHost = "127.0.0.1";

json fresh_point(std::uint16_t port, std::int64_t after) {
  const auto r = curl(port, {"-m", "5", "/api/state"});
  if (r.code != 200) return nullptr;
  const auto state = json::parse(r.body);
  for (const auto& p : state["devices"][0]["datapoints"])
    if (p["quality"] == "ok" && p["ts"].get<std::int64_t>() > after) return p;
  return nullptr;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits up to 20 s for a device value stamped after `after`.
json wait_fresh(std::uint16_t port, std::int64_t after) {
  for (int i = 0; i < 80; ++i) {
    if (auto p = fresh_point(port, after); !p.is_null()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return nullptr;
}

// Under a low descriptor limit a flood of idle connections takes neither the device's link (it
// connects anew after its peer restarted) nor the health route. Then SIGTERM while a client
// holds a half-sent body: the box stops at once and the running minute is in the history.
TEST(Hostile, IdleFloodUnderALowDescriptorLimitThenStopWithAHalfSentBody) {
  if (!inside_own_netns("Hostile.IdleFloodUnderALowDescriptorLimitThenStopWithAHalfSentBody")) return;
  const auto peer_port = qlm_test::free_port();
  auto peer = std::make_unique<qlm_test::ModbusPeer>(qlm_test::wallbox_image(), kWallboxHost, peer_port);
  Box box;
  box.limit_files(128);
  qlm_test::write_text(box.data() / "config.json",
                       R"({"devices": [{"id": "wb", "template": "mennekes-amtron-4you", "host": ")" + kWallboxHost +
                           R"(", "port": )" + std::to_string(peer_port) + R"(, "allow_control": false}]})");
  ASSERT_NE(box.serve(), "");
  ASSERT_FALSE(wait_fresh(box.port(), 0).is_null()) << "the device never answered";

  // From another host than the box's own reads below (127.0.0.2).
  Clients flood;
  for (int i = 0; i < 300; ++i) flood.fds.push_back(connect_to(box.port(), false, 2));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The peer goes away and comes back: the box needs a new descriptor for the link.
  peer.reset();
  peer = std::make_unique<qlm_test::ModbusPeer>(qlm_test::wallbox_image(), kWallboxHost, peer_port);
  const auto restarted = now_ms();
  EXPECT_EQ(curl(box.port(), {"-m", "5", "/api/health"}).code, 200);
  const auto p = wait_fresh(box.port(), restarted);
  EXPECT_FALSE(p.is_null()) << "no fresh device value after the peer came back";

  const int half = connect_to(box.port());
  send_all(half, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  const auto stop_started = std::chrono::steady_clock::now();
  EXPECT_EQ(box.stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(8));
  ::close(half);
  const auto minute = restarted / 60000 * 60000;
  qlm_test::Process sqlite({"/usr/bin/sqlite3", (box.data() / "verlauf.db").string(),
                            "SELECT count(*) FROM minute WHERE ts >= " + std::to_string(minute)});
  ASSERT_EQ(sqlite.wait(), 0);
  EXPECT_NE(sqlite.output(), "0\n") << "the running minute is not in the history";
}

// A data folder whose disk is full at the stop: the box says that the last minutes are lost
// instead of claiming the history was saved.
TEST(DataFolder, FullDiskAtTheStopIsSaid) {
  if (!inside_own_netns("DataFolder.FullDiskAtTheStopIsSaid", true)) return;
  const auto peer_port = qlm_test::free_port();
  qlm_test::ModbusPeer peer(qlm_test::wallbox_image(), kWallboxHost, peer_port);
  Box box;
  ASSERT_TRUE(qlm_test::sh("mount -t tmpfs -o size=4m tmpfs '" + box.data().string() + "'"));
  qlm_test::write_text(box.data() / "config.json",
                       R"({"devices": [{"id": "wb", "template": "mennekes-amtron-4you", "host": ")" + kWallboxHost +
                           R"(", "port": )" + std::to_string(peer_port) + R"(, "allow_control": false}]})");
  ASSERT_NE(box.serve(), "");
  const auto first = wait_fresh(box.port(), 0);
  ASSERT_FALSE(first.is_null()) << "the device never answered";
  // The history samples at the end of a tick, after the values are in the state: a value of the
  // next tick means the minute the final flush must write holds the first tick's samples.
  ASSERT_FALSE(wait_fresh(box.port(), first["ts"].get<std::int64_t>()).is_null()) << "no second tick";
  // Whatever room is left goes to a file of the test's own.
  (void)qlm_test::sh("dd if=/dev/zero of='" + (box.data() / "voll").string() + "' bs=64k 2>/dev/null");
  EXPECT_EQ(box.stop(SIGINT), 0);
  EXPECT_EQ(box.output().find("Beendet, Verlauf gespeichert"), std::string::npos) << box.output();
  EXPECT_NE(box.output().find("Beendet, Verlauf nicht gespeichert: die Werte seit dem letzten Speichern (bis zu 6 "
                              "Minuten) fehlen im Verlauf ("),
            std::string::npos)
      << box.output();
}

// Spooled uploads claim their declared length on the data folder's disk (a small file system of
// its own here) before a byte is read: a second one that would not fit beside the first is
// answered 507 at once, the first goes on, and no spool file stays behind.
TEST(DataFolder, SpooledUploadsClaimNoMoreThanTheFreeDisk) {
  if (!inside_own_netns("DataFolder.SpooledUploadsClaimNoMoreThanTheFreeDisk", true)) return;
  Box box;
  ASSERT_TRUE(qlm_test::sh("mount -t tmpfs -o size=64m tmpfs '" + box.data().string() + "'"));
  ASSERT_NE(box.serve(), "");
  const auto upload_head = [](std::size_t length) {
    return "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const int first = connect_to(box.port());
  send_all(first, upload_head(30'000'000) + std::string(1u << 20, 'x'));
  // The two connections are served side by side: the second comes once the first holds its room,
  // which its spool file taking bytes shows (a refused claim writes none).
  const auto first_spooling = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box.data(), ec))
      if (e.path().filename().string().starts_with("upload-") && fs::file_size(e.path(), ec) > 0 && !ec) return true;
    return false;
  };
  for (int i = 0; i < 200 && !first_spooling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(first_spooling()) << "the first upload is not spooled";
  const int second = connect_to(box.port(), true, 2);
  send_all(second, upload_head(30'000'000));
  pollfd p{.fd = second, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no answer before the body";
  char reply[512];
  const auto n = ::recv(second, reply, sizeof reply, 0);
  const std::string got(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 507 ")) << got;
  EXPECT_TRUE(got.ends_with("Zu wenig Speicherplatz für den Upload.")) << got;
  pollfd q{.fd = first, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&q, 1, 0), 0) << "the first upload was answered";
  ::close(second);
  ::close(first);
  EXPECT_EQ(curl(box.port(), {"-m", "5", "/api/health"}).code, 200);
  EXPECT_EQ(box.stop(SIGINT), 0);
  for (const auto& e : fs::directory_iterator(box.data()))
    EXPECT_FALSE(e.path().filename().string().starts_with("upload-")) << e.path();
}

// `QLM_PORT=0` counts as not set: the box binds the default port and says so; a "port" file
// changed while the box runs leaves the state's LAN address on the bound port.
TEST(PortZero, DefaultPortAndTheBoundPortInTheState) {
  if (!inside_own_netns("PortZero.DefaultPortAndTheBoundPortInTheState")) return;
  Box box;
  box.use_port(0);
  const auto line = box.serve();
  EXPECT_NE(line.find("läuft auf http://localhost:8790 "), std::string::npos) << line;
  ASSERT_EQ(curl(8790, {"/api/health"}).code, 200);
  qlm_test::write_text(box.data() / "port", "8791");
  const auto state = curl(8790, {"/api/state"});
  ASSERT_EQ(state.code, 200);
  EXPECT_EQ(json::parse(state.body)["lan"], "127.0.0.1:8790");
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// Start-up states of the data folder after "auth.json" was lost: with a login mirror in the store
// the box is locked (a login is needed) whatever happened to "box-id"; only with neither the file
// nor any mirror is it open as never set up.
TEST(DataFolder, LostLoginFileNeverOpensTheBox) {
  struct Case {
    std::string name;
    std::optional<std::string> box_id;  // none: the file is removed
    bool mirror;
    int scan_ranges;  // GET /api/scan_ranges without a login
  };
  const Case cases[] = {
      {"box-id missing", std::nullopt, true, 401},
      {"box-id damaged", std::string("\xff\xfe BOX"), true, 401},
      {"box-id changed", std::string("BOX-22222222"), true, 401},
      {"nothing at all", std::nullopt, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    if (c.mirror) {
      // A first run with a password leaves its mirror in the store.
      write_login_file(box.data());
      qlm_test::write_text(box.data() / "box-id", "BOX-11111111");
      ASSERT_NE(box.serve(), "");
      ASSERT_EQ(box.stop(SIGINT), 0);
      fs::remove(box.data() / "auth.json");
    }
    fs::remove(box.data() / "box-id");
    if (c.box_id) qlm_test::write_text(box.data() / "box-id", *c.box_id);
    ASSERT_NE(box.serve(), "");
    EXPECT_EQ(curl(box.port(), {"/api/scan_ranges"}).code, c.scan_ranges);
    EXPECT_EQ(box.stop(SIGINT), 0);
  }
}

// Only regular files are read from the data folder: a FIFO at "config.json" or "box-id" does not
// hold the start, and a "config.json" that links to a file outside the folder is kept as the link,
// never as a copy of what it names.
TEST(DataFolder, SpecialFilesDoNotHoldTheStart) {
  qlm_test::TempDir outside;
  const auto secret = outside / "geheim.txt";
  qlm_test::write_text(secret, "geheim: nicht in den Datenordner kopieren");
  struct Case {
    std::string name;
    std::string file;
    bool fifo;  // else a link to the file outside
  };
  const Case cases[] = {
      {"FIFO at config.json", "config.json", true},
      {"FIFO at box-id", "box-id", true},
      {"config.json links outside", "config.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    fs::create_directories(box.data());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((box.data() / c.file).c_str(), 0600), 0);
    } else {
      fs::create_symlink(secret, box.data() / c.file);
    }
    ASSERT_NE(box.serve(), "") << box.output();
    EXPECT_EQ(curl(box.port(), {"/api/health"}).code, 200);
    EXPECT_EQ(box.stop(SIGINT), 0);
    for (const auto& e : fs::recursive_directory_iterator(box.data())) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      EXPECT_EQ(qlm_test::read_text(e.path()).find("geheim:"), std::string::npos) << e.path();
    }
  }
}

// What can stand at a data file in place of a regular file: a FIFO, a link to /dev/zero, a link
// to a file outside the folder, a folder.
enum class Odd { fifo, zero, outside, folder };
const std::pair<Odd, const char*> kOddStates[] = {
    {Odd::fifo, "FIFO"}, {Odd::zero, "link to /dev/zero"}, {Odd::outside, "link outside"}, {Odd::folder, "folder"}};

void place_odd(const fs::path& at, Odd state, const fs::path& secret) {
  fs::create_directories(at.parent_path());
  switch (state) {
    case Odd::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Odd::zero: fs::create_symlink("/dev/zero", at); break;
    case Odd::outside: fs::create_symlink(secret, at); break;
    case Odd::folder: fs::create_directories(at); break;
  }
}

// No regular file of the data folder holds what the file outside it holds.
void expect_nothing_copied(const fs::path& data) {
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    EXPECT_EQ(qlm_test::read_text(e.path()).find("geheim:"), std::string::npos) << e.path();
  }
}

struct Outside {
  qlm_test::TempDir dir;
  fs::path secret = dir / "geheim.json";
  Outside() { qlm_test::write_text(secret, R"({"geheim:": "nicht in den Datenordner kopieren"})"); }
};

// The cars' files and the company-car charging file in every odd state: the box starts, its
// routes that read them answer (the charging file is read by the control loop's tick too), it
// stops on SIGTERM, and nothing from outside the folder lands in it.
TEST(DataFolder, OddCarAndChargingFilesNeitherHangNorCopyIn) {
  if (!inside_own_netns("DataFolder.OddCarAndChargingFilesNeitherHangNorCopyIn")) return;
  Outside outside;
  const std::string token(40, 'T');
  for (const char* file : {"fahrzeuge.json", "fleet.json", "fahrzeug-zugang.json"}) {
    for (const auto& [state, label] : kOddStates) {
      SCOPED_TRACE(std::string(file) + ", " + label);
      Box box;
      write_login_file(box.data());
      qlm_test::write_text(box.data() / "app-token", token);
      place_odd(box.data() / file, state, outside.secret);
      ASSERT_NE(box.serve(), "") << box.output();
      for (const char* path : {"/api/health", "/api/vehicles", "/api/fleet", "/api/state"}) {
        const auto r = curl(box.port(), {"-m", "5", "-H", "x-qlm-app: " + token, path});
        EXPECT_EQ(r.code, 200) << path;
        EXPECT_EQ(r.body.find("geheim:"), std::string::npos) << path;
      }
      const auto stop_started = std::chrono::steady_clock::now();
      EXPECT_EQ(box.stop(SIGTERM), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(8));
      expect_nothing_copied(box.data());
    }
  }
}

// The history in every odd state: the start ends with exit 1 and says why, without waiting.
TEST(DataFolder, OddHistoryEndsTheStartWithItsError) {
  Outside outside;
  for (const auto& [state, label] : kOddStates) {
    SCOPED_TRACE(label);
    Box box;
    place_odd(box.data() / "verlauf.db", state, outside.secret);
    box.start();
    EXPECT_EQ(box.wait(), 1);
    EXPECT_NE(box.errors().find("lässt sich nicht öffnen"), std::string::npos) << box.errors();
    expect_nothing_copied(box.data());
  }
}

// A data folder reached through a link (moved to a bigger disk; systemd's folder of a dynamic
// user is a link to private/qlm-box): the box starts, serves and writes its history into the
// folder the link names. A history that is itself a link stays refused there too.
TEST(DataFolder, ReachedThroughALink) {
  qlm_test::TempDir root;
  fs::create_directories(root / "private" / "qlm-box");
  fs::create_directory_symlink("private/qlm-box", root / "qlm-box");
  Box box;
  box.use_data(root / "qlm-box");
  ASSERT_NE(box.serve(), "") << box.errors();
  EXPECT_EQ(curl(box.port(), {"/api/health"}).code, 200);
  EXPECT_EQ(box.stop(SIGTERM), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "private" / "qlm-box" / "verlauf.db"));
  qlm_test::Process rows({"/usr/bin/sqlite3", (root / "private" / "qlm-box" / "verlauf.db").string(),
                          "SELECT count(*) FROM decision WHERE reason = 'Programmstart'"});
  EXPECT_EQ(rows.wait(), 0);
  EXPECT_EQ(rows.output(), "1\n");

  Outside outside;
  fs::remove(root / "private" / "qlm-box" / "verlauf.db");
  fs::create_symlink(outside.secret, root / "private" / "qlm-box" / "verlauf.db");
  Box linked;
  linked.use_data(root / "qlm-box");
  linked.start();
  EXPECT_EQ(linked.wait(), 1);
  EXPECT_NE(linked.errors().find("ein Verweis (Link), keine gewöhnliche Datei"), std::string::npos) << linked.errors();
}

// "config.json" in every odd state while the watch for outside changes runs (every 3 s) for
// 10 s: the box runs on, never reads through the link, and records the file as unreadable.
TEST(DataFolder, OddConfigUnderTheWatch) {
  if (!inside_own_netns("DataFolder.OddConfigUnderTheWatch")) return;
  Outside outside;
  std::vector<std::unique_ptr<Box>> boxes;
  for (const auto& [state, label] : kOddStates) {
    boxes.push_back(std::make_unique<Box>());
    auto& box = *boxes.back();
    // A first run leaves the box's own settings behind; then something else stands at the file.
    ASSERT_NE(box.serve(), "");
    ASSERT_EQ(box.stop(SIGINT), 0);
    fs::remove(box.data() / "config.json");
    place_odd(box.data() / "config.json", state, outside.secret);
    ASSERT_NE(box.serve(), "") << label;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(kOddStates[i].second);
    auto& box = *boxes[i];
    const auto state = curl(box.port(), {"-m", "5", "/api/state"});
    EXPECT_EQ(state.code, 200);
    EXPECT_EQ(state.body.find("geheim:"), std::string::npos);
    if (state.code == 200) {
      const auto change = json::parse(state.body)["external_change"].dump();
      EXPECT_NE(change.find("Die Datei ist nicht mehr lesbar ("), std::string::npos) << change;
    }
    EXPECT_EQ(curl(box.port(), {"-m", "5", "/api/health"}).code, 200);
    EXPECT_EQ(box.stop(SIGTERM), 0);
    expect_nothing_copied(box.data());
  }
}

}  // namespace
