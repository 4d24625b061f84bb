// Devices added and removed, outside changes of "config.json" settled, and the service request,
// against the running box: curl, the configuration file read back, the decision log read with
// the sqlite3 program, the live values of devices polled from pymodbus peers.
#include <gtest/gtest.h>
#include <signal.h>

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
using qlm_box::test::kLoginType;
using qlm_test::curl;
using qlm_test::Reply;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The body goes out as given text, so a table row can hold odd spacing or a wrong id. curl sends a
// POST as soon as --data is given, while remove() has to name its method. The reply is returned
// unchecked; callers compare code and body.
Reply add(Box& box, const std::string& body) { return curl(box.port(), {"-H", kLoginType, "--data", body, "/api/devices"}); }
Reply remove(Box& box, const std::string& id) { return curl(box.port(), {"-X", "DELETE", "/api/devices/" + id}); }
// The file on disk, as opposed to state_of(), which asks the running box. FailingSave depends on
// the two differing. Text that is not JSON makes the parse throw and so fails the test.
json config_of(Box& box) { return json::parse(qlm_test::read_text(box.data() / "config.json")); }
json state_of(Box& box) { return json::parse(curl(box.port(), {"/api/state"}).body); }

// An edit by another program: the whole new text put in place at once.
void write_config(Box& box, const std::string& text) {
  // The text is written next to its target because a rename within one file system replaces the
  // file in a single step: the box reads either the old text or the new, not a half-written one.
  qlm_test::write_text(box.data() / "config.json.edit", text);
  fs::rename(box.data() / "config.json.edit", box.data() / "config.json");
}

