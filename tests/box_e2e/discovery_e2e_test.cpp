// The box found on the network: the answer to "QLM?" on UDP port 47890, and the mDNS service
// registered with a real avahi daemon. Each test runs in network (and mount) namespaces of its
// own, so the fixed port and the daemon meet nothing else.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(DiscoveryE2E, MdnsWithAvahi) {
  if (!inside_own_netns("DiscoveryE2E.MdnsWithAvahi", true)) return;
  // A private /run for the bus socket and the daemon's pid file.
  ASSERT_TRUE(qlm_test::sh("mount -t tmpfs tmpfs /run && mkdir -p /run/dbus"));
  qlm_test::TempDir conf;
  qlm_test::write_text(conf / "avahi-daemon.conf",
                       "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                       "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                       "[reflector]\nenable-reflector=no\n");
  qlm_test::Process bus({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"});
  bool bus_up = false;
  for (int i = 0; i < 50 && !bus_up; ++i) {
    bus_up = qlm_test::sh("test -S /run/dbus/system_bus_socket");
    if (!bus_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(bus_up);
  qlm_test::Process daemon({"/usr/sbin/avahi-daemon", "-f", (conf / "avahi-daemon.conf").string(), "--no-chroot",
                            "--no-drop-root", "--no-rlimits"});
  // Ready once the daemon says it runs (state 2) on the bus.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = qlm_test::sh(
        "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState "
        "2>/dev/null | grep -q 'int32 2'");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready);

  Box box;
  start(box, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket"});
  const std::string id = json::parse(curl(box.port(), {"/api/state"}).body)["box_id"];
  std::string host = "box-" + id.substr(4) + ".local";
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

}  // namespace
