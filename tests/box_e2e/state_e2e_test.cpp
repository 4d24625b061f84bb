// The box's state reply with a live device: the real box polls an inverter that is a pymodbus
// server with a SunSpec image (inverter and meter) and a small HTTP server with its JSON
// document, both on an address of their own; the state, health and scan-range routes are
// spoken to with curl, without a login.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;
using qlm_box::test::write_login_file;

const std::string kHost = "127.0.118.2";

const json* point(const json& device, const std::string& id) {
  for (const auto& p : device["datapoints"])
    if (p["id"] == id) return &p;
  return nullptr;
}

TEST(StateE2E, LiveDeviceAfterTwoTicksHealthWithoutLoginGuestKeepsScanRanges) {
  qlm_test::ModbusPeer modbus(qlm_test::inverter_image(), kHost, 502);
  const qlm_test::HttpPeer http(qlm_test::inverter_routes(), kHost, 80);

  Box box;
  write_login_file(box.data());
  const std::string config = R"({"devices": [{"id": "wr", "template": "fronius-gen24", "host": ")" + kHost +
                             R"(", "allow_control": false}], "scan_ranges": ["10.0.20.0/24"]})";
  qlm_test::write_text(box.data() / "config.json", config);
  ASSERT_NE(box.serve(), "");

  // Health answers without a login.
  const auto h = curl(box.port(), {"/api/health"});
  ASSERT_EQ(h.code, 200);
  EXPECT_EQ(json::parse(h.body), json({{"ok", true},
                                       {"pid", box.pid()},
                                       {"platform", ""},
                                       {"product", "knx-quillmere"},
                                       {"version", QLM_VERSION}}));

  // The state without a login; wait until a second tick has stamped the values anew.
  json state, wr;
  std::int64_t first_ts = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const auto r = curl(box.port(), {"/api/state"});
    ASSERT_EQ(r.code, 200);
    state = json::parse(r.body);
    wr = state["devices"][0];
    const auto* pv = point(wr, "wr.pv_power");
    if (pv && (*pv)["quality"] == "ok") {
      const auto ts = (*pv)["ts"].get<std::int64_t>();
      if (first_ts == 0) first_ts = ts;
      else if (ts != first_ts) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_NE(first_ts, 0) << state.dump();
  EXPECT_GT((*point(wr, "wr.pv_power"))["ts"].get<std::int64_t>(), first_ts) << "no second tick";

  EXPECT_EQ(wr["id"], "wr");
  EXPECT_EQ(wr["name"], "Fronius Symo GEN24");
  EXPECT_EQ(wr["host"], kHost);
  // The template's 19 values and the usable state of charge the loop works out from them.
  EXPECT_EQ(wr["datapoints"].size(), 20u);
  EXPECT_TRUE(point(wr, "wr.battery_soc_usable"));
  const std::pair<std::string, double> values[] = {{"wr.pv_power", 5230.5},       {"wr.house_power", 1234.568},
                                                   {"wr.battery_soc", 55.3},      {"wr.inverter_ac_power", 250},
                                                   {"wr.grid_power", -1500},      {"wr.battery_capacity", 10240}};
  for (const auto& [id, value] : values) {
    const auto* p = point(wr, id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ((*p)["quality"], "ok") << id << ": " << p->dump();
    EXPECT_DOUBLE_EQ((*p)["value"].get<double>(), value) << id;
  }
  EXPECT_EQ((*point(wr, "wr.pv_power"))["source"], "Fronius Symo GEN24 @ " + kHost + " (HTTP)");

  // The checks of the last poll: everything fine, control not released.
  std::vector<std::string> checks;
  for (const auto& c : wr["checks"]) checks.push_back(c["id"].get<std::string>() + " " + c["state"].get<std::string>());
  EXPECT_EQ(checks, (std::vector<std::string>{"found ok", "modbus_read ok", "foreign_control ok", "modbus_write warn",
                                              "grid_charge ok"}));

  // A guest sees neither the ranges nor may change them; the file keeps them.
  const std::string refused = R"({"error":"Bitte anmelden.","login":true})";
  const auto get = curl(box.port(), {"/api/scan_ranges"});
  EXPECT_EQ(get.code, 401);
  EXPECT_EQ(get.body, refused);
  const auto post = curl(box.port(), {"-H", "Content-Type: application/json", "--data", R"({"ranges":[]})",
                                      "/api/scan_ranges"});
  EXPECT_EQ(post.code, 401);
  EXPECT_EQ(post.body, refused);
  EXPECT_NE(qlm_test::read_text(box.data() / "config.json").find("10.0.20.0/24"), std::string::npos);

  EXPECT_EQ(box.stop(SIGINT), 0);
}

}  // namespace
