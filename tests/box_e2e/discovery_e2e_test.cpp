// The box found on the network: the answer to "QLM?" on UDP port 47890, and the mDNS service
// registered with a real avahi daemon. Each test runs in network (and mount) namespaces of its
// own, so the fixed port and the daemon meet nothing else.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_box::test::inside_own_netns;
using qlm_box::test::write_login_file;
using qlm_test::curl;

const std::string kAppToken(40, 'a');

void start(Box& box, const std::vector<std::string>& env = {}) {
  write_login_file(box.data());
  box.set_env("QLM_APP_TOKEN=" + kAppToken);
  for (const auto& e : env) box.set_env(e);
  ASSERT_FALSE(box.serve().empty());
}

qlm_test::Reply rename(const Box& box, const std::string& name) {
  return curl(box.port(), {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-qlm-app: " + kAppToken,
                           "--data", json{{"name", name}}.dump(), "/api/name"});
}

std::optional<std::string> ask(const qlm_test::UdpSocket& s, const std::string& question) {
  s.send_to(47890, std::vector<std::uint8_t>(question.begin(), question.end()));
  const auto got = s.receive(question.starts_with("QLM?") ? 3000 : 500);
  if (!got) return std::nullopt;
  return std::string(got->bytes.begin(), got->bytes.end());
}

TEST(DiscoveryE2E, UdpQuestion) {
  if (!inside_own_netns("DiscoveryE2E.UdpQuestion", false)) return;
  Box box;
  start(box);
  const qlm_test::UdpSocket s;
  const auto answer = ask(s, "QLM?");
  ASSERT_TRUE(answer);
  const auto a = nlohmann::ordered_json::parse(*answer);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"box", "name", "port", "product", "version"}));
  const std::string id = a["box"];
  EXPECT_TRUE(id.starts_with("BOX-")) << *answer;
  EXPECT_EQ(*answer, R"({"box":")" + id + R"(","name":")" + id + R"(","port":)" + std::to_string(box.port()) +
                         R"(,"product":"knx-quillmere","version":"0.39.2"})");
  EXPECT_EQ(ask(s, "QLM?xyz" + std::string(100, 'z')), answer);
  for (const std::string q : {"QLM", "qlm?", ""}) EXPECT_EQ(ask(s, q), std::nullopt) << q;

  ASSERT_EQ(rename(box, "Haus Ost").code, 200);
  const auto renamed = nlohmann::ordered_json::parse(ask(s, "QLM?").value_or("{}"));
  EXPECT_EQ(renamed["name"], "Haus Ost");
  // No avahi daemon here: the box says so and serves.
  EXPECT_NE(box.output().find("Bonjour nicht verfügbar: "), std::string::npos) << box.output();

  // A second box in the same network: no UDP answers from it, HTTP as usual.
  Box second;
  start(second);
  // The port is bound before the box says it runs, so the refusal is there by then.
  EXPECT_NE(second.output().find("UDP-Antwort auf 47890 nicht möglich ("), std::string::npos) << second.output();
  EXPECT_NE(second.output().find(") – Suche per IP nur über die Standard-Ports"), std::string::npos);
  EXPECT_EQ(curl(second.port(), {"/api/health"}).code, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(ask(s, "QLM?").value_or("{}"))["port"], box.port());
}

// "QLM?" at 1,000 a second from one address for 3 s: at most 3 answers a second go back to it,
// while a question from another address is answered at once.
TEST(DiscoveryE2E, UdpQuestionFloodFromOneAddress) {
  if (!inside_own_netns("DiscoveryE2E.UdpQuestionFloodFromOneAddress", false)) return;
  Box box;
  start(box);
  const qlm_test::UdpSocket flood;
  const qlm_test::UdpSocket app(0, "127.0.0.2");
  const std::vector<std::uint8_t> question{'Q', 'L', 'M', '?'};
  const auto begin = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < 3000; ++i) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * i));
      flood.send_to(47890, question);
    }
  });
  std::this_thread::sleep_until(begin + std::chrono::milliseconds(1500));
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = ask(app, "QLM?");
  const auto took = std::chrono::steady_clock::now() - asked;
  sender.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["port"], box.port());
  EXPECT_LT(took, std::chrono::seconds(1));
  int answers = 0;
  while (flood.receive(500)) ++answers;
  EXPECT_GE(answers, 3);
  EXPECT_LE(answers, 3 * 4) << "in about 3 s";
}