// Waits up to 20 s for the state to fulfil `ok`; the last state.
template <class F>
json wait_state(Box& box, F ok) {
  // Running out of time is no failure here. The last state comes back either way, so callers test
  // the condition once more on the result, as in ASSERT_TRUE(ok(wait_state(box, ok))).
  json s;
  for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    s = state_of(box);
    if (ok(s)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return s;
}

// The device's entry in the state, or null.
json device_in(const json& state, const std::string& id) {
  for (const auto& d : state["devices"])
    if (d["id"] == id) return d;
  // Becomes a JSON null, so "not there" is asked with is_null() and can't be confused with an
  // entry.
  return nullptr;
}

// The device has at least one value read from its peer.
bool polled(const json& state, const std::string& id) {
  const auto d = device_in(state, id);
  // Must come before the loop: looking up a key in a constant null throws.
  if (d.is_null()) return false;
  // One good value is enough, as some datapoints may stay without one. Quality and value are both
  // checked, so a null marked "ok" does not count.
  for (const auto& p : d["datapoints"])
    if (p["quality"] == "ok" && !p["value"].is_null()) return true;
  return false;
}

std::string decisions(Box& box) {
  // One line per decision, oldest first, such as "energy|Wechselrichter gen24 …", so tests can
  // search for module and text together.
  qlm_test::Process p({"/usr/bin/sqlite3", (box.data() / "verlauf.db").string(),
                       "SELECT module || '|' || action FROM decision ORDER BY rowid"});
  // EXPECT, because the ASSERT macros return without a value and so do not compile in a function
  // that returns a string.
  EXPECT_EQ(p.wait(), 0);
  return p.output();
}

TEST(Devices, AddingTable) {
  Box box;
  ASSERT_NE(box.serve(), "");
  // Exactly the longest id allowed. The row that appends one more "x" makes 41 characters and is
  // refused.
  const std::string forty(40, 'x');
  const std::string bad_id =
      R"({"error":"Die Geräte-ID darf nur Buchstaben, Ziffern, „-“ und „_“ enthalten (1 bis 40 Zeichen)."})";
  const std::string bad_host = R"({"error":"Bitte eine gültige IPv4-Adresse angeben."})";
  struct Case {
    std::string body;
    int code;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"template":"fronius-gen24","host":" 127.0.0.11 "})", 200, R"({"id":"gen24","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.12"})", 200, R"({"id":"gen24-2","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.13"})", 200, R"({"id":"gen24-3","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.256"})", 400, bad_host},
      {R"({"template":"fronius-gen24","host":"127.0.01.10"})", 400, bad_host},
      {R"({"template":"fronius-gen24","host":"localhost"})", 400, bad_host},
      {R"({"template":"gibt-es-nicht","host":"127.0.0.14"})", 400, R"({"error":"Diese Gerätevorlage gibt es nicht."})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.21","id":"wr"})", 200, R"({"id":"wr","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.22","id":"wr"})", 200, R"({"id":"wr-2","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.11"})", 400, R"({"error":"Dieses Gerät ist bereits eingerichtet."})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.11","port":1502})", 200, R"({"id":"gen24-4","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.15","port":0})", 200, R"({"id":"gen24-5","ok":true})"},
      {R"({"template":"mennekes-amtron-4you","host":"127.0.0.11"})", 400,
       R"({"error":"Unter dieser Adresse ist bereits Fronius Symo GEN24 eingerichtet (gen24). Erst dort entfernen, wenn es wirklich ein anderes Gerät ist."})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":"quillmere"})", 400,
       R"({"error":"Die Geräte-ID „quillmere“ ist für die Box selbst reserviert."})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":"QUILLMERE"})", 400,
       R"({"error":"Die Geräte-ID „QUILLMERE“ ist für die Box selbst reserviert."})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":""})", 400, bad_id},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":")" + forty + R"(x"})", 400, bad_id},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":"a.b"})", 400, bad_id},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":"a b"})", 400, bad_id},
      {R"({"template":"fronius-gen24","host":"127.0.0.31","id":"a_b-1"})", 200, R"({"id":"a_b-1","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.32","id":")" + forty + R"("})", 200,
       R"({"id":")" + forty + R"(","ok":true})"},
  };
  for (const auto& c : cases) {
    const auto r = add(box, c.body);
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  const auto cfg = config_of(box);
  // The nine rows answered with 200, in the order they were added; a refused row leaves nothing
  // behind. Index 5 is therefore gen24-4 and index 6 gen24-5.
  ASSERT_EQ(cfg["devices"].size(), 9u);
  // The whole entry is compared, so an extra key would fail. The host is stored without the blanks
  // it was sent with, and no port is written when none was given.
  EXPECT_EQ(cfg["devices"][0],
            json::parse(R"({"id":"gen24","template":"fronius-gen24","host":"127.0.0.11","allow_control":false})"));
  EXPECT_EQ(cfg["devices"][5]["port"], 1502);
  EXPECT_FALSE(cfg["devices"][6].contains("port"));  // port 0
  // The first inverter became the energy management's, with one decision; the others none.
  EXPECT_EQ(cfg["energy"]["inverter"], "gen24");
  const auto d = decisions(box);
  EXPECT_NE(d.find("energy|Wechselrichter gen24 fürs Energiemanagement gewählt\n"), std::string::npos) << d;
  // The search starts one byte into the first "gewählt", past the start of the first decision's
  // phrase, so a hit could come only from a second decision.
  EXPECT_EQ(d.find("fürs Energiemanagement gewählt", d.find("gewählt") + 1), std::string::npos) << d;

  // A removed id is free again.
  EXPECT_EQ(remove(box, "gen24-2").body, R"({"ok":true})");
  EXPECT_EQ(add(box, R"({"template":"fronius-gen24","host":"127.0.0.12"})").body, R"({"id":"gen24-2","ok":true})");
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// Devices and bridge devices keep their values under the same keys: one space of ids. A made id
// stays within the 40 characters of an id.
TEST(Devices, IdsShareOneSpaceWithTheBridgeAndStayWithin40Characters) {
  Box box;
  ASSERT_NE(box.serve(), "");
  // These names become the bridge ids "pumpe" and "4you". The second is also the id the charger
  // template would get by itself.
  for (const std::string name : {"Pumpe", "4you"}) {
    const auto r = curl(box.port(), {"-H", kLoginType, "--data", json({{"name", name}, {"host", "127.0.0.9"}}).dump(),
                                     "/api/bridge/devices"});
    ASSERT_EQ(r.code, 200) << r.body;
  }
  const std::string long_id(40, 'w');
  struct Case {
    std::string body;
    std::string reply;
  };
  // An asked-for id that a bridge device holds is refused, though the addresses differ; a made id
  // moves on, from "4you" to "4you-2". The repeated 40-character id is cut to 38 so that "-2"
  // still fits: 38 + 2 = 40.
  const Case cases[] = {
      {R"({"template":"fronius-gen24","host":"127.0.0.21","id":"pumpe"})",
       R"({"error":"Dieses Gerät ist bereits eingerichtet."})"},
      {R"({"template":"mennekes-amtron-4you","host":"127.0.0.22"})", R"({"id":"4you-2","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.23","id":")" + long_id + R"("})",
       R"({"id":")" + long_id + R"(","ok":true})"},
      {R"({"template":"fronius-gen24","host":"127.0.0.24","id":")" + long_id + R"("})",
       R"({"id":")" + long_id.substr(0, 38) + R"(-2","ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(add(box, c.body).body, c.reply) << c.body;
  const json saved = config_of(box);
  std::vector<std::string> ids;
  for (const auto& d : saved["devices"]) ids.push_back(d["id"]);
  // Bridge devices are not in this list, and the refused "pumpe" has left no entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"4you-2", long_id, long_id.substr(0, 38) + "-2"}));
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(Devices, RemovingAgainstPolledPeers) {
  const std::string host1 = "127.0.119.2", host2 = "127.0.119.3";
  // The first two devices below name no port, so the peers listen on Modbus's standard port 502,
  // with a loopback address each to keep them apart. Declared before the box, they also outlive
  // it.
  qlm_test::ModbusPeer peer1(qlm_test::inverter_image(), host1, 502);
  qlm_test::ModbusPeer peer2(qlm_test::inverter_image(), host2, 502);
  Box box;
  // A hand-written configuration may still hold ids that nest ("a" and "a.b").
  qlm_test::write_text(box.data() / "config.json",
                       R"({"devices": [{"id": "gen24", "template": "fronius-gen24", "host": ")" + host1 +
                           R"("}, {"id": "gen24-2", "template": "fronius-gen24", "host": ")" + host2 +
                           R"("}, {"id": "a", "template": "fronius-gen24", "host": ")" + host1 +
                           R"(", "port": 502}, {"id": "a.b", "template": "fronius-gen24", "host": ")" + host2 +
                           R"(", "port": 502}], "energy": {"inverter": "gen24"}})");
  ASSERT_NE(box.serve(), "");
  const auto all_polled = [](const json& s) {
    return polled(s, "gen24") && polled(s, "gen24-2") && polled(s, "a") && polled(s, "a.b");
  };
  // Values have to be there before anything is removed; otherwise the checks on the surviving
  // devices would prove nothing.
  ASSERT_TRUE(all_polled(wait_state(box, all_polled)));

  const auto file_before = qlm_test::read_text(box.data() / "config.json");
  const auto unknown = remove(box, "nicht-da");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Gerät nicht gefunden"})");
  // Compared as text, so even a rewrite with the same content but another layout would show.
  EXPECT_EQ(qlm_test::read_text(box.data() / "config.json"), file_before);

  // "gen24" and "a" are the beginnings of "gen24-2" and "a.b". A removal that dropped values by a
  // bare key prefix would take the neighbours' values along.
  EXPECT_EQ(remove(box, "gen24").body, R"({"ok":true})");
  EXPECT_EQ(remove(box, "a").body, R"({"ok":true})");
  // Read at once, without wait_state(): the remaining devices must have kept their values.
  const auto s = state_of(box);
  EXPECT_TRUE(device_in(s, "gen24").is_null());
  EXPECT_TRUE(device_in(s, "a").is_null());
  EXPECT_TRUE(polled(s, "gen24-2"));
  EXPECT_TRUE(polled(s, "a.b"));
  // The choice is cleared and does not pass to gen24-2, although that inverter is still set up.
  EXPECT_TRUE(config_of(box)["energy"]["inverter"].is_null());
  // The next inverter added is chosen again.
  EXPECT_EQ(add(box, R"({"template":"fronius-gen24","host":"127.0.119.4"})").body, R"({"id":"gen24","ok":true})");
  EXPECT_EQ(config_of(box)["energy"]["inverter"], "gen24");
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(Devices, FailingSave) {
  Box box;
  ASSERT_NE(box.serve(), "");
  ASSERT_EQ(add(box, R"({"template":"fronius-gen24","host":"127.0.0.41"})").code, 200);
  // A directory where the save wants its temporary file makes the save fail, even for root, whom
  // file permissions would not stop.
  fs::create_directory(box.data() / "config.json.tmp");
  const auto added = add(box, R"({"template":"fronius-gen24","host":"127.0.0.42"})");
  EXPECT_EQ(added.code, 500);
  EXPECT_TRUE(added.body.starts_with(R"({"error":"Konfiguration nicht gespeichert: )")) << added.body;
  EXPECT_FALSE(device_in(state_of(box), "gen24-2").is_null());  // in memory
  // The failed save is not rolled back: the box now knows two devices while the file still lists
  // one.
  EXPECT_EQ(config_of(box)["devices"].size(), 1u);
  const auto removed = remove(box, "gen24");
  EXPECT_EQ(removed.code, 500);
  EXPECT_TRUE(removed.body.starts_with(R"({"error":"Konfiguration nicht gespeichert: )")) << removed.body;
  // Removal behaves the same way: the answer is 500, yet the device is gone from the running box.
  EXPECT_TRUE(device_in(state_of(box), "gen24").is_null());
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(OutsideChange, DiscardThenAcceptAfterARepair) {
  Box box;
  // Written before the start, so the box takes this text as its own configuration and not as a
  // change from outside.
  qlm_test::write_text(box.data() / "config.json",
                       R"({"devices": [{"id": "wr", "template": "fronius-gen24", "host": "127.0.0.51"}]})");
  ASSERT_NE(box.serve(), "");
  const auto settle = [&](const std::string& body) {
    return curl(box.port(), {"-H", kLoginType, "--data", body, "/api/config/external"});
  };
  const auto nothing = settle("{}");
  EXPECT_EQ(nothing.code, 400);
  EXPECT_EQ(nothing.body, R"({"error":"Es gibt keine Änderung von außen."})");

  // Changes the host in the file as it stands now and returns the exact text written, so that the
  // same edit can be put back later.
  const auto edit = [&](const std::string& host) {
    auto cfg = config_of(box);
    cfg["devices"][0]["host"] = host;
    write_config(box, cfg.dump(2));
    return cfg.dump(2);
  };
  const auto pending = [](const json& s) { return !s["external_change"].is_null(); };
  edit("127.0.0.52");
  // The box notices the edit by itself after a while; settling earlier could meet the "no change"
  // refusal above.
  ASSERT_TRUE(pending(wait_state(box, pending)));
  // The string "true" is not the boolean true, so it counts as a refusal: the edit is discarded
  // and the file goes back to 127.0.0.51.
  EXPECT_EQ(settle(R"({"accept":"true"})").body, R"({"ok":true,"result":"verworfen"})");
  EXPECT_EQ(config_of(box)["devices"][0]["host"], "127.0.0.51");
  EXPECT_TRUE(state_of(box)["external_change"].is_null());

  const auto edited = edit("127.0.0.53");
  ASSERT_TRUE(pending(wait_state(box, pending)));
  // Cut-off JSON replaces the edit while it is still pending. Accepting reads the file as it is at
  // that moment, so it fails, and the change stays open for another try.
  write_config(box, "{\"devices\": [");
  const auto broken = settle(R"({"accept":true})");
  EXPECT_EQ(broken.code, 400);
  EXPECT_TRUE(broken.body.starts_with(R"({"error":"Die geänderte Datei ist nicht lesbar: )")) << broken.body;
  EXPECT_FALSE(state_of(box)["external_change"].is_null());
  write_config(box, edited);
  // No wait is needed after the repair, because the change was pending all along. The new host
  // then applies without a restart.
  EXPECT_EQ(settle(R"({"accept":true})").body, R"({"ok":true,"result":"übernommen"})");
  const auto s = state_of(box);
  EXPECT_TRUE(s["external_change"].is_null());
  EXPECT_EQ(s["devices"][0]["host"], "127.0.0.53");
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(OutsideChange, OnlyTheIntegratorSettles) {
  // The desktop app's token on a managed box where the customer may change settings: a customer.
  const std::string token(40, 't');
  Box box;
  box.set_env("QLM_APP_TOKEN=" + token);
  const std::string key(43, 'A');
  // Has to be in place before the start. The test does not log in with a password; the app token
  // in the header is what identifies the caller.
  qlm_test::write_text(box.data() / "auth.json", R"({"salt":")" + std::string(22, 'A') + R"(","hash":")" + key +
                                                     R"(","iterations":1,"secret":")" + key +
                                                     R"(","managed":true,"customer_edit":true})");
  ASSERT_NE(box.serve(), "");
  // Shows that the token is accepted and gives the customer role, so the 401 below comes from the
  // role and not from a missing login.
  EXPECT_NE(curl(box.port(), {"-H", "X-QLM-App: " + token, "/api/auth"}).body.find(R"("role":"customer")"),
            std::string::npos);
  // No change is pending, which would give an integrator a 400. The 401 shows that the role is
  // checked first.
  const auto r = curl(box.port(), {"-H", "X-QLM-App: " + token, "-H", kLoginType, "--data", "{}", "/api/config/external"});
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, R"({"error":"Das darf nur Ihr Integrator ändern.","login":true})");
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(ServiceRequest, ThreeStarts) {
  struct Case {
    std::vector<std::string> env;
    int code;
    std::string reply;
    bool requested;
  };
  // Outside the Mac app the request is refused. Inside it the request is recorded, unless the box
  // already runs as a service: then the answer is still 200, but nothing is requested.
  const Case cases[] = {
      {{}, 400, R"({"error":"Nur bei der Mac-App möglich."})", false},
      {{"QLM_PLATFORM=Mac-App"}, 200, R"({"ok":true,"result":{"ok":true}})", true},
      {{"QLM_PLATFORM=Mac-App", "QLM_SERVICE=1"}, 200, R"({"ok":true,"result":{"already":true}})", false},
  };
  for (const auto& c : cases) {
    // A new box per row: the environment must be set before the start, and a request or decision
    // from an earlier row would spoil the next.
    Box box;
    for (const auto& e : c.env) box.set_env(e);
    ASSERT_NE(box.serve(), "");
    const auto r = curl(box.port(), {"-X", "POST", "/api/mac/service"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(state_of(box)["mac"]["service_requested"], c.requested);
    // The flag in the state and the decision log have to agree, so a row without a request must
    // leave no decision either.
    EXPECT_EQ(decisions(box).find("system|Box als Dienst angefordert") != std::string::npos, c.requested);
    EXPECT_EQ(box.stop(SIGINT), 0);
  }
}

}  // namespace
