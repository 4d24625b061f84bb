// The box's send loop end to end: the real box polls a pymodbus inverter of the built-in
// template and sends mapped values to knxd, where knxtool groupsocketlisten shows the writes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/knx_fake.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_box::test::Box;
using Clock = std::chrono::steady_clock;

const std::string kHost = "127.0.118.3";

std::string config(std::uint16_t knx_port, bool allow_send) {
  return R"({"devices": [{"id": "wr", "template": "fronius-gen24", "host": ")" + kHost +
         R"(", "allow_control": false}], "knx": {"host": "127.0.0.1", "port": )" + std::to_string(knx_port) +
         R"(}, "allow_send": )" + (allow_send ? "true" : "false") + R"(, "mappings": [
    {"id": "m1", "datapoint": "wr.battery_soc", "ga": "1/1/1", "dpt": "5.001"},
    {"id": "m2", "datapoint": "wr.grid_power", "ga": "1/1/2", "dpt": "9.024", "factor": 0.001, "cyclic_s": 2},
    {"id": "m3", "datapoint": "wr.battery_capacity", "ga": "1/1/3", "dpt": "7.001", "input": true},
    {"id": "m4", "datapoint": "wr.inverter_ac_power", "ga": "1/1/4", "dpt": "14.056"}]})";
}

// The writes the listener printed during `wait`: "1/1/1: 8D" and so on, in order.
std::vector<std::string> writes(qlm_test::Process& listen, std::chrono::milliseconds wait) {
  std::vector<std::string> out;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    const std::string line = listen.wait_for_line("Write from", static_cast<int>(left));
    if (line.empty()) break;
    const auto to = line.find(" to ");
    if (to != std::string::npos) out.push_back(line.substr(to + 4));
  }
  for (auto& w : out)
    while (!w.empty() && w.back() == ' ') w.pop_back();
  return out;
}

bool soc_failed(const Box& box) {
  const auto r = qlm_test::curl(box.port(), {"/api/state"});
  if (r.code != 200) return false;
  const auto state = nlohmann::json::parse(r.body);
  for (const auto& p : state["devices"][0]["datapoints"])
    if (p["id"] == "wr.battery_soc") return p["quality"] != "ok";
  return false;
}

TEST(KnxE2E, SendLoopSendsMappedValuesToKnxd) {
  qlm_test::KnxdPeer knxd(8);
  const auto listen = knxd.listen();
  auto modbus = std::make_unique<qlm_test::ModbusPeer>(qlm_test::inverter_image(), kHost, 502);

  {
    // Sending not allowed: nothing goes to the bus, nothing is logged.
    Box box;
    qlm_box::test::write_login_file(box.data());
    qlm_test::write_text(box.data() / "config.json", config(knxd.port(), false));
    ASSERT_NE(box.serve(), "");
    // The link may connect before the start line or after it.
    if (box.output().find("KNX verbunden mit 127.0.0.1") == std::string::npos) box.wait_for("KNX verbunden mit 127.0.0.1");
    EXPECT_NE(box.output().find("KNX verbunden mit 127.0.0.1"), std::string::npos) << box.output();
    EXPECT_TRUE(writes(*listen, 6500ms).empty());
    EXPECT_EQ(box.output().find("Senden "), std::string::npos);
  }

  Box box;
  qlm_box::test::write_login_file(box.data());
  qlm_test::write_text(box.data() / "config.json", config(knxd.port(), true));
  ASSERT_NE(box.serve(), "");
  // The first tick with numbers sends every mapping once, in list order, each with its type;
  // then the cyclic one about every 2 s.
  const auto first = writes(*listen, 8000ms);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4),
            (std::vector<std::string>{"1/1/1: 8D", "1/1/2: 87 6A", "1/1/3: 28 00", "1/1/4: 43 7A 00 00"}));
  std::map<std::string, int> counts;
  for (const auto& w : first) ++counts[w.substr(0, 5)];
  EXPECT_EQ(counts["1/1/1"], 1);
  EXPECT_EQ(counts["1/1/3"], 1);
  EXPECT_EQ(counts["1/1/4"], 1);
  EXPECT_GE(counts["1/1/2"], 3);  // 8 s after the first poll: about every 2 s

  // The device gone: its values turn into errors with the next poll, and nothing is sent again.
  modbus.reset();
  const auto until = Clock::now() + 20s;
  while (!soc_failed(box) && Clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(soc_failed(box));
  writes(*listen, 300ms);  // a send already under way
  EXPECT_TRUE(writes(*listen, 4000ms).empty());
  EXPECT_EQ(box.output().find("Senden "), std::string::npos);
}

