/*
 * Asks the box for its state, health, template list and scan ranges, mostly by curl over a
 * loopback port with the access guard in front, and compares the replies down to the byte. The
 * fixture holds one app that the routes and the test share, so a test changes values, checks or
 * configuration directly and the next reply has to show it. serve() comes before anything that
 * uses the app, and TearDown stops the server before the app goes. Pending changes, the service
 * request and the environment flags live outside the app, in process-wide state. The LAN address
 * test needs no app and works on routes in its own network namespace.
 */
#include "main/routes_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>

#include "auth/auth_fixture.hpp"
#include "auth/crypto.hpp"
#include "auth/guard.hpp"
#include "auth/login_file.hpp"
#include "core/app_fixture.hpp"
#include "core/config_watch.hpp"
#include "core/environment.hpp"
#include "core/loop_clock.hpp"
#include "http/server.hpp"
#include "main/poll_loop.hpp"
#include "main/routes_devices.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"

namespace {

using nlohmann::json;
using qlm_test::curl;
using qlm_devices::CheckResult;
using qlm_devices::CheckState;

// Compact, and keys in byte order at every depth: exactly what a parse and compact dump gives.
void expect_canonical(const std::string& body) {
  // A parse error throws and fails the test, so broken JSON and bytes that are not UTF-8 are
  // caught here too. A key written twice is caught as well: the parse keeps one of them and the
  // dump comes out shorter than the body.
  const auto j = json::parse(body);
  EXPECT_EQ(j.dump(), body);
}

// json objects iterate in byte order, so expected lists are written sorted, whatever order the
// text had. The order in the text itself is the business of expect_canonical.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Fixture with one app and one server per test. Tests that call state_text or set_scan_ranges
// directly still call serve() first, because that is where app is made.
class StateRoutes : public AppTest {
 protected:
  void TearDown() override {
    // Null when a test never called serve(). Otherwise stop() only asks run() to end, and the wait
    // makes sure the coroutine has left the server before the members are destroyed. The limit of
    // ten seconds turns a hang into a failed test.
    if (server) {
      server->stop();
      EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // The environment belongs to the whole process, so a flag left set here would show up in the
    // replies of the next test.
    for (const char* v : {"QLM_PLATFORM", "QLM_SERVICE", "QLM_KNX_NAT", "QLM_PORT", "QLM_APP_TOKEN"}) ::unsetenv(v);
    AppTest::TearDown();
  }

  // The box's state with its routes behind the real access guard, on a loopback port.
  void serve(qlm_box::Config config = {}) {
    app = make_app(std::move(config));
    // All routes go into the router before it is moved into the server; r is empty-handed
    // afterwards.
    qlm_box::http::Router r;
    qlm_box::add_state_routes(r, app);
    qlm_box::add_device_routes(r, app);
    server = std::make_unique<qlm_box::http::Server>(std::move(r), qlm_box::auth::middleware);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
    // number is known only after bind, which is why local_port() is read next.
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    port = server->local_port();
    // The future becomes ready when run() returns or throws. TearDown only waits for it and does
    // not call get(), so an exception from run() would not surface there.
    done = boost::asio::co_spawn(qlm_core::io(), server->run(), boost::asio::use_future);
  }

  // Sends the body byte for byte, also when it is not JSON, and without a cookie. It therefore
  // passes while no login file exists and counts as a guest once there is one.
  qlm_test::Reply post_ranges(const std::string& body) {
    return curl(port, {"-X", "POST", "-H", "content-type: application/json", "--data-binary", body, "/api/scan_ranges"});
  }

  // Shared with the routes. It is declared before server, so the server is destroyed first.
  std::shared_ptr<qlm_box::App> app;
  std::unique_ptr<qlm_box::http::Server> server;
  std::uint16_t port = 0;
  std::future<void> done;
};

TEST_F(StateRoutes, EmptyBoxStateAndHealth) {
  serve();
  // The query is there to show that the route is found and answers the same with parameters it
  // does not know.
  const auto r = curl(port, {"/api/state?egal=1"});
  ASSERT_EQ(r.code, 200);
  // The carriage return ends the header right after the type, so an added charset would fail here.
  EXPECT_NE(r.headers.find("Content-Type: application/json\r"), std::string::npos) << r.headers;
  expect_canonical(r.body);
  const auto s = json::parse(r.body);
  // The complete list of top-level keys: a field added to or dropped from the reply has to be
  // entered here as well.
  EXPECT_EQ(keys(s), (std::vector<std::string>{"box_id", "country", "devices", "external_change", "knx_nat", "lan",
                                                "mac", "name", "platform", "version", "virtual"}));
  EXPECT_EQ(s["box_id"], "BOX-0A1B2C3D");
  EXPECT_EQ(s["name"], "BOX-0A1B2C3D");
  EXPECT_EQ(s["country"], qlm_box::default_country());
  EXPECT_EQ(s["devices"], json::array());
  EXPECT_EQ(s["virtual"], json::array());
  EXPECT_TRUE(s["external_change"].is_null());
  EXPECT_EQ(s["mac"], json::parse(R"({"app":false,"service":false,"service_requested":false})"));
  EXPECT_EQ(s["knx_nat"], false);
  EXPECT_EQ(s["version"], QLM_VERSION);

  const auto h = curl(port, {"/api/health"});
  ASSERT_EQ(h.code, 200);
  expect_canonical(h.body);
  // The whole object is compared, so an extra field fails. The pid is the test's own, as the
  // server runs inside the test process.
  EXPECT_EQ(json::parse(h.body),
            json({{"ok", true}, {"pid", ::getpid()}, {"platform", ""}, {"product", "knx-quillmere"}, {"version", QLM_VERSION}}));
}

TEST_F(StateRoutes, DevicesWithTemplatesChecksAndValues) {
  qlm_box::Config cfg;
  // Three situations: a known template with values and checks, a template id that does not exist,
  // and a known template with nothing read yet.
  cfg.devices = {device("wr", "fronius-gen24", "127.0.0.5"), device("alt", "gibt-es-nicht", "127.0.0.6"),
                 device("wb", "mennekes-amtron-4you", "127.0.0.7")};
  // Port and control permission are set so that the key list below can prove that neither appears
  // in the reply.
  cfg.devices[0].port = 1502;
  cfg.devices[0].allow_control = true;
  serve(cfg);
  app->registry.set("wr.power", "Leistung", "W", "modbus", 1234.5);
  app->registry.set_error("wr.energy", "Energie", "Wh", "modbus", "Zeitüberschreitung");
  // Starts with "wr" but belongs to no configured device. It must not be counted among the values
  // of "wr", so the match has to include the dot: "wr." takes wr.power and wr.energy, not
  // wr2.power.
  app->registry.set("wr2.power", "Fremd", "W", "modbus", 1);
  app->registry.set("alt.p", "P", "W", "http", 7);
  app->registry.set("quillmere.soc_usable", "Nutzbarer SoC", "%", "virtual", 42);
  {
    // The block releases the checks before the request goes out; the reply shows them, and its
    // handler would otherwise wait for this lock while the test waits for the reply.
    auto checks = app->checks.lock();
    (*checks)["wr"] = {CheckResult{"reach", "Erreichbar", CheckState::ok, "Antwortet", {}},
                       CheckResult{"sunspec", "SunSpec", CheckState::fail, "Kein SunSpec", {"Modbus einschalten"}}};
    (*checks)["alt"] = {CheckResult{"reach", "Erreichbar", CheckState::pending, "", {}}};
  }

  const auto r = curl(port, {"/api/state"});
  ASSERT_EQ(r.code, 200);
  expect_canonical(r.body);
  const auto s = json::parse(r.body);
  ASSERT_EQ(s["devices"].size(), 3u);
  const auto& wr = s["devices"][0];
  EXPECT_EQ(keys(wr), (std::vector<std::string>{"checks", "datapoints", "host", "id", "name", "template"}));
  EXPECT_EQ(wr["name"], "Fronius Symo GEN24");
  EXPECT_EQ(wr["host"], "127.0.0.5");
  EXPECT_EQ(wr["checks"], json::parse(R"([
      {"guide":[],"id":"reach","label":"Erreichbar","state":"ok","text":"Antwortet"},
      {"guide":["Modbus einschalten"],"id":"sunspec","label":"SunSpec","state":"fail","text":"Kein SunSpec"}])"));
  // Sorted by id, not in the order they were set: wr.energy comes first although wr.power was
  // written before it. A failed read stays in the list with its error text.
  ASSERT_EQ(wr["datapoints"].size(), 2u);
  EXPECT_EQ(wr["datapoints"][0]["id"], "wr.energy");
  EXPECT_EQ(wr["datapoints"][0]["quality"], "error");
  EXPECT_EQ(wr["datapoints"][0]["error"], "Zeitüberschreitung");
  EXPECT_EQ(wr["datapoints"][1]["id"], "wr.power");
  EXPECT_EQ(wr["datapoints"][1]["value"], 1234.5);
  EXPECT_EQ(wr["datapoints"][1]["quality"], "ok");

  const auto& alt = s["devices"][1];
  EXPECT_EQ(alt["id"], "alt");
  // A device whose template is unknown is still listed, with a substitute name, its template id as
  // configured, and its checks and values.
  EXPECT_EQ(alt["name"], "Unbekannte Vorlage");
  EXPECT_EQ(alt["template"], "gibt-es-nicht");
  EXPECT_EQ(alt["checks"].size(), 1u);
  ASSERT_EQ(alt["datapoints"].size(), 1u);
  EXPECT_EQ(alt["datapoints"][0]["value"], 7);

  const auto& wb = s["devices"][2];
  EXPECT_EQ(wb["name"], "MENNEKES AMTRON 4You");
  // With no checks and no values the lists are empty arrays; the keys stay.
  EXPECT_EQ(wb["checks"], json::array());
  EXPECT_EQ(wb["datapoints"], json::array());

  // One entry only: neither the devices' values nor the ownerless wr2.power end up among the
  // virtual ones.
  ASSERT_EQ(s["virtual"].size(), 1u);
  EXPECT_EQ(s["virtual"][0]["id"], "quillmere.soc_usable");
  EXPECT_EQ(s["virtual"][0]["value"], 42);
}

// The reply is written straight as text: each datapoint and check comes out as its own writer
// writes it, also with texts that need escapes or are not UTF-8, and every kind of value.
TEST_F(StateRoutes, DatapointsAndChecksAsTheirOwnWritersWriteThem) {
  qlm_box::Config cfg;
  // Quote and backslash sit in the id and the host too, so the escaping of the device's own fields
  // is tested, and so is the lookup of values by an id that needs escapes.
  cfg.devices = {device("d\"1", "x", "h\\1")};
  serve(cfg);
  // Control characters with a short escape (tab, \b, \f, \r, \n) and without one (0x01, 0x1f),
  // plus 0x7f and the slash, and characters of two, three and four UTF-8 bytes.
  const std::string odd = "Tab\there \"quoted\" back\\slash \x01\x1f\x7f\b\f\r\n /, ümlaut €, 𝄞";
  // 0xff and 0xfe never occur in UTF-8, and 0xe2 0x82 are the first two bytes of a three-byte
  // character cut short.
  const std::string bad = "bad \xff\xfe \xe2\x82 end\x1f";
  app->registry.set("d\"1.a", odd, "W", bad, 1e21);
  app->registry.set("d\"1.b", "B", "", "s", -0.0125);
  app->registry.set("d\"1.c", "C", "", "s", "Text \n mit \xc3 Bruch");
  app->registry.set("d\"1.d", "D", "", "s", nullptr);
  app->registry.set("d\"1.e", "E", "", "s", true);
  app->registry.set("d\"1.f", "F", "", "s", json::parse(R"({"z":1,"a":[1,"x"]})"));
  // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would print
  // ...992 in place of ...993. Likewise 2^64 - 1 below does not fit a signed 64-bit number.
  app->registry.set("d\"1.g", "G", "", "s", std::int64_t{-9007199254740993});
  app->registry.set_states("d\"1.g", "Zwei\x80", {{"2", "Zwei\x80"}, {"10", "Zehn"}, {"1", "Eins"}});
  app->registry.set_error("d\"1.h", "H", "A", "s", bad);
  app->registry.set("d\"1.i", "I", "", "s", std::uint64_t{18446744073709551615u});
  app->registry.set("d\"1.j", "J", "", "s", odd);
  app->checks.lock()->emplace("d\"1", std::vector<CheckResult>{
                                          CheckResult{"i", odd, CheckState::warn, bad, {odd, ""}},
                                          CheckResult{"j", "", CheckState::pending, "", {}}});

  const auto text = qlm_box::state_text(*app);
  expect_canonical(text);
  const auto s = json::parse(text);
  const auto& d = s["devices"][0];
  EXPECT_EQ(d["id"], "d\"1");
  EXPECT_EQ(d["host"], "h\\1");
  const auto points = app->registry.with_prefix("d\"1.");
  ASSERT_EQ(d["datapoints"].size(), points.size());
  // Bytes that are not UTF-8 become the replacement character; the default handler would throw on
  // them. The left side needs no handler, since its text has already been through a parse. The
  // index pairs both lists, so their order is tested along with the contents.
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(d["datapoints"][i].dump(), points[i].to_json().dump(-1, ' ', false, json::error_handler_t::replace));
  // Copies the list; the lock lasts for this statement only.
  const auto checks = app->checks.lock()->at("d\"1");
  ASSERT_EQ(d["checks"].size(), checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i)
    EXPECT_EQ(d["checks"][i].dump(), json(checks[i].to_json()).dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST_F(StateRoutes, PendingChangeServiceRequestAndSiteName) {
  qlm_box::Config cfg;
  cfg.name = "  Haus am See ";
  cfg.country = "DE";
  serve(cfg);
  qlm_box::EXTERNAL.set({1700000000123, {"Gerät wr entfernt", "Wallbox geändert"}, "config.json.eigene-1700000000123"});
  qlm_box::SERVICE_REQUEST = true;
  auto s = json::parse(qlm_box::state_text(*app));
  // Compared as text, so the number format of ts and the absence of further fields are fixed too.
  EXPECT_EQ(s["external_change"].dump(),
            R"({"saved_as":"config.json.eigene-1700000000123","summary":["Gerät wr entfernt","Wallbox geändert"],"ts":1700000000123})");
  EXPECT_EQ(s["mac"]["service_requested"], true);
  EXPECT_EQ(s["name"], "  Haus am See ");
  EXPECT_EQ(s["country"], "DE");

  // A name of nothing but blanks counts as no name and gives the box id, while blanks around a
  // real name are kept, as above.
  app->config.lock()->name = " \t ";
  EXPECT_EQ(json::parse(qlm_box::state_text(*app))["name"], "BOX-0A1B2C3D");
}

TEST_F(StateRoutes, DesktopAppFlagsPlatformAndNat) {
  serve();
  struct Case {
    const char* platform;  // nullptr: unset
    const char* service;
    const char* nat;
    bool app, service_flag;
    std::string state_platform;  // "": the fallback label
    std::string health_platform;
    bool knx_nat;
  };
  // Only the exact text "Mac-App" counts as the app, and the service flag needs both the app and
  // exactly "1": row four has "1" without a platform and stays false. For NAT "1", "true" and "ja"
  // count, but not "JA", "yes" or " 1". A platform that is not UTF-8 is treated like an unset one.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, false, "", "", false},
      {"Mac-App", "1", "ja", true, true, "Mac-App · Dienst", "Mac-App", true},
      {"Mac-App", nullptr, "true", true, false, "Mac-App", "Mac-App", true},
      {nullptr, "1", "1", false, false, "", "", true},
      {"mac-app", "1", "JA", false, false, "mac-app", "mac-app", false},
      {"Mac-App ", "1", " 1", false, false, "Mac-App ", "Mac-App ", false},
      {"Mac-App", "1 ", "yes", true, false, "Mac-App", "Mac-App", false},
      {"Mac\xff", nullptr, nullptr, false, false, "", "", false},
  };
  // A null value has to remove the variable, both because setenv takes no null and because the row
  // before may have set it.
  const auto put = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform ? c.platform : "(unset)") + " / " + (c.service ? c.service : "(unset)"));
    put("QLM_PLATFORM", c.platform);
    put("QLM_SERVICE", c.service);
    put("QLM_KNX_NAT", c.nat);
    const auto s = json::parse(qlm_box::state_text(*app));
    EXPECT_EQ(s["mac"]["app"], c.app);
    EXPECT_EQ(s["mac"]["service"], c.service_flag);
    EXPECT_EQ(s["knx_nat"], c.knx_nat);
    // The fallback label depends on the machine the test runs on, so it is compared with
    // platform() and only required not to be empty.
    if (c.state_platform.empty()) {
      EXPECT_NE(s["platform"], "");
      EXPECT_EQ(s["platform"], qlm_box::platform());
    } else {
      EXPECT_EQ(s["platform"], c.state_platform);
    }
    // Read per request: the route follows the environment as it is now.
    const auto h = json::parse(curl(port, {"/api/health"}).body);
    EXPECT_EQ(h["platform"], c.health_platform);
  }
}