// "QLM?" at 1,000 a second from 40 addresses that keep asking (more than the box answers in all):
// the app, asking from addresses that have not asked in the last minute, is answered every time
// within 1 s.
TEST(DiscoveryE2E, UdpQuestionFloodFromManyAddresses) {
  if (!inside_own_netns("DiscoveryE2E.UdpQuestionFloodFromManyAddresses", false)) return;
  Box box;
  start(box);
  std::vector<std::unique_ptr<qlm_test::UdpSocket>> flood;
  for (int i = 1; i <= 40; ++i) flood.push_back(std::make_unique<qlm_test::UdpSocket>(0, "127.0.1." + std::to_string(i)));
  const std::vector<std::uint8_t> question{'Q', 'L', 'M', '?'};
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * i));
      flood[static_cast<std::size_t>(i) % flood.size()]->send_to(47890, question);
    }
  });
  std::this_thread::sleep_until(begin + std::chrono::milliseconds(1500));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const qlm_test::UdpSocket app(0, "127.0.2." + std::to_string(i + 1));
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = ask(app, "QLM?");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(json::parse(answer.value_or("{}")).value("port", 0), box.port());
    EXPECT_LT(took, std::chrono::seconds(1));
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(300));
  }
  stop = true;
  sender.join();
}

// avahi-browse's resolved entries of the box's service: "=;lo;IPv4;<name>;<type>;local;<host>;
// <address>;<port>;<txt>", one a line.
std::vector<std::string> browse() {
  qlm_test::Process p({"/usr/bin/avahi-browse", "-rtp", "_rizezeduduru._tcp"});
  p.wait(15000);
  std::vector<std::string> out;
  std::string all = p.output();
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    if (line.starts_with("=;")) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Waits (20 browses, 0.5 s apart) until avahi-browse shows the box's service once, in a line
// that contains `part`; the lines seen last. Right after a rename one browse may still list the
// service twice, with the old text record and with the new, until the daemon drops the old.
std::vector<std::string> browse_until(const std::string& part) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    lines = browse();
    if (lines.size() == 1 && lines[0].find(part) != std::string::npos) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return lines;
}