const std::string kKnxToken(40, 'k');

nlohmann::json knx_state(const Box& box) {
  const auto r = qlm_test::curl(box.port(), {"-H", "x-qlm-app: " + kKnxToken, "/api/knx"});
  return r.code == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
}

// Polls GET /api/knx until `ok` holds for it (at most 10 s); the last state.
template <class F>
nlohmann::json knx_state_until(const Box& box, F ok) {
  nlohmann::json s;
  for (int i = 0; i < 100; ++i) {
    s = knx_state(box);
    if (!s.is_null() && ok(s)) break;
    std::this_thread::sleep_for(100ms);
  }
  return s;
}

// Waits (100 reads, 0.1 s apart) until GET /api/state lists the box's own datapoint `id`: the box's
// datapoints are written with the control loop's first tick, not at start.
bool virtual_point_listed(const Box& box, const std::string& id) {
  for (int i = 0; i < 100; ++i) {
    const auto r = qlm_test::curl(box.port(), {"/api/state"});
    if (r.code == 200) {
      const auto state = nlohmann::json::parse(r.body);
      for (const auto& p : state["virtual"])
        if (p["id"] == id) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string receive_config(std::uint16_t knx_port, bool allow_send) {
  return R"({"knx": {"host": "127.0.0.1", "port": )" + std::to_string(knx_port) + R"(}, "allow_send": )" +
         (allow_send ? "true" : "false") + R"(, "mappings": [
    {"id": "m1", "datapoint": "quillmere.wallbox_max_current", "ga": "1/2/6", "dpt": "5.010", "factor": 10, "input": true},
    {"id": "m2", "datapoint": "quillmere.wallbox_max_current", "ga": "1/2/8", "dpt": "5.010", "factor": 0, "input": true},
    {"id": "m3", "datapoint": "quillmere.wallbox_mode", "ga": "1/2/5", "dpt": "5.010", "cyclic_s": 0},
    {"id": "m4", "datapoint": "wr.p", "ga": "1/2/7", "dpt": "9.001", "cyclic_s": 0},
    {"id": "m5", "datapoint": "wr.p", "ga": "1/2/10", "dpt": "9.001", "input": true}]})";
}

// The lines the listener printed during `wait` that start with `kind` ("Response from" ...).
std::vector<std::string> listened(qlm_test::Process& listen, const std::string& kind, std::chrono::milliseconds wait) {
  std::vector<std::string> out;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    const std::string line = listen.wait_for_line(kind, static_cast<int>(left));
    if (line.empty()) break;
    out.push_back(line);
  }
  return out;
}

bool has_response_to(const std::vector<std::string>& lines, const std::string& ga) {
  for (const auto& l : lines)
    if (l.find(" to " + ga + ":") != std::string::npos) return true;
  return false;
}

// A claimed box whose app token is the integrator's, with its settings and group-address list.
void prepare(Box& box, const std::string& config, const std::string& gas) {
  qlm_box::test::write_login_file(box.data());
  box.set_env("QLM_APP_TOKEN=" + kKnxToken);
  qlm_test::write_text(box.data() / "config.json", config);
  qlm_test::write_text(box.data() / "gas.json", gas);
}

