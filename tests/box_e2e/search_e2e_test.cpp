// The device search of the running box, spoken to with curl inside a network namespace of the
// test's own: a pymodbus inverter of the built-in template at 127.0.0.2:502 and knxd on port 3671.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

std::string config(const std::string& port_member, const std::string& scan_ranges = "[]") {
  return R"({"devices": [{"id": "wr", "template": "fronius-gen24", "host": "127.0.0.2")" + port_member +
         R"(, "allow_control": false}], "scan_ranges": )" + scan_ranges + "}";
}

TEST(SearchE2E, Routes) {
  if (!qlm_box::test::inside_own_netns("SearchE2E.Routes")) return;
  qlm_test::KnxdPeer knxd(4, 3671);
  qlm_test::ModbusPeer inverter(qlm_test::inverter_image(), "127.0.0.2", 502);

  Box box;
  qlm_test::write_text(box.data() / "config.json", config(""));
  ASSERT_NE(box.serve(), "");
  EXPECT_EQ(curl(box.port(), {"/api/suchen/letzte"}).body, R"({"modbus":[]})");

  // The configured inverter without a port: its template's port 502.
  const auto r = curl(box.port(), {"/api/suchen?auto=0&hosts=127.0.0.2"});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).dump(), r.body);  // compact, keys in byte order
  const auto found = json::parse(r.body);
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["ranges"], json::array({"127.0.0.2"}));
  ASSERT_EQ(found["modbus"].size(), 1u) << r.body;
  EXPECT_EQ(found["modbus"][0]["template"], json({{"id", "fronius-gen24"}, {"name", "Fronius Symo GEN24"}}));
  EXPECT_EQ(found["modbus"][0]["configured"]["id"], "wr");
  EXPECT_EQ(found["modbus"][0]["manufacturer"], "Fronius");
  ASSERT_EQ(found["knx"].size(), 1u) << r.body;
  EXPECT_EQ(found["knx"][0]["name"], "knxd");
  EXPECT_EQ(found["knx"][0]["port"], 3671);

  // KNX only: the last result stays.
  const auto last = json::parse(curl(box.port(), {"/api/suchen/letzte"}).body);
  EXPECT_EQ(last["modbus"], found["modbus"]);
  EXPECT_GT(last["ts"].get<std::int64_t>(), 1'700'000'000'000);
  const auto knx_only = json::parse(curl(box.port(), {"/api/suchen?auto=0&hosts=127.0.0.2&nur=knx"}).body);
  EXPECT_EQ(knx_only["modbus"], json::array());
  EXPECT_EQ(knx_only["count"], 1);
  EXPECT_EQ(knx_only["knx"][0]["name"], "knxd");
  EXPECT_EQ(json::parse(curl(box.port(), {"/api/suchen/letzte"}).body), last);

  // Refused queries: nothing searched, the last result kept.
  struct Refused {
    std::string query;
    std::string body;
  };
  const Refused refused[] = {
      {"auto=0&hosts=10.0.16.0/21",
       R"({"error":"„10.0.16.0/21“ ist zu groß. Höchstens /22 (1024 Adressen) auf einmal."})"},
      {"auto=0&hosts=127.0.0.2&hosts=127.0.0.3", "Failed to deserialize query string: duplicate field `hosts`"},
  };
  for (const auto& c : refused) {
    const auto rr = curl(box.port(), {"/api/suchen?" + c.query});
    EXPECT_EQ(rr.code, 400) << c.query;
    EXPECT_EQ(rr.body, c.body) << c.query;
  }
  EXPECT_EQ(json::parse(curl(box.port(), {"/api/suchen/letzte"}).body), last);

  // Three addresses typed with a comma, a blank and a semicolon; the typed text comes first.
  const auto three = json::parse(curl(box.port(), {"/api/suchen?auto=0&hosts=%20127.0.0.2,%20127.0.0.3;127.0.0.4%20"}).body);
  EXPECT_EQ(three["count"], 3);
  EXPECT_EQ(three["ranges"], json::array({"127.0.0.2, 127.0.0.3;127.0.0.4"}));

  // Restarted with the device on port 1502: the inverter on 502 is not that device; nothing is
  // remembered from before.
  ASSERT_EQ(box.stop(SIGINT), 0);
  qlm_test::write_text(box.data() / "config.json", config(R"(, "port": 1502)"));
  ASSERT_NE(box.serve(), "");
  EXPECT_EQ(curl(box.port(), {"/api/suchen/letzte"}).body, R"({"modbus":[]})");
  const auto other_port = json::parse(curl(box.port(), {"/api/suchen?auto=0&hosts=127.0.0.2"}).body);
  ASSERT_EQ(other_port["modbus"].size(), 1u);
  EXPECT_FALSE(other_port["modbus"][0].contains("configured"));
  EXPECT_EQ(other_port["modbus"][0]["template"]["id"], "fronius-gen24");

  // A saved range that no longer reads: every search is refused.
  ASSERT_EQ(box.stop(SIGINT), 0);
  qlm_test::write_text(box.data() / "config.json", config("", R"(["10.0.0.0/8"])"));
  ASSERT_NE(box.serve(), "");
  for (const std::string q : {"auto=0", "auto=0&nur=knx", "hosts=127.0.0.2"}) {
    const auto rr = curl(box.port(), {"/api/suchen?" + q});
    EXPECT_EQ(rr.code, 400) << q;
    EXPECT_EQ(rr.body, R"({"error":"„10.0.0.0/8“ ist zu groß. Höchstens /22 (1024 Adressen) auf einmal."})") << q;
  }
}

}  // namespace