// Every poll shares one reply until something it shows has changed: after a tick, a device
// added or removed, an outside change and its settling, and a change of the environment's flags
// it is again exactly the reply built afresh, for every role that asks.
TEST_F(StateRoutes, SharedReplyIsTheFreshOneAfterEveryChange) {
  qlm_test::ModbusPeer peer(qlm_test::wallbox_image());
  // With a login file in place the guard tells roles apart, which the comparison across roles
  // below relies on.
  const auto login = qlm_box::auth::test::cheap_file("kennwort-1", true, false, "kunde-123");
  ASSERT_TRUE(qlm_box::auth::write_file(login));
  const std::string app_token(40, 'a');
  ::setenv("QLM_APP_TOKEN", app_token.c_str(), 1);
  qlm_box::Config cfg;
  cfg.devices = {device("wb", "mennekes-amtron-4you", peer.host())};
  cfg.devices[0].port = peer.port();
  serve(cfg);
  ASSERT_TRUE(qlm_box::save_config(*app->config.lock()));  // the box's own text, for the watcher

  // One hour ahead in milliseconds, far longer than the test takes. The integrator's cookie is the
  // expiry and a signature over it; the customer's carries a ".k." between them and signs a
  // different message.
  const std::string expiry = std::to_string(qlm_core::now_ms() + 3'600'000);
  const std::string integrator = expiry + "." + qlm_box::auth::sign(login.secret, expiry);
  const std::string customer =
      expiry + ".k." + qlm_box::auth::sign(login.secret, qlm_box::auth::customer_msg(login, std::stoll(expiry)));
  const std::vector<std::pair<std::string, std::vector<std::string>>> roles = {
      {"guest", {}},
      {"integrator", {"-H", "cookie: qlm_session=" + integrator}},
      {"customer", {"-H", "cookie: qlm_session=" + customer}},
      {"desktop app", {"-H", "x-qlm-app: " + app_token}},
  };
  // Builds the reply anew without the shared copy, then fetches it as each role. Nothing may
  // change the state between the two, so the steps run one after the other and ticks are called by
  // hand.
  const auto fresh_for_all = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const auto fresh = qlm_box::state_text(*app);
    for (const auto& [role, args] : roles) {
      auto with_path = args;
      with_path.push_back("/api/state");
      const auto r = curl(port, with_path);
      EXPECT_EQ(r.code, 200) << role;
      EXPECT_EQ(r.body, fresh) << role;
    }
  };
  fresh_for_all("at start");
  qlm_box::StateReplies replies(app);
  // Compares the handles, not the contents: two calls with no change between them must hand out
  // the very same text.
  EXPECT_EQ(replies.text(), replies.text()) << "unchanged: one shared text";

  qlm_box::LoopState loop(qlm_box::steady_loop_clock().mono_ms());
  qlm_core::block_on(qlm_box::tick(*app, loop, qlm_box::steady_loop_clock()));
  // Without values from the wallbox the comparison after the tick would prove little.
  ASSERT_FALSE(app->registry.with_prefix("wb.").empty());
  fresh_for_all("after a tick");
  // The second tick may read the same numbers as the first, so what counts is that a new text was
  // handed out, not that its contents differ.
  const auto before = replies.text();
  qlm_core::block_on(qlm_box::tick(*app, loop, qlm_box::steady_loop_clock()));
  EXPECT_NE(replies.text(), before) << "a tick wrote new values";

  const auto added = curl(port, {"-X", "POST", "-H", "cookie: qlm_session=" + integrator, "-H",
                                 "content-type: application/json", "--data-binary",
                                 R"({"template":"fronius-gen24","host":"127.0.0.9","id":"wr"})", "/api/devices"});
  ASSERT_EQ(added.code, 200) << added.body;
  fresh_for_all("after a device was added");
  // Leaves "wr" as the only device, which is why the later steps take the device at index 0.
  ASSERT_EQ(curl(port, {"-X", "DELETE", "-H", "cookie: qlm_session=" + integrator, "/api/devices/wb"}).code, 200);
  fresh_for_all("after a device was removed");

  auto edited = qlm_test::read_text(dir / "config.json");
  const auto at = edited.find("127.0.0.9");
  ASSERT_NE(at, std::string::npos);
  qlm_test::write_text(dir / "config.json", edited.replace(at, 9, "127.0.0.8"));
  qlm_box::watch_config(*app);
  // The edit is only pending at this point; the new host is in force after the accept below.
  ASSERT_TRUE(qlm_box::EXTERNAL.get());
  fresh_for_all("after an outside change");
  ASSERT_EQ(curl(port, {"-X", "POST", "-H", "cookie: qlm_session=" + integrator, "-H",
                        "content-type: application/json", "--data-binary", R"({"accept":true})",
                        "/api/config/external"})
                .code,
            200);
  ASSERT_EQ(app->config.read()->devices.at(0).host, "127.0.0.8");
  fresh_for_all("after the outside change was accepted");

  ::setenv("QLM_PLATFORM", "Mac-App", 1);
  fresh_for_all("started by the desktop app");
  ASSERT_EQ(curl(port, {"-X", "POST", "-H", "cookie: qlm_session=" + integrator, "/api/mac/service"}).code, 200);
  fresh_for_all("after the service request");

  // Each thing the reply shows, changed alone.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a value", [&] { app->registry.set("quillmere.house_power", "Hausverbrauch", "W", "test", 812); }},
      {"a value gone stale", [&] { app->registry.mark_stale(-1); }},
      {"a label", [&] { app->registry.set_label("quillmere.house_power", "hoch"); }},
      {"a value removed", [&] { app->registry.remove("quillmere.house_power"); }},
      {"a check", [&] { (*app->checks.lock())["wr"] = {CheckResult{"reach", "Erreichbar", CheckState::ok, "", {}}}; }},
      {"the site name", [&] { app->config.lock()->name = "Haus am See"; }},
      {"the country", [&] { app->config.lock()->country = "DE"; }},
      {"a device's host", [&] { app->config.lock()->devices.at(0).host = "127.0.0.7"; }},
      {"a pending change", [&] { qlm_box::EXTERNAL.set({1700000000123, {"Wallbox geändert"}, "config.json.eigene-1"}); }},
      {"no pending change", [&] { qlm_box::EXTERNAL.clear(); }},
      {"the service flag", [&] { ::setenv("QLM_SERVICE", "1", 1); }},
      {"NAT", [&] { ::setenv("QLM_KNX_NAT", "ja", 1); }},
      {"another platform", [&] { ::setenv("QLM_PLATFORM", "Heimserver", 1); }},
  };
  // The steps build on each other: the value has to exist before it can go stale, be relabelled or
  // be removed, and a pending change has to be set before it can be cleared. Keep the order when
  // adding one.
  for (const auto& [what, change] : changes) {
    const auto before = replies.text();
    change();
    // Here the contents are compared, since each step changes something visible. A step that left
    // the text as it was would fail, even if the text had been built again.
    EXPECT_NE(*replies.text(), *before) << what;
    fresh_for_all(what);
  }
}

