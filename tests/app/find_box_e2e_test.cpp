// The search of a typed address end to end: the headless app's add-a-box dialog through the
// control socket, against real boxes, loopback stand-ins and listeners, and UDP peers on 47890
// bound before any box can take the port; each test in a network namespace of its own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "../box_e2e/box_process.hpp"
#include "app_harness.hpp"
#include "listeners.hpp"

namespace qlm_app::test {
namespace {

using qlm_box::test::Box;

// UDP port 47890 on 127.0.0.1, taken before any box: records each datagram and, with an
// answer, sends it back.
class UdpPeer {
 public:
  explicit UdpPeer(std::optional<std::string> answer = std::nullopt) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(47890);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("47890 taken");
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ++questions_;
        if (answer_)
          (void)::sendto(fd_, answer_->data(), answer_->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int questions() const { return questions_; }

 private:
  std::optional<std::string> answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// A box's health and state on [::1] only.
class V6Box {
 public:
  explicit V6Box(std::uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("[::1] not bound");
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[2048];
        const auto n = ::recv(c, buf, sizeof buf, 0);
        const std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string body = request.starts_with("GET /api/health")
                                     ? R"({"ok":true,"product":"knx-quillmere"})"
                                     : R"({"box_id":"BOX-00000006","name":"Sechs"})";
        const auto reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~V6Box() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A real box on `port`; its id.
std::string serve(Box& box, std::uint16_t port) {
  box.use_port(port);
  EXPECT_NE(box.serve(), "");
  return json::parse(qlm_test::curl(port, {"/api/state"}).body)["box_id"];
}

json stand_in(const std::string& state_body) {
  return {{"/api/health", {{"body", R"({"ok":true,"product":"knx-quillmere"})"}}}, {"/api/state", {{"body", state_body}}}};
}

// An app without a box of its own, the dialog open.
// The app polls the box it shows every 5 s, without a chosen one this computer's box: that one
// is on a port outside the searched ones, so the listeners count the search alone however long
// a step takes.
constexpr int kShownPort = 8780;

class Dialog {
 public:
  Dialog() : home_(std::make_shared<qlm_test::TempDir>()) {
    fs::create_directories(home_->path() / ".config/at.brennick.knx-quillmere");
    qlm_test::write_text(home_->path() / ".config/at.brennick.knx-quillmere/defaults.json",
                         json{{"runLocal", false}, {"openAtStart", false}, {"localPort", kShownPort}}.dump());
    app_ = std::make_unique<AppRun>(bundle_, std::vector<std::string>{}, home_);
  }
  AppRun& app() { return *app_; }
  // Opens the dialog anew, types `text` and presses Return.
  void enter(const std::string& text) {
    app_->cmd({{"do", "addBox"}});
    app_->cmd({{"do", "type"}, {"text", text}});
    app_->cmd({{"do", "return"}});
  }
  json view() { return app_->cmd({{"do", "dialog"}})["view"]; }
  // Waits until the search is over; the view then.
  json result(int timeout_ms = 10000) {
    json v;
    EXPECT_TRUE(AppRun::wait_until([&] { return (v = view())["busy"] == false; }, timeout_ms));
    return v;
  }
  // The box the last search added, when it did.
  json added() {
    const auto s = app_->state();
    return s["saved"].empty() ? json() : s["saved"].back();
  }

 private:
  AppBundle bundle_;
  std::shared_ptr<qlm_test::TempDir> home_;
  std::unique_ptr<AppRun> app_;
};

std::string no_box(const std::string& host) {
  return "Unter " + host + " antwortet keine KNX-Quillmere-Box. Läuft die Box, und ist der Rechner im selben Netz (oder "
                           "per VPN verbunden)?";
}

int total(const Listeners& l, std::uint16_t from, std::uint16_t to) {
  int n = 0;
  for (auto p = from; p <= to; ++p) n += l.connections(p);
  return n;
}

TEST(AppFindBoxE2E, QuestionPortsAndProbes) {
  OWN_NETNS();
  Dialog d;

  {  // The box answers the question: found on 8795, no probe of the other ports.
    Box box;
    const auto id = serve(box, 8795);
    Listeners l;
    for (std::uint16_t p = 8790; p <= 8794; ++p) l.add(p, Listeners::Mode::silent);
    d.enter("127.0.0.1");
    auto v = d.result();
    EXPECT_TRUE(v["error"].is_null()) << v;
    EXPECT_EQ(d.added(), (json{{"id", id}, {"name", id}, {"url", "http://127.0.0.1:8795/"}}));
    EXPECT_EQ(v["window"]["shown"], false);
    EXPECT_EQ(d.app().state()["currentURL"], "http://127.0.0.1:8795/");
    EXPECT_EQ(total(l, 8790, 8794), 0);
  }
  {  // A port given: only that port, no question.
    UdpPeer recorder;
    Box box;
    const auto id = serve(box, 8790);
    d.enter("127.0.0.1:8790");
    EXPECT_TRUE(d.result()["error"].is_null());
    EXPECT_EQ(d.added()["id"], id);
    EXPECT_EQ(recorder.questions(), 0);
  }
  // Answers that do not count end the question at once, and the scan follows without the timer.
  for (const std::string answer : {"kein JSON", R"({"port":8795,"product":"anderes"})",
                                   R"({"port":"8795","product":"knx-quillmere"})",
                                   R"({"port":8795.5,"product":"knx-quillmere"})", R"({"product":"knx-quillmere"})",
                                   R"({"port":70000,"product":"knx-quillmere"})"}) {
    UdpPeer peer(answer);
    Listeners l;
    for (std::uint16_t p = 8790; p <= 8799; ++p) l.add(p, Listeners::Mode::close);
    d.enter("127.0.0.1");
    EXPECT_EQ(d.result()["error"], no_box("127.0.0.1")) << answer;
    EXPECT_EQ(peer.questions(), 1) << answer;
    for (std::uint16_t p = 8790; p <= 8799; ++p) EXPECT_EQ(l.connections(p), 1) << answer << " " << p;
  }
  {  // The reported port has nothing; the scan finds the box on 8793.
    UdpPeer peer(R"({"box":"BOX-00000001","port":8799,"product":"knx-quillmere"})");
    Box box;
    const auto id = serve(box, 8793);
    d.enter("127.0.0.1");
    EXPECT_TRUE(d.result()["error"].is_null());
    EXPECT_EQ(d.added()["url"], "http://127.0.0.1:8793/");
    EXPECT_EQ(d.added()["id"], id);
  }
  {  // A silent question: the scan after 1.5 s on the app's clock, not before; a silent port does
     // not hold up the box found on another.
    UdpPeer silent;
    Listeners l;
    l.add(8790, Listeners::Mode::silent);
    Box box;
    serve(box, 8796);
    d.enter("127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.app().advance(1499);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(l.connections(8790), 0);
    auto v = d.view();
    EXPECT_EQ(v["busy"], true);
    EXPECT_EQ(v["hint"], "Suche die Box und ihren Port …");
    EXPECT_EQ(v["field"]["enabled"], false);
    EXPECT_EQ(v["button"], (json{{"label", nullptr}, {"activity", true}, {"enabled", false}}));
    const auto start = std::chrono::steady_clock::now();
    d.app().advance(1);
    v = d.result();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(v["error"].is_null());
    EXPECT_EQ(d.added()["url"], "http://127.0.0.1:8796/");
    // The silent port's connection is made, but its listener takes it on a thread of its own,
    // which may come after the box was found.
    AppRun::wait_until([&] { return l.connections(8790) >= 1; }, 2000);
    EXPECT_EQ(l.connections(8790), 1);
  }
  {  // Nothing on 47890: the refused question ends at once; a stand-in on 8797 found by the scan.
    qlm_test::HttpPeer peer(stand_in(R"({"box_id":"BOX-00000007","name":"Sieben"})"), "127.0.0.1", 8797);
    d.enter("127.0.0.1");
    EXPECT_TRUE(d.result(5000)["error"].is_null());
    EXPECT_EQ(d.added(), (json{{"id", "BOX-00000007"}, {"name", "Sieben"}, {"url", "http://127.0.0.1:8797/"}}));
  }
  {  // Another product on every port: nothing.
    Listeners l;
    for (std::uint16_t p = 8790; p <= 8799; ++p) l.add(p, Listeners::Mode::foreign);
    const auto before = d.app().state()["saved"].size();
    d.enter("127.0.0.1");
    EXPECT_EQ(d.result()["error"], no_box("127.0.0.1"));
    EXPECT_EQ(d.app().state()["saved"].size(), before);
  }
  {  // Health right, state not JSON: the base URL as id, the host as name.
    qlm_test::HttpPeer peer(stand_in("kein JSON"), "127.0.0.1", 8791);
    d.enter("127.0.0.1:8791");
    EXPECT_TRUE(d.result()["error"].is_null());
    EXPECT_EQ(d.added(), (json{{"id", "http://127.0.0.1:8791/"}, {"name", "127.0.0.1"}, {"url", "http://127.0.0.1:8791/"}}));
  }
  {  // An IPv6 literal.
    V6Box box(8792);
    d.enter("[::1]");
    EXPECT_TRUE(d.result()["error"].is_null());
    EXPECT_EQ(d.added(), (json{{"id", "BOX-00000006"}, {"name", "Sechs"}, {"url", "http://[::1]:8792/"}}));
  }
  {  // A host with a blank: nothing asked, nothing probed.
    UdpPeer recorder;
    Listeners l;
    for (std::uint16_t p = 8790; p <= 8799; ++p) l.add(p, Listeners::Mode::close);
    d.enter("http://127.0.0.1 x/");
    EXPECT_EQ(d.result()["error"], no_box("127.0.0.1 x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.questions(), 0);
    EXPECT_EQ(total(l, 8790, 8799), 0);
  }
}

TEST(AppFindBoxE2E, DialogWithTypedAddresses) {
  OWN_NETNS();
  Dialog d;
  const std::string first = "Bitte eine IP-Adresse eingeben, z. B. 192.168.1.20.";
  for (const std::string typed : {"", "http://"}) {
    d.enter(typed);
    EXPECT_EQ(d.result()["error"], first) << typed;
  }
  // Only spaces and tabs: the button disabled.
  d.app().cmd({{"do", "type"}, {"text", " \t  "}});
  EXPECT_EQ(d.view()["button"]["enabled"], false);
  // Spaces, a scheme, a port and a path: searched on 8791 only; the box is the last saved one.
  {
    Listeners l;
    l.add(8790, Listeners::Mode::close);
    Box box;
    const auto id = serve(box, 8791);
    d.enter("  http://127.0.0.1:8791/pfad  ");
    const auto v = d.result();
    EXPECT_TRUE(v["error"].is_null());
    EXPECT_EQ(v["window"]["shown"], false);
    EXPECT_EQ(d.added(), (json{{"id", id}, {"name", id}, {"url", "http://127.0.0.1:8791/"}}));
    EXPECT_EQ(d.app().state()["currentURL"], "http://127.0.0.1:8791/");
    EXPECT_EQ(l.connections(8790), 0);
  }
  // No box anywhere: the second message after the scan, the search over.
  d.enter("127.0.0.1");
  const auto v = d.result();
  EXPECT_EQ(v["error"], no_box("127.0.0.1"));
  EXPECT_EQ(v["field"]["enabled"], true);
  EXPECT_EQ(v["window"]["shown"], true);
}

}  // namespace
}  // namespace qlm_app::test