TEST(KnxE2E, ReceiveLoopAgainstKnxd) {
  qlm_test::KnxdPeer knxd(8);
  const auto listen = knxd.listen();
  {
    Box box;
    prepare(box, receive_config(knxd.port(), true), R"([{"a":"1/2/3","name":"Leistung","dpt":"DPST-9-1","path":""}])");
    ASSERT_NE(box.serve(), "");
    auto s = knx_state_until(box, [](const auto& s) { return s["status"]["state"] == "connected"; });
    ASSERT_EQ(s["status"]["state"], "connected") << s.dump();

    // The bus monitor: a listed address with its type, an unlisted short value, a read.
    ASSERT_TRUE(knxd.groupwrite("1/2/3", {"0c", "33"}));
    std::string seen;
    while (seen.find(" to 1/2/3:") == std::string::npos && !(seen = listen->wait_for_line("Write from")).empty()) {
    }
    const std::string knxtool_pa = seen.substr(11, seen.find(" to ") - 11);  // "Write from 0.0.4 to ..."
    s = knx_state_until(box, [](const auto& s) { return !s["monitor"].empty(); });
    ASSERT_FALSE(s["monitor"].empty());
    EXPECT_EQ(s["monitor"][0], nlohmann::json({{"ga", "1/2/3"}, {"kind", "Schreiben"}, {"name", "Leistung"},
                                               {"src", knxtool_pa}, {"ts", s["monitor"][0]["ts"]},
                                               {"value", "21.5 (9.001)"}}));
    ASSERT_TRUE(knxd.groupswrite("1/2/9", 1));
    ASSERT_TRUE(knxd.groupread("1/2/9"));
    s = knx_state_until(box, [](const auto& s) { return s["monitor"].size() >= 3; });
    ASSERT_EQ(s["monitor"].size(), 3u);
    EXPECT_EQ(s["monitor"][1]["value"], "$01");
    EXPECT_EQ(s["monitor"][1]["name"], "");
    EXPECT_EQ(s["monitor"][0]["kind"], "Lesen");
    EXPECT_EQ(s["monitor"][0]["value"], "");

    // Reads: a fresh mapped value is answered, a mapping without a number is not.
    listened(*listen, "Write from", 1500ms);  // the send loop's first round
    ASSERT_TRUE(knxd.groupread("1/2/5"));
    ASSERT_TRUE(knxd.groupread("1/2/7"));
    const auto answers = listened(*listen, "Response from", 2500ms);
    EXPECT_TRUE(has_response_to(answers, "1/2/5")) << listen->output();
    EXPECT_FALSE(has_response_to(answers, "1/2/7")) << listen->output();

    // Inputs: A0 with factor 10 sets 16 A; with factor 0 it hands 160; a device datapoint.
    ASSERT_TRUE(knxd.groupwrite("1/2/6", {"a0"}));
    EXPECT_NE(box.wait_for("Höchster Ladestrom: 16 A – Vom KNX gesetzt (Gerät 0.0."), "");
    EXPECT_EQ(nlohmann::json::parse(qlm_test::read_text(box.data() / "config.json"))["energy"]["params"]["max_current_a"],
              16);
    ASSERT_TRUE(knxd.groupwrite("1/2/8", {"a0"}));
    EXPECT_NE(box.wait_for("Befehl auf 1/2/8 nicht ausgeführt – Ladestrom 160 A außerhalb 6–32 A"), "");
    ASSERT_TRUE(knxd.groupwrite("1/2/10", {"0c", "33"}));
    EXPECT_NE(box.wait_for("Befehl auf 1/2/10 nicht ausgeführt – Dieser Wert lässt sich nicht vom KNX aus setzen."), "");

    // 41 telegrams: the oldest is gone, the newest first.
    for (int i = 0; i <= 40; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", i);
      ASSERT_TRUE(knxd.groupwrite("1/2/11", {hex}));
    }
    s = knx_state_until(box, [](const auto& s) { return s["monitor"][0]["value"] == "28"; });
    ASSERT_EQ(s["monitor"].size(), 40u);
    EXPECT_EQ(s["monitor"][0]["value"], "28");
    EXPECT_EQ(s["monitor"][39]["value"], "01");
  }

  // Sending not allowed: a read is not answered.
  Box box;
  qlm_box::test::write_login_file(box.data());
  box.set_env("QLM_APP_TOKEN=" + kKnxToken);
  qlm_test::write_text(box.data() / "config.json", receive_config(knxd.port(), false));
  ASSERT_NE(box.serve(), "");
  const auto s = knx_state_until(box, [](const auto& s) { return s["status"]["state"] == "connected"; });
  ASSERT_EQ(s["status"]["state"], "connected");
  listened(*listen, "Response from", 300ms);
  ASSERT_TRUE(knxd.groupread("1/2/5"));
  EXPECT_FALSE(has_response_to(listened(*listen, "Response from", 2000ms), "1/2/5"));
}