// Routes are set up inside a network namespace of the test's own.
TEST(LanAddress, FollowsTheRoutes) {
  // The first pass starts this same test again inside a new namespace and takes over its exit
  // code; the steps below run in that second pass only. The child's output goes into the failure
  // message.
  if (!qlm_test::in_own_netns()) {
    std::string out;
    EXPECT_EQ(qlm_test::rerun_in_own_netns({"--gtest_filter=LanAddress.FollowsTheRoutes"}, out), 0) << out;
    return;
  }
  // No route at all.
  EXPECT_EQ(qlm_box::lan_address(8790), "");
  // Only the KNX multicast group has a route.
  ASSERT_TRUE(qlm_test::sh("set -e; ip link set lo up; ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
  // The source address of the multicast route serves as fallback, with the port appended. Without
  // a usable route the result is empty, with no port either.
  EXPECT_EQ(qlm_box::lan_address(8790), "127.0.0.1:8790");
  // A default route: the address towards the outside wins.
  ASSERT_TRUE(qlm_test::sh("set -e; ip link add qlm0 type bridge; ip addr add 192.168.178.10/24 dev qlm0; "
                           "ip link set qlm0 up; ip route add default dev qlm0"));
  // The multicast route is still there, so this shows the precedence and not just a lone default
  // route. The other port shows that the number comes from the argument.
  EXPECT_EQ(qlm_box::lan_address(8797), "192.168.178.10:8797");
}

TEST_F(StateRoutes, TemplatesList) {
  serve();
  const auto r = curl(port, {"/api/templates"});
  ASSERT_EQ(r.code, 200);
  expect_canonical(r.body);
  const auto t = json::parse(r.body);
  ASSERT_EQ(t.size(), 3u);
  // Compared as a whole object: a template entry has these four fields and no others.
  EXPECT_EQ(t[0], json({{"category", "inverter"}, {"id", "fronius-gen24"}, {"manufacturer", "Fronius"},
                        {"name", "Fronius Symo GEN24"}}));
  EXPECT_EQ(t[1]["category"], "wallbox");
  EXPECT_EQ(t[2]["category"], "wallbox");
}

TEST_F(StateRoutes, ScanRanges) {
  serve();
  // A /21 holds 2048 addresses, twice the limit; the /22 in the lists below holds 1024 and is just
  // accepted.
  const std::string too_big = "„10.0.16.0/21“ ist zu groß. Höchstens /22 (1024 Adressen) auf einmal.";
  const std::string not_range =
      "„nix“ ist keine Adresse und kein Bereich (Beispiele: 10.0.20.15, 10.0.20.0/24, 10.0.20.*, 10.0.20.1-254).";
  const std::string eight = R"(["10.0.1.1","10.0.2.*","10.0.3.x","10.0.4.1-20","10.0.5.0/24","10.0.6.7","10.0.6.7","10.0.8.0/22"])";
  const std::string nine = R"(["10.0.1.1","10.0.2.*","10.0.3.x","10.0.4.1-20","10.0.5.0/24","10.0.6.7","10.0.6.7","10.0.8.0/22","10.0.9.9"])";
  // Each row starts from what the rows before it saved, so saved repeats the earlier list wherever
  // a request is refused.
  struct Case {
    std::string body;
    int code;
    std::string reply;  // "" for the reader's plain-text refusals
    std::string saved;  // GET /api/scan_ranges afterwards
    std::string decision;  // the reason recorded, "" for none
  };
  // Blanks are trimmed and blank entries dropped before counting. One bad entry refuses the whole
  // list. The row with nine entries ending in "nix" gets the message about "nix", not the one
  // about the number, so entries are checked before they are counted. A wrong type or a missing
  // key gives 422, text that is not JSON gives 400.
  const Case cases[] = {
      {R"({"ranges":[" 10.0.20.0/24 ",""," \t "],"egal":1})", 200, R"({"ok":true,"result":["10.0.20.0/24"]})",
       R"(["10.0.20.0/24"])", "10.0.20.0/24"},
      {R"({"ranges":["10.0.16.0/21"]})", 400, json({{"error", too_big}}).dump(), R"(["10.0.20.0/24"])", ""},
      {R"({"ranges":)" + nine + "}", 400, R"({"error":"Höchstens 8 Bereiche."})", R"(["10.0.20.0/24"])", ""},
      {R"({"ranges":["10.0.1.1","10.0.2.*","10.0.3.x","10.0.4.1-20","10.0.5.0/24","10.0.6.7","10.0.6.7","10.0.8.0/22","nix"]})",
       400, json({{"error", not_range}}).dump(), R"(["10.0.20.0/24"])", ""},
      {R"({"ranges":)" + eight + "}", 200, R"({"ok":true,"result":)" + eight + "}", eight,
       "10.0.1.1, 10.0.2.*, 10.0.3.x, 10.0.4.1-20, 10.0.5.0/24, 10.0.6.7, 10.0.6.7, 10.0.8.0/22"},
      {R"({"ranges":"10.0.0.1"})", 422, "", eight, ""},
      {R"({"bereiche":[]})", 422, "", eight, ""},
      {"ranges", 400, "", eight, ""},
      {R"({"ranges":[]})", 200, R"({"ok":true,"result":[]})", "[]", "Keine zusätzlichen Bereiche."},
  };
  EXPECT_EQ(curl(port, {"/api/scan_ranges"}).body, "[]");
  std::string rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = post_ranges(c.body);
    EXPECT_EQ(r.code, c.code);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(curl(port, {"/api/scan_ranges"}).body, c.saved);
    // Collects the expected log across all rows. A refused request adds nothing, so the comparison
    // below also proves that no decision was recorded for it.
    if (!c.decision.empty()) rows += (rows.empty() ? "" : "\n") + std::string("system|Suchbereiche geändert|") + c.decision;
    EXPECT_EQ(stored_rows(), rows);
  }
  // What was saved last is in the file.
  const auto file = qlm_box::read_config(qlm_test::read_text(dir / "config.json"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->scan_ranges.empty());
}

TEST_F(StateRoutes, ScanRangesNotSaved) {
  serve();
  // The data folder cannot be created: a file stands where a folder would be.
  qlm_test::write_text(dir / "datei", "x");
  ::setenv("QLM_DATA", (dir / "datei" / "daten").c_str(), 1);
  const auto out = qlm_box::set_scan_ranges(*app, {"10.0.20.7"});
  ASSERT_FALSE(out);
  // Only the start of the message is fixed; the reason that follows is left open.
  EXPECT_TRUE(out.error().starts_with("Konfiguration nicht gespeichert: ")) << out.error();
  // Kept in memory for the next save; nothing recorded.
  EXPECT_EQ(app->config.lock()->scan_ranges, std::vector<std::string>{"10.0.20.7"});
  EXPECT_EQ(stored_rows(), "");
}

TEST_F(StateRoutes, GuestSeesStateButNoCommissioning) {
  // This file is what turns callers without a cookie into guests: the tests above reach the same
  // routes without it and are let through.
  ASSERT_TRUE(qlm_box::auth::write_file(qlm_box::auth::test::cheap_file("kennwort-1")));
  serve();
  EXPECT_EQ(curl(port, {"/api/state"}).code, 200);
  EXPECT_EQ(curl(port, {"/api/health"}).code, 200);
  const std::string refused = R"({"error":"Bitte anmelden.","login":true})";
  for (const std::string path : {"/api/templates", "/api/scan_ranges"}) {
    const auto r = curl(port, {path});
    EXPECT_EQ(r.code, 401) << path;
    EXPECT_EQ(r.body, refused);
  }
  // The range itself is valid, so the refusal can only come from the missing login, and the list
  // must stay empty.
  const auto r = post_ranges(R"({"ranges":["10.0.20.1"]})");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, refused);
  EXPECT_TRUE(app->config.lock()->scan_ranges.empty());
}

}  // namespace
