// The box's send loop end to end: the real box polls a pymodbus inverter of the built-in
// template and sends mapped values to knxd, where knxtool groupsocketlisten shows the writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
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

}  // namespace
