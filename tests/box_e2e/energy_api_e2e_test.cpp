// The energy, plan and operator-action routes of the running box with curl: reads without a
// login, the reserve and fast-charging rules by role, the control permission.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

// Drives the running box over HTTP with curl and compares status codes, replies, the saved
// config.json and the log. Configuration, login file and QLM_APP_TOKEN are put in place before
// serve() starts the box, and curl then talks to its port. The role comes from one header:
// kIntegrator carries the same token as QLM_APP_TOKEN, and leaving it out makes the caller a guest
// once a login file exists. The last test swaps the closed ports for a Modbus peer, so that writes
// to a device can be counted.
const std::string kToken(40, 'T');
const std::string kIntegrator = "x-qlm-app: " + kToken;

// An inverter and a wallbox that nobody answers for (closed ports on loopback).
std::string config(bool customer_reserve, bool customer_fast) {
  // Both devices start without control permission. Mode "pv" is the value the fast-charging test
  // expects back after switching off. The extra brace level under "devices" makes nlohmann build
  // an array of objects.
  json cfg = {{"devices",
               {{{"id", "wr"}, {"template", "fronius-gen24"}, {"host", "127.0.119.21"}, {"port", 9}, {"allow_control", false}},
                {{"id", "wb"}, {"template", "mennekes-amtron-4you"}, {"host", "127.0.119.22"}, {"port", 9},
                 {"allow_control", false}}}},
              {"energy",
               {{"inverter", "wr"},
                {"wallbox", "wb"},
                {"params", {{"mode", "pv"}, {"customer_reserve", customer_reserve}, {"customer_fast", customer_fast}}}}}};
  return cfg.dump();
}

// curl sends a POST by itself once --data-binary is given, so no -X is needed here, unlike for the
// PUT requests below.
qlm_test::Reply post(const Box& box, const std::string& path, const std::string& body, bool integrator) {
  std::vector<std::string> args{"-H", "Content-Type: application/json", "--data-binary", body};
  if (integrator) args.insert(args.end(), {"-H", kIntegrator});
  args.push_back(path);
  return curl(box.port(), args);
}

// A box with a login file, so that a caller without the app token is a guest.
void start(Box& box, bool customer_reserve, bool customer_fast) {
  qlm_box::test::write_login_file(box.data());
  qlm_test::write_text(box.data() / "config.json", config(customer_reserve, customer_fast));
  box.set_env("QLM_APP_TOKEN=" + kToken);
  // ASSERT_NE returns from the function on failure, which is why this helper has to be void.
  ASSERT_NE(box.serve(), "");
}

// Reads the file afresh on each call, so a result shows the state after the latest request. Text
// that is not valid JSON throws and fails the test.
json saved(const Box& box) { return json::parse(qlm_test::read_text(box.data() / "config.json")); }