// dbus and avahi-daemon on lo, in the test's own network and mount namespaces (a private /run
// for the bus socket and the daemon's pid file); `ready` once the daemon says it runs.
struct Avahi {
  Avahi() {
    if (!qlm_test::sh("mount -t tmpfs tmpfs /run && mkdir -p /run/dbus")) return;
    qlm_test::write_text(conf / "avahi-daemon.conf",
                         "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                         "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                         "[reflector]\nenable-reflector=no\n");
    bus = std::make_unique<qlm_test::Process>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"});
    bool bus_up = false;
    for (int i = 0; i < 50 && !bus_up; ++i) {
      bus_up = qlm_test::sh("test -S /run/dbus/system_bus_socket");
      if (!bus_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bus_up) return;
    daemon = std::make_unique<qlm_test::Process>(std::vector<std::string>{
        "/usr/sbin/avahi-daemon", "-f", (conf / "avahi-daemon.conf").string(), "--no-chroot", "--no-drop-root",
        "--no-rlimits"});
    // Ready once the daemon says it runs (state 2) on the bus.
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = qlm_test::sh(
          "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState "
          "2>/dev/null | grep -q 'int32 2'");
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  qlm_test::TempDir conf;
  std::unique_ptr<qlm_test::Process> bus, daemon;
  bool ready = false;
};

// avahi, and a box that announces itself through it once the daemon is ready: its id (a new one,
// or `own_id`) and host name ("box-00c0ffee.local" for BOX-00C0FFEE).
struct AvahiBox {
  explicit AvahiBox(const std::string& own_id = "") {
    if (!avahi.ready) return;
    if (!own_id.empty()) qlm_test::write_text(box.data() / "box-id", own_id);
    start(box, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket"});
    id = json::parse(curl(box.port(), {"/api/state"}).body)["box_id"];
    host = "box-" + id.substr(4) + ".local";
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Avahi avahi;
  Box box;
  std::string id, host;
};

TEST(DiscoveryE2E, MdnsWithAvahi) {
  if (!inside_own_netns("DiscoveryE2E.MdnsWithAvahi", true)) return;
  AvahiBox announced;
  ASSERT_TRUE(announced.avahi.ready);
  Box& box = announced.box;
  const std::string& id = announced.id;
  const std::string& host = announced.host;
  const std::string entry = "=;lo;IPv4;" + id + ";_rizezeduduru._tcp;local;" + host + ";127.0.0.1;" +
                            std::to_string(box.port()) + ";";
  auto lines = browse_until("\"name=");
  ASSERT_EQ(lines.size(), 1u) << joined(lines) << box.output();
  EXPECT_EQ(lines[0], entry + "\"box=" + id + "\" \"name=" + id + "\" \"version=0.39.2\"");
  qlm_test::Process resolve({"/usr/bin/avahi-resolve", "-4", "-n", host});
  resolve.wait(15000);
  EXPECT_EQ(resolve.output(), host + "\t127.0.0.1\n");

  ASSERT_EQ(rename(box, "Haus Ost").code, 200);
  lines = browse_until("name=Haus Ost");
  ASSERT_EQ(lines.size(), 1u) << joined(lines) << box.output();
  EXPECT_EQ(lines[0], entry + "\"box=" + id + "\" \"name=Haus Ost\" \"version=0.39.2\"");
  EXPECT_EQ(box.output().find("Bonjour"), std::string::npos) << box.output();
}

// An mDNS answer from another host (127.0.0.2, port 5353) that claims names of the box: unique
// records (cache flush) with other data, as a second device of the same name would announce them.
class Claimer {
 public:
  Claimer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    const unsigned char ttl = 255;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~Claimer() { ::close(fd_); }
  // The service `instance` on another host and port.
  void service(const std::string& instance) {
    Bytes rdata{0, 0, 0, 0, 0x23, 0x82};  // priority, weight, port 9090
    const Bytes target = name("other-device.local");
    rdata.insert(rdata.end(), target.begin(), target.end());
    send(record(instance + "._rizezeduduru._tcp.local", 33, rdata));
  }
  // The host name with the address 127.0.0.2.
  void host(const std::string& host) { send(record(host, 1, {127, 0, 0, 2})); }

 private:
  using Bytes = std::vector<std::uint8_t>;
  static Bytes name(const std::string& dotted) {
    Bytes out;
    for (std::size_t at = 0; at < dotted.size();) {
      const auto dot = std::min(dotted.find('.', at), dotted.size());
      out.push_back(static_cast<std::uint8_t>(dot - at));
      out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(at), dotted.begin() + static_cast<std::ptrdiff_t>(dot));
      at = dot + 1;
    }
    out.push_back(0);
    return out;
  }
  static Bytes record(const std::string& owner, std::uint16_t type, const Bytes& rdata) {
    Bytes out{0, 0, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};  // a response with one answer
    const Bytes n = name(owner);
    out.insert(out.end(), n.begin(), n.end());
    const auto u16 = [&out](std::size_t v) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    };
    u16(type);
    u16(0x8001);  // cache flush, class IN
    u16(0);
    u16(120);  // TTL
    u16(rdata.size());
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
  }
  void send(const Bytes& packet) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    EXPECT_EQ(::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
  }
  int fd_;
};

// Waits (at most `seconds`, a browse every 0.5 s) until avahi-browse lists the box's service with
// `name` and `host`; that entry, or "" with the lines seen last after it.
std::string listed_as(const std::string& name, const std::string& host, int seconds) {
  std::vector<std::string> lines;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
    lines = browse();
    for (const auto& l : lines)
      if (l.starts_with("=;lo;IPv4;" + name + ";_rizezeduduru._tcp;local;" + host + ";127.0.0.1;")) return l;
  }
  return "\n" + joined(lines);
}

// Another host claims the box's service name, twice within 0.1 s: the box takes avahi's next
// name for it and is listed again; then its host name, likewise. (The box's entry under its old
// name may stay in the daemon's cache for a while; what counts is the entry under the new one.)
// An id of digits only: its host's next name is "-2" after it, not the next number, which is
// another box's own name.
TEST(DiscoveryE2E, MdnsNameCollision) {
  if (!inside_own_netns("DiscoveryE2E.MdnsNameCollision", true)) return;
  AvahiBox announced("BOX-74517886");
  ASSERT_TRUE(announced.avahi.ready);
  Box& box = announced.box;
  const std::string& id = announced.id;
  const std::string& host = announced.host;
  ASSERT_TRUE(listed_as(id, host, 15).starts_with("=")) << box.output();
  Claimer other;

  other.service(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  other.service(id);
  const std::string second = id + "\\032\\0352";  // "BOX-… #2" as avahi-browse writes it
  auto entry = listed_as(second, host, 30);
  ASSERT_TRUE(entry.starts_with("=")) << entry << box.output();
  EXPECT_NE(entry.find(";" + std::to_string(box.port()) + ";\"box=" + id + "\""), std::string::npos) << entry;
  EXPECT_NE(box.wait_for("Bonjour-Name " + id + " im Netz schon vergeben, neuer Name " + id + " #2"), "");

  const std::string host_label = host.substr(0, host.size() - 6);  // without ".local"
  other.host(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  other.host(host);
  entry = listed_as(second, host_label + "-2.local", 30);
  ASSERT_TRUE(entry.starts_with("=")) << entry << box.output();
  EXPECT_NE(box.wait_for("Bonjour-Name " + host + " im Netz schon vergeben, neuer Name " + host_label + "-2.local"), "");
  qlm_test::Process resolve({"/usr/bin/avahi-resolve", "-4", "-n", host_label + "-2.local"});
  resolve.wait(15000);
  EXPECT_EQ(resolve.output(), host_label + "-2.local\t127.0.0.1\n");
}

}  // namespace
