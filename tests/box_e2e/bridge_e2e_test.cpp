// The bridge routes with curl against the running box and a real Modbus TCP server (pymodbus):
// a device and a register added, the register in the state after a tick, the test read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_test::curl;

qlm_test::Reply post(std::uint16_t port, const std::string& path, const json& body) {
  return curl(port, {"-H", "Content-Type: application/json", "--data-binary", body.dump(), path});
}

TEST(BridgeE2E, DeviceRegisterStateAndTestReads) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{},
                            {{"units",
                              {{"1",
                                {{"holding", {{"0", {0x0001, 0x0002, 0xFFFF, 0x7FC0, 0x0000, 1}}}},
                                 {"coil", {{"0", {1}}}}}}}}});
  qlm_box::test::Box box;
  ASSERT_NE(box.serve(), "");
  const auto p = box.port();
  auto r = post(p, "/api/bridge/devices", {{"name", "Wärmepumpe"}, {"host", "127.0.0.1"}, {"port", peer.port()}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"result", "waermepumpe"}}));
  r = post(p, "/api/bridge/devices/waermepumpe/registers",
           {{"name", "Zähler"}, {"address", 0}, {"kind", "holding"}, {"type", "u32"}, {"unit", "Wh"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["result"], "zaehler");

  r = curl(p, {"/api/bridge"});
  ASSERT_EQ(r.code, 200);
  auto st = json::parse(r.body);
  EXPECT_TRUE(st["devices"][0]["registers"][0]["datapoint"].is_null()) << r.body;
  EXPECT_EQ(st["devices"][0]["registers"][0]["register"]["id"], "zaehler");
  EXPECT_EQ(st["inbound"], json::array());
  EXPECT_EQ(st["log"], json::array());
  for (int i = 0; i < 80 && st["devices"][0]["registers"][0]["datapoint"].is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = json::parse(curl(p, {"/api/bridge"}).body);
  }
  const auto dp = st["devices"][0]["registers"][0]["datapoint"];
  EXPECT_EQ(dp["value"], 65538) << st.dump();
  EXPECT_EQ(dp["quality"], "ok");
  EXPECT_EQ(dp["source"], "Wärmepumpe @ 127.0.0.1 (Modbus, Unit-ID 1)");
  (void)peer.requests();

  const auto read = [&](json spec) {
    spec["device"] = spec.value("device", "waermepumpe");
    spec["name"] = "Test";
    spec["kind"] = spec.value("kind", "holding");
    return post(p, "/api/bridge/test_read", spec);
  };
  struct Case {
    json spec;
    int code;
    json want;  // result or error
  };
  const Case cases[] = {
      {{{"address", 0}, {"type", "u32"}}, 200, 65538},
      {{{"address", 0}, {"type", "u32"}, {"word_order", "low_first"}}, 200, 131073},
      {{{"address", 2}, {"type", "i16"}, {"factor", 0.1}}, 200, -0.1},
      {{{"address", 3}, {"type", "f32"}}, 400, "Wert nicht lesbar"},
      {{{"address", 5}, {"type", "u16"}, {"factor", 1.0 / 3}}, 200, 0.3333},
  };
  for (const auto& c : cases) {
    r = read(c.spec);
    EXPECT_EQ(r.code, c.code) << c.spec.dump() << r.body;
    const auto body = json::parse(r.body);
    EXPECT_EQ(c.code == 200 ? body["result"] : body["error"], c.want) << c.spec.dump();
  }
  (void)peer.requests();
  r = read({{"address", 0}, {"type", "u16"}, {"kind", "coil"}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "Spulen und Eingänge sind immer Ein/Aus (Typ „bool“).");
  r = read({{"address", 0}, {"type", "u16"}, {"device", "nix"}});
  EXPECT_EQ(json::parse(r.body)["error"], "Gerät nicht gefunden");
  // The tick goes on reading the bridge register (holding 0) meanwhile; the refused reads add
  // no request of their own.
  for (const auto& q : peer.requests()) EXPECT_TRUE(q.starts_with("read 1 3 0 ")) << "refused reads send nothing: " << q;

  // A device on a closed port: the Modbus client's German text, well within the read's 2.5 s
  // (the bound only shows that nothing waits beyond the time-out).
  const qlm_test::RefusedPort refused;
  const std::uint16_t closed = refused.port();
  r = post(p, "/api/bridge/devices", {{"name", "Stumm"}, {"host", "127.0.0.1"}, {"port", closed}});
  ASSERT_EQ(r.code, 200);
  const auto started = std::chrono::steady_clock::now();
  r = read({{"address", 0}, {"type", "u16"}, {"device", "stumm"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.code, 400);
  const std::string text = json::parse(r.body).value("error", "");
  EXPECT_TRUE(text.starts_with("Keine Verbindung zu 127.0.0.1:" + std::to_string(closed) + " (")) << r.body;
  st = json::parse(curl(p, {"/api/bridge"}).body);
  EXPECT_EQ(st["devices"][0]["registers"].size(), 1u) << "the test read stores nothing";
}

// A managed box whose customer may change settings (the desktop app's token then counts as the
// customer): bridge devices are the customer's to add, their writes the integrator's to allow.
TEST(BridgeE2E, AllowWriteIsTheIntegratorsAlone) {
  const std::string token(40, 't');
  qlm_box::test::Box box;
  box.set_env("QLM_APP_TOKEN=" + token);
  qlm_box::test::write_login_file(box.data());
  auto login = json::parse(qlm_test::read_text(box.data() / "auth.json"));
  login["managed"] = true;
  login["customer_edit"] = true;
  qlm_test::write_text(box.data() / "auth.json", login.dump());
  ASSERT_NE(box.serve(), "");
  const auto as_customer = [&](const std::string& path, const json& body) {
    return curl(box.port(), {"-H", "X-QLM-App: " + token, "-H", "Content-Type: application/json", "--data-binary",
                             body.dump(), path});
  };
  auto r = as_customer("/api/bridge/devices", {{"name", "WP"}, {"host", "127.0.0.1"}});
  ASSERT_EQ(r.code, 200) << r.body;
  r = as_customer("/api/bridge/devices/wp/allow_write", {{"allow", true}});
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, R"({"error":"Das darf nur Ihr Integrator ändern.","login":true})");
  const auto st = json::parse(curl(box.port(), {"-H", "X-QLM-App: " + token, "/api/bridge"}).body);
  EXPECT_EQ(st["devices"][0]["allow_write"], false);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

}  // namespace
