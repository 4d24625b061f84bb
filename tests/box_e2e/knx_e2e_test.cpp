// The box's send loop end to end: the real box polls a pymodbus inverter of the built-in
// template and sends mapped values to knxd, where knxtool groupsocketlisten shows the writes.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