TEST(EnergyApiE2E, ReadsWithoutLogin) {
  Box box;
  start(box, false, false);
  const auto energy = curl(box.port(), {"/api/energy"});
  ASSERT_EQ(energy.code, 200);
  const auto e = json::parse(energy.body);
  // Pins the number of top-level keys: a field added to or dropped from the reply fails here.
  EXPECT_EQ(e.size(), 14u);
  EXPECT_EQ(e["config"]["inverter"], "wr");
  EXPECT_EQ(e["soc_min"], 0);
  // The inverter sits on a closed port, so there is no value read from it, and that shows as null
  // rather than 0.
  EXPECT_TRUE(e["soc_min_read"].is_null());
  // can_control stays true while allow_control is false: the first does not depend on the
  // permission in the configuration.
  EXPECT_EQ(e["inverters"], json::array({{{"allow_control", false}, {"can_control", true}, {"host", "127.0.119.21"},
                                          {"id", "wr"}, {"name", "Fronius Symo GEN24"}}}));
  EXPECT_EQ(e["wallboxes"][0]["id"], "wb");
  const auto plan = curl(box.port(), {"/api/plan"});
  ASSERT_EQ(plan.code, 200);
  EXPECT_EQ(json::parse(plan.body).size(), 10u);
  // Changing needs a login: a guest gets 401, the integrator's bad value the first message.
  const auto guest_put = curl(box.port(), {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "{}",
                                           "/api/energy"});
  EXPECT_EQ(guest_put.code, 401);
  // 80 lies above the limit of 50, and its message is expected although soc_view stands in the
  // same body.
  const auto bad = curl(box.port(), {"-X", "PUT", "-H", "Content-Type: application/json", "-H", kIntegrator,
                                     "--data-binary", R"({"soc_min_pct": 80, "soc_view": "x"})", "/api/energy"});
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(json::parse(bad.body), json({{"error", "Mindeststand muss zwischen 0 und 50 % liegen."}}));
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// The read follows directly on serve(), to meet the box before a controller step has left a
// decision.
TEST(EnergyApiE2E, DecisionNullBeforeTheFirstControllerStep) {
  Box box;
  qlm_test::write_text(box.data() / "config.json", R"({"energy": {}})");
  ASSERT_NE(box.serve(), "");
  EXPECT_TRUE(json::parse(curl(box.port(), {"/api/energy"}).body)["decision"].is_null());
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// Each case gets a box of its own, so neither the saved file nor the log of one case can satisfy
// the next.
TEST(EnergyApiE2E, ReserveByRole) {
  struct Case {
    std::string what;
    bool customer_reserve;
    bool integrator;
    std::string body;
    int code;
    json reply;
  };
  // Valid JSON with an acceptable pct, 18 + 4100 + 2 = 4120 bytes long, so the refusal comes from
  // the length alone.
  const std::string big = R"({"pct": 30, "x": ")" + std::string(4100, 'x') + "\"}";
  // The cases also fix the order of the checks: a guest without permission who sends a string gets
  // 400 for the body, not 403. The integrator is not bound by customer_reserve, and 49.5 is
  // reported rounded as 50 %.
  const Case cases[] = {
      {"guest allowed", true, false, R"({"pct": 30})", 200,
       {{"ok", true}, {"result", {{"ok", true}, {"what", "Speicher-Reserve: 30 %"}}}}},
      {"guest refused", false, false, R"({"pct": 30})", 403, {{"error", "Die Reserve ist hier nicht freigegeben."}}},
      {"integrator always", false, true, R"({"pct": 49.5})", 200,
       {{"ok", true}, {"result", {{"ok", true}, {"what", "Speicher-Reserve: 50 %"}}}}},
      {"a string", false, false, R"({"pct": "30"})", 400, {{"error", "Reserve fehlt."}}},
      {"empty", true, false, "", 400, {{"error", "Reserve fehlt."}}},
      {"too long", true, true, big, 400, {{"error", "Reserve fehlt."}}},
      {"out of range", true, true, R"({"pct": 101})", 400, {{"error", "Reserve zwischen 0 und 100 %."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Box box;
    start(box, c.customer_reserve, true);
    const auto r = post(box, "/api/battery/reserve", c.body, c.integrator);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(json::parse(r.body), c.reply);
    // An accepted reserve is recognised by the log line naming the caller's view, a refused one by
    // the unchanged configuration.
    if (c.code == 200) {
      EXPECT_NE(box.wait_for(c.integrator ? "Gesetzt aus der Integratoransicht." : "Gesetzt aus der Kundenansicht."), "");
    } else {
      EXPECT_EQ(saved(box), json::parse(config(c.customer_reserve, true)));  // untouched
    }
    EXPECT_EQ(box.stop(SIGTERM), 0);
  }
}

// The mode goes pv, fast, fast, pv. The second "on" must not remember "fast" as the mode to return
// to, or switching off would leave the box in fast charging.
TEST(EnergyApiE2E, FastChargingOnOnOffRestoresTheFirstMode) {
  Box box;
  start(box, false, true);
  const auto mode = [&] { return saved(box)["energy"]["params"]["mode"]; };
  // Compared as text, so key order and spacing of the reply count too.
  EXPECT_EQ(post(box, "/api/wallbox/fast", R"({"on": true})", false).body, R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(mode(), "fast");
  EXPECT_EQ(post(box, "/api/wallbox/fast", R"({"on": true})", false).code, 200);
  EXPECT_EQ(post(box, "/api/wallbox/fast", R"({"on": "true"})", false).code, 200);  // a string: off
  EXPECT_EQ(mode(), "pv");
  EXPECT_NE(box.wait_for("Sofortladen ausgeschaltet"), "");
  EXPECT_EQ(box.stop(SIGTERM), 0);

  // Without customer_fast a guest is refused even when switching off.
  Box locked;
  start(locked, false, false);
  const auto r = post(locked, "/api/wallbox/fast", R"({"on": false})", false);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(json::parse(r.body), json({{"error", "Sofortladen ist hier nicht freigegeben."}}));
  EXPECT_EQ(locked.stop(SIGTERM), 0);
}

// A guest gets 401 here, where the reserve and fast-charging routes answer 403. A grant has to
// show in the reply, the saved file, the log and the next energy read.
TEST(EnergyApiE2E, ControlPermission) {
  Box box;
  start(box, false, false);
  EXPECT_EQ(post(box, "/api/devices/wr/allow_control", R"({"allow": true})", false).code, 401);
  const auto granted = post(box, "/api/devices/wr/allow_control", R"({"allow": true})", true);
  EXPECT_EQ(granted.body, R"({"ok":true,"result":null})");
  // Index 0 is "wr", the first device written by config().
  EXPECT_EQ(saved(box)["devices"][0]["allow_control"], true);
  EXPECT_NE(box.wait_for("Fronius Symo GEN24 (127.0.119.21): Steuerung durch die Box freigegeben"), "");
  const auto energy = json::parse(curl(box.port(), {"/api/energy"}).body);
  EXPECT_EQ(energy["inverters"][0]["allow_control"], true);
  // An unknown device id is answered with 400, not 404.
  const auto unknown = post(box, "/api/devices/nix/allow_control", R"({"allow": true})", true);
  EXPECT_EQ(unknown.code, 400);
  EXPECT_EQ(json::parse(unknown.body), json({{"error", "Gerät nicht gefunden"}}));
  EXPECT_EQ(post(box, "/api/devices/wr/allow_control", R"({"allow": false})", true).code, 200);
  EXPECT_EQ(saved(box)["devices"][0]["allow_control"], false);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// A permission whose save failed is not in force: the wallbox of a pymodbus peer, charging in
// fast mode, gets no write in the next two ticks. Granted with a working save, it gets one.
TEST(EnergyApiE2E, AGrantThatWasNotSavedIsNotInForce) {
  // The argument repeats the full name of this test, so renaming the test means changing both. On
  // false the body ends here.
  if (!qlm_box::test::inside_own_netns("EnergyApiE2E.AGrantThatWasNotSavedIsNotInForce")) return;
  const std::string host = "127.0.119.23";
  // The peer has to exist before the configuration is written, because its port goes into it.
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), host);
  Box box;
  qlm_box::test::write_login_file(box.data());
  box.set_env("QLM_APP_TOKEN=" + kToken);
  const json cfg = {
      {"devices",
       {{{"id", "wb"}, {"template", "mennekes-amtron-4you"}, {"host", host}, {"port", peer.port()}, {"allow_control", false}}}},
      {"energy", {{"wallbox", "wb"}, {"params", {{"mode", "fast"}}}}}};
  qlm_test::write_text(box.data() / "config.json", cfg.dump());
  ASSERT_NE(box.serve(), "");
  // Each tick reads the same registers once; a tick's energy step has run once the next tick's
  // reads have begun, so a read seen three times spans two whole ticks.
  std::vector<std::string> seen;
  // Gathers the peer's requests in seen and takes the first read found there as the marker, then
  // waits until that same request has occurred often enough. Gives up after 600 rounds with 50 ms
  // pauses, at least 30 s.
  const auto ticks_seen = [&](int ticks) {
    for (int i = 0; i < 600; ++i) {
      for (auto& r : peer.requests()) seen.push_back(std::move(r));
      const auto read = std::ranges::find_if(seen, [](const auto& r) { return r.starts_with("read "); });
      if (read != seen.end() && std::count(seen.begin(), seen.end(), *read) >= ticks) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Makes sure the box is already polling the wallbox before the permission is touched.
  ASSERT_TRUE(ticks_seen(1));
  // Counts only what seen holds, so clearing seen starts a new count.
  const auto writes = [&] { return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.starts_with("write "); }); };

  // A directory cannot be opened as a file for writing, so occupying this name makes the save
  // fail.
  std::filesystem::create_directory(box.data() / "config.json.tmp");
  const auto refused = post(box, "/api/devices/wb/allow_control", R"({"allow": true})", true);
  EXPECT_EQ(refused.code, 400);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"Konfiguration nicht gespeichert: )")) << refused.body;
  // The running box must still report the old value, not just the file.
  EXPECT_EQ(json::parse(curl(box.port(), {"/api/energy"}).body)["wallboxes"][0]["allow_control"], false);
  // Drops the requests gathered so far, so that the three sightings are counted from after the
  // refusal.
  seen.clear();
  ASSERT_TRUE(ticks_seen(3));
  // seen.back() is valid here: ticks_seen() returned true, so at least three entries exist.
  EXPECT_EQ(writes(), 0) << seen.back();
  EXPECT_EQ(box.output().find("Steuerung durch die Box freigegeben"), std::string::npos);

  // The same request now succeeds. The writes that follow show that the missing permission held
  // them back before, not the peer or the mode.
  std::filesystem::remove(box.data() / "config.json.tmp");
  ASSERT_EQ(post(box, "/api/devices/wb/allow_control", R"({"allow": true})", true).code, 200);
  EXPECT_EQ(json::parse(curl(box.port(), {"/api/energy"}).body)["wallboxes"][0]["allow_control"], true);
  seen.clear();
  ASSERT_TRUE(ticks_seen(3));
  EXPECT_GT(writes(), 0);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

}  // namespace