// Types without a subtype: "DPT-7" sent with a mapping, "DPT-9" from the group-address list,
// and "7.xxx" in the settings of an older box all work on knxd: sent every cycle, group reads
// answered, and the ETS export names the type.
TEST(KnxE2E, MainTypesWithoutASubtype) {
  qlm_test::KnxdPeer knxd(8);
  const auto listen = knxd.listen();
  Box box;
  prepare(box,
          R"({"knx": {"host": "127.0.0.1", "port": )" + std::to_string(knxd.port()) + R"(}, "allow_send": true, "mappings": [
    {"id": "m1", "datapoint": "quillmere.wallbox_mode", "ga": "2/0/1", "dpt": "7.xxx", "cyclic_s": 2}]})",
          R"([{"a":"2/0/3","name":"Strom","dpt":"DPT-9","path":""}])");
  ASSERT_NE(box.serve(), "");
  ASSERT_TRUE(virtual_point_listed(box, "quillmere.wallbox_mode"));
  ASSERT_TRUE(virtual_point_listed(box, "quillmere.wallbox_max_current"));
  const auto add = [&](const std::string& body) {
    return qlm_test::curl(box.port(), {"-H", "x-qlm-app: " + kKnxToken, "-H", "Content-Type: application/json", "--data",
                                       body, "/api/knx/mappings"});
  };
  EXPECT_EQ(add(R"({"datapoint":"quillmere.wallbox_mode","ga":"2/0/2","dpt":"DPT-7","cyclic_s":2})").body,
            R"({"ok":true,"result":"m2"})");
  EXPECT_EQ(add(R"({"datapoint":"quillmere.wallbox_max_current","ga":"2/0/3","cyclic_s":2})").body,
            R"({"ok":true,"result":"m3"})");
  const auto mappings = nlohmann::json::parse(qlm_test::read_text(box.data() / "config.json"))["mappings"];
  EXPECT_EQ(mappings[1]["dpt"], "7");
  EXPECT_EQ(mappings[2]["dpt"], "9");

  // Sent every 2 s: each address at least twice within 8 s.
  std::map<std::string, int> counts;
  for (const auto& w : writes(*listen, 8000ms)) ++counts[w.substr(0, 5)];
  for (const std::string ga : {"2/0/1", "2/0/2", "2/0/3"}) EXPECT_GE(counts[ga], 2) << ga << " " << listen->output();

  for (const std::string ga : {"2/0/1", "2/0/2", "2/0/3"}) ASSERT_TRUE(knxd.groupread(ga));
  const auto answers = listened(*listen, "Response from", 3000ms);
  for (const std::string ga : {"2/0/1", "2/0/2", "2/0/3"}) EXPECT_TRUE(has_response_to(answers, ga)) << ga;

  const auto ets = qlm_test::curl(box.port(), {"-H", "x-qlm-app: " + kKnxToken, "/api/knx/ets-export"});
  ASSERT_EQ(ets.code, 200);
  for (const std::string line : {R"(Address="2/0/1" DPTs="DPT-7")", R"(Address="2/0/2" DPTs="DPT-7")",
                                 R"(Address="2/0/3" DPTs="DPT-9")"})
    EXPECT_NE(ets.body.find(line), std::string::npos) << line << "\n" << ets.body;
  EXPECT_EQ(box.output().find("Datenpunkttyp wird nicht unterstützt"), std::string::npos) << box.output();
}

// A tunnelling interface of the test's own on 127.0.0.1 that answers the link's connect and
// heartbeat and, while `flooding`, sends tunnelling requests to it as fast as it can (about 400k
// a second here): group writes on the link's channel and malformed frames, in turn.
class FloodingInterface {
 public:
  FloodingInterface() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodingInterface() {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::atomic<bool> flooding{false};
  // One group write to 1/1/9 with the given sequence number, outside the flood.
  void send_write(std::uint8_t seq) { write_seq_ = seq; }

 private:
  using Bytes = std::vector<std::uint8_t>;
  static Bytes frame(std::uint16_t service, const Bytes& body) {
    Bytes f{0x06, 0x10, static_cast<std::uint8_t>(service >> 8), static_cast<std::uint8_t>(service),
            static_cast<std::uint8_t>((body.size() + 6) >> 8), static_cast<std::uint8_t>(body.size() + 6)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  static Bytes request(std::uint8_t seq, bool valid) {
    if (!valid) return frame(0x0420, {0x04, 0x07, seq});
    return frame(0x0420, {0x04, 0x07, seq, 0x00, 0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, 0x09, 0x09, 0x01, 0x00, 0x81});
  }
  void send(const Bytes& d) const {
    (void)::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&link_), sizeof link_);
  }
  void run() {
    std::uint8_t in[512];
    std::uint8_t seq = 0;
    while (running_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, flooding ? 0 : 20) == 1) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 8) {
          const std::uint16_t service = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
          link_ = from;
          if (service == 0x0205)  // connect: channel 7, data endpoint, tunnel address 1.1.5
            send(frame(0x0206, {0x07, 0x00, 0x08, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(port_ >> 8),
                                static_cast<std::uint8_t>(port_), 0x04, 0x04, 0x11, 0x05}));
          if (service == 0x0207) send(frame(0x0208, {in[6], 0x00}));
          if (service == 0x0209) send(frame(0x020A, {in[6], 0x00}));
        }
      }
      if (const int w = write_seq_.exchange(-1); w >= 0) send(request(static_cast<std::uint8_t>(w), true));
      if (!flooding || link_.sin_port == 0) continue;
      flood_port_ = link_.sin_port;
      flood_batch(seq);
    }
  }
  sockaddr_in link_address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = flood_port_;
    return a;
  }
  // One batch of the flood to the link's address as it was last seen.
  void flood_batch(std::uint8_t& seq) {
    sockaddr_in to = link_address();
    for (int i = 0; i < 256; ++i, ++seq) {
      const auto d = request(seq, i % 4 != 3);
      (void)::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  int fd_;
  std::uint16_t port_ = 0;
  sockaddr_in link_{};
  std::atomic<bool> running_{true};
  std::atomic<int> write_seq_{-1};
  std::atomic<std::uint16_t> flood_port_{0};  // the link's port (network order) the flood goes to
  std::thread thread_;
};

// The control loop's rhythm as the state shows it: the time stamps of one of the wallbox's
// values, one per tick, sampled every 200 ms. The value is the first one read well and stays the
// same: the values of one tick are read one after the other, milliseconds apart, and one that
// failed once must not make the next one's time stamp look like another tick.
struct TickWatch {
  explicit TickWatch(const Box& box) : box(box) {}
  std::int64_t value_ts() {
    const auto r = qlm_test::curl(box.port(), {"-m", "2", "/api/state"});
    if (r.code != 200) return 0;
    const auto state = nlohmann::json::parse(r.body);
    for (const auto& p : state["devices"][0]["datapoints"]) {
      if (p["quality"] != "ok" || (!followed.empty() && p["id"] != followed)) continue;
      followed = p["id"].get<std::string>();
      return p["ts"].get<std::int64_t>();
    }
    return 0;
  }
  void sample() {
    if (const auto ts = value_ts(); ts != 0 && (stamps.empty() || ts != stamps.back())) stamps.push_back(ts);
  }
  void sample_for(std::chrono::milliseconds span) {
    for (const auto until = Clock::now() + span; Clock::now() < until; std::this_thread::sleep_for(200ms)) sample();
  }
  // Every tick 5 s (±0.1 s) after the one before.
  void expect_5s() const {
    ASSERT_GE(stamps.size(), 3u);
    for (std::size_t i = 1; i < stamps.size(); ++i)
      EXPECT_NEAR(stamps[i] - stamps[i - 1], 5000, 100) << "between value " << i - 1 << " and " << i;
  }
  const Box& box;
  std::string followed;  // the id of the value whose time stamps are taken
  std::vector<std::int64_t> stamps;
};

std::string wallbox_device(const qlm_test::ModbusPeer& wallbox) {
  return R"({"id": "wb", "template": "mennekes-amtron-4you", "host": "127.0.0.1", "port": )" +
         std::to_string(wallbox.port()) + R"(, "allow_control": false})";
}

// A flood of tunnelling requests from the interface's own address (valid and malformed, as fast
// as a thread sends them) for 10 s: the control loop on the device thread still reads the
// wallbox every 5 s (±0.1 s), the link counts what it dropped, and after the flood the link
// takes telegrams again.
TEST(KnxFlood, TheControlLoopKeepsItsTick) {
  if (!qlm_box::test::inside_own_netns("KnxFlood.TheControlLoopKeepsItsTick")) return;
  qlm_test::ModbusPeer wallbox(qlm_test::wallbox_image());
  FloodingInterface knx;
  Box box;
  qlm_box::test::write_login_file(box.data());
  box.set_env("QLM_APP_TOKEN=" + kKnxToken);
  qlm_test::write_text(box.data() / "config.json", R"({"devices": [)" + wallbox_device(wallbox) +
                                                       R"(], "knx": {"host": "127.0.0.1", "port": )" +
                                                       std::to_string(knx.port()) + "}}");
  ASSERT_NE(box.serve(), "");
  auto s = knx_state_until(box, [](const auto& s) { return s["status"]["state"] == "connected"; });
  ASSERT_EQ(s["status"]["state"], "connected") << s.dump();

  TickWatch tick(box);
  tick.sample_for(5500ms);  // a value from before the flood
  knx.flooding = true;
  tick.sample_for(10500ms);
  knx.flooding = false;
  tick.expect_5s();

  // After the flood the link is connected and takes a telegram again.
  s = knx_state_until(box, [](const auto& s) { return s["status"]["state"] == "connected"; });
  ASSERT_EQ(s["status"]["state"], "connected") << s.dump();
  // The flood reached the box at more than twice what the link takes: its socket dropped more
  // than the link took.
  EXPECT_GT(s["status"]["dropped"].get<std::uint64_t>(), s["status"]["received"].get<std::uint64_t>()) << s.dump();
  // At most 2000 datagrams a second were taken (three in four of them group writes).
  EXPECT_LT(s["status"]["received"].get<std::uint64_t>(), 25'000u) << s.dump();
  std::this_thread::sleep_for(1s);  // what the socket still held is taken
  const auto before = knx_state(box)["status"]["received"].get<std::uint64_t>();
  std::uint64_t after = before;
  for (int i = 0; i < 50 && after == before; ++i) {
    knx.send_write(static_cast<std::uint8_t>(200 + i % 2));
    std::this_thread::sleep_for(100ms);
    after = knx_state(box)["status"]["received"].get<std::uint64_t>();
  }
  EXPECT_GT(after, before);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}


// Junk at 20,000 datagrams a second from the interface's address (another channel id, frames
// whose length lies) for 30 s, while the interface sends 120 real group writes at 4 a second and
// the box sends three cyclic mappings (each about every 2 s: a cycle of 1 s counts whole seconds
// since the last send ended): the real writes reach the bus monitor, every own write is
// acknowledged and confirmed with the link staying up, and the tick keeps its 5 s.
TEST(KnxFlood, JunkOfAnotherChannelLeavesTheLinkItsTelegrams) {
  if (!qlm_box::test::inside_own_netns("KnxFlood.JunkOfAnotherChannelLeavesTheLinkItsTelegrams")) return;
  qlm_test::ModbusPeer wallbox(qlm_test::wallbox_image());
  qlm_test::KnxFake knx;
  Box box;
  prepare(box,
          R"({"devices": [)" + wallbox_device(wallbox) + R"(], "knx": {"host": "127.0.0.1", "port": )" +
              std::to_string(knx.port()) + R"(}, "allow_send": true, "mappings": [
    {"id": "m1", "datapoint": "quillmere.wallbox_mode", "ga": "3/0/1", "dpt": "5.010", "cyclic_s": 1},
    {"id": "m2", "datapoint": "quillmere.wallbox_max_current", "ga": "3/0/2", "dpt": "5.010", "cyclic_s": 1},
    {"id": "m3", "datapoint": "quillmere.battery_reserve", "ga": "3/0/3", "dpt": "5.010", "cyclic_s": 1}]})",
          "[]");
  ASSERT_NE(box.serve(), "");
  auto s = knx_state_until(box, [](const auto& s) { return s["status"]["state"] == "connected"; });
  ASSERT_EQ(s["status"]["state"], "connected") << s.dump();
  TickWatch tick(box);
  tick.sample_for(5500ms);  // a value from before the junk, and the sends under way

  // Write i carries the two bytes of i to 1/1/9, which the monitor shows as "00 05" and so on.
  const auto write = [](int i) {
    return std::vector<std::uint8_t>{0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, 0x09, 0x09, 0x03, 0x00, 0x80,
                                     static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  };
  std::set<std::string> seen;
  const auto look = [&] {
    const auto state = knx_state(box);
    for (const auto& e : state["monitor"])
      if (e["ga"] == "1/1/9" && e["value"].get<std::string>().size() == 5) seen.insert(e["value"].get<std::string>());
  };
  const auto sent_before = knx_state(box)["status"]["sent"].get<std::uint64_t>();
  knx.junk(20'000);
  const auto start = Clock::now();
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_until(start + i * 250ms);
    knx.send_tunnelling(write(i));
    tick.sample();
    if (i % 4 == 3) look();
  }
  std::this_thread::sleep_until(start + 30s);
  const auto sent_during = knx_state(box)["status"]["sent"].get<std::uint64_t>() - sent_before;
  knx.junk(0);
  std::this_thread::sleep_for(500ms);
  look();
  tick.expect_5s();
  EXPECT_GE(seen.size(), 114u) << knx_state(box).dump();

  // About 45 writes, each acknowledged at the first try and confirmed: no repeat, no failure, no
  // reconnect.
  s = knx_state(box);
  EXPECT_GE(sent_during, 40u) << s.dump();
  EXPECT_EQ(s["status"]["send_errors"], 0) << s.dump();
  EXPECT_EQ(s["status"]["state"], "connected") << s.dump();
  EXPECT_EQ(knx.of_service(0x0205).size(), 1u);  // one CONNECT_REQUEST
  EXPECT_TRUE(knx.of_service(0x0209).empty());   // no DISCONNECT_REQUEST
  std::set<std::uint8_t> seqs;
  std::size_t requests = 0;
  for (const auto& r : knx.of_service(0x0420))
    if (r.bytes.size() > 10 && r.bytes[10] == 0x11) {
      ++requests;
      seqs.insert(r.bytes[8]);
    }
  EXPECT_EQ(seqs.size(), std::min<std::size_t>(requests, 256)) << "a request was repeated";
  EXPECT_EQ(box.output().find("KNX-Verbindung zu"), std::string::npos) << box.output();
  EXPECT_EQ(box.output().find("Senden "), std::string::npos) << box.output();
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

}  // namespace
