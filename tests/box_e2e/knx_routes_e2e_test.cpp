// The KNX routes of the running box, spoken to with curl: the group-address list with its
// files across a restart, the send permission, the interface against knxd and a customer who
// may change settings.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qlm_box::test::Box;
using qlm_box::test::kLoginType;
using qlm_test::curl;
using qlm_test::Reply;

// Two tests drive a running box over HTTP and check each change twice, in the reply and in the
// files or state it leaves behind. The first replaces the group-address list through put_gas,
// reads it back through read_gas and compares "gas.json" and "ets-projekt.json"; its steps build
// on each other, since the blocked write and the restart are judged against the list stored before
// them. The second sets a password, links the box to a knxd peer and polls /api/knx until the link
// or a send shows up. Its app token has to be in the environment before the box starts, because
// knx_state and the customer's requests present it as their session cookie.
Reply put_gas(const Box& box, const std::string& body) {
  return curl(box.port(), {"-X", "PUT", "-H", kLoginType, "--data-binary", body, "/api/knx/gas"});
}

std::string read_gas(const Box& box) { return curl(box.port(), {"/api/knx/gas"}).body; }

TEST(KnxGasE2E, ImportAndRestart) {
  Box box;
  ASSERT_NE(box.serve(), "");
  const std::string two_hundred(400, 'x');
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "ä";
  // Each "ä" takes two bytes in UTF-8, so the 200 sent are 400 bytes and the 120 expected are 240:
  // the project name is cut by characters, not bytes.
  std::string first_120;
  for (int i = 0; i < 120; ++i) first_120 += "ä";

  struct Case {
    std::string body;
    std::string reply;
    std::string list;     // GET /api/knx/gas afterwards
    std::string project;  // its name in "ets-projekt.json"
  };
  // The cases run in order on one box, each replacing the list before it, and the checks after the
  // loop rely on the last one. In the first, "1/2" and "x" are dropped and only "1/2/3" counts,
  // giving result 1 with the absent dpt as null and path as "". The second goes one past each
  // limit, 31/7/255, and still gets 200 with an empty list.
  const Case cases[] = {
      {R"([{"a":"1/2/3","name":"PV"},{"a":"1/2"},{"a":"x"}])", R"({"ok":true,"result":1})",
       R"([{"a":"1/2/3","name":"PV","dpt":null,"path":""}])", ""},
      {R"([{"a":"32/0/0"},{"a":"1/8/0"},{"a":"1/2/256"}])", R"({"ok":true,"result":0})", "[]", ""},
      // Stored in the box's form.
      {R"({"gas":[{"a":" 01/2/3 ","name":"Licht","dpt":"1.001","path":"EG › Licht"}],"project":null})",
       R"({"ok":true,"result":1})", R"([{"a":"1/2/3","name":"Licht","dpt":"1.001","path":"EG › Licht"}])", ""},
      {R"({"gas":[{"a":"1/2/3"},{"a":"1.2.3"}],"project":")" + umlauts + R"("})", R"({"ok":true,"result":1})",
       R"([{"a":"1/2/3","name":"","dpt":null,"path":""}])", first_120},
      {R"([{"a":"4/5/6","dpt":"DPST-9-24"}])", R"({"ok":true,"result":1})",
       R"([{"a":"4/5/6","name":"","dpt":"DPST-9-24","path":""}])", ""},
  };
  for (const auto& c : cases) {
    const auto r = put_gas(box, c.body);
    EXPECT_EQ(r.code, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(read_gas(box), c.list) << c.body;
    const auto summary = json::parse(qlm_test::read_text(box.data() / "ets-projekt.json"));
    EXPECT_EQ(summary["name"], c.project) << c.body;
    EXPECT_EQ(summary["count"], json::parse(c.list).size());
    // The stamp is in milliseconds since 1970; one in seconds would be about a thousand times
    // smaller and fail here.
    EXPECT_GT(summary["imported"].get<std::int64_t>(), 1'700'000'000'000);
  }
  // Compared as text, not as parsed JSON, so key order and the absence of spaces count too.
  EXPECT_EQ(qlm_test::read_text(box.data() / "gas.json"), R"([{"a":"4/5/6","name":"","dpt":"DPST-9-24","path":""}])");
  EXPECT_EQ(qlm_test::read_text(box.data() / "ets-projekt.json").substr(0, 10), R"({"count":1)");

  // Neither form: the server's 422; nothing changes.
  const auto neither = put_gas(box, R"({"project":"Haus"})");
  EXPECT_EQ(neither.code, 422);
  EXPECT_NE(neither.body.find("data did not match any variant of untagged enum GasIn"), std::string::npos)
      << neither.body;

  // "gas.json" cannot be written: the error, the list in use and the summary stay.
  const std::string before = read_gas(box);
  const std::string summary_before = qlm_test::read_text(box.data() / "ets-projekt.json");
  // A directory at this name cannot be opened as a file for writing, even by root, whom permission
  // bits would not stop. It has to be gone again before the large imports, which need the save to
  // work.
  std::filesystem::create_directory(box.data() / "gas.json.tmp");
  const auto blocked = put_gas(box, R"([{"a":"7/7/7"}])");
  EXPECT_EQ(blocked.code, 400);
  EXPECT_TRUE(blocked.body.starts_with(R"({"error":"Gruppenadressen nicht gespeichert: )")) << blocked.body;
  EXPECT_EQ(read_gas(box), before);
  EXPECT_EQ(qlm_test::read_text(box.data() / "ets-projekt.json"), summary_before);
  std::filesystem::remove(box.data() / "gas.json.tmp");

  // Two large imports at once: "gas.json" ends as one of them, whole.
  std::vector<std::string> files;
  // Both words have four letters, which the check of the stored names relies on when it cuts the
  // prefix off.
  for (const std::string name : {"eins", "zwei"}) {
    json list = json::array();
    // The addresses repeat every 256 entries: 44 and 300 both give "12/4/44". A result of 20000
    // therefore also shows that duplicate addresses are kept.
    for (int i = 0; i < 20000; ++i)
      list.push_back({{"a", std::to_string(i % 32) + "/" + std::to_string(i % 8) + "/" + std::to_string(i % 256)},
                      {"name", name + std::to_string(i)}});
    files.push_back((box.data().parent_path() / (name + ".json")).string());
    qlm_test::write_text(files.back(), list.dump());
  }
  std::vector<std::unique_ptr<qlm_test::Process>> uploads;
  // Both uploads are started before either is waited for, so that they can overlap. The bodies
  // come from files because a list of this size is too long for one command-line argument.
  for (const auto& f : files)
    uploads.push_back(std::make_unique<qlm_test::Process>(std::vector<std::string>{
        "/usr/bin/curl", "-s", "-X", "PUT", "-H", kLoginType, "--data-binary", "@" + f,
        "http://127.0.0.1:" + std::to_string(box.port()) + "/api/knx/gas"}));
  for (auto& u : uploads) {
    EXPECT_EQ(u->wait(30000), 0);
    // Without its fail option curl exits 0 on an HTTP error too, so it is this body that proves
    // the import was accepted.
    EXPECT_EQ(u->output(), R"({"ok":true,"result":20000})");
  }
  const auto stored = json::parse(qlm_test::read_text(box.data() / "gas.json"));
  ASSERT_EQ(stored.size(), 20000u);
  // The first entry decides which upload won; every later one must carry the same word and its own
  // index, so a mix of the two or a shifted entry fails.
  const std::string winner = stored[0]["name"].get<std::string>().substr(0, 4);
  for (std::size_t i = 0; i < stored.size(); ++i)
    ASSERT_EQ(stored[i]["name"], winner + std::to_string(i));
  for (const auto& f : files) std::filesystem::remove(f);

  // After a restart the list is back.
  const std::string last = read_gas(box);
  ASSERT_EQ(box.stop(SIGINT), 0);
  ASSERT_NE(box.serve(), "");
  // This would also fail if the list served before the stop came from one upload and the stored
  // file from the other.
  EXPECT_EQ(read_gas(box), last);
}

const std::string kKnxAppToken(40, 'k');

// Gives a null json for any status but 200, which knx_state_until takes as "not yet" and tries
// again.
json knx_state(const Box& box) {
  const auto r = curl(box.port(), {"-H", "Cookie: qlm_session=" + kKnxAppToken, "/api/knx"});
  return r.code == 200 ? json::parse(r.body) : json();
}

// Polls up to 100 times, 100 ms apart, so for 10 s plus the requests' own time. It returns the
// last state even when `ok` never held, so the caller has to check the condition again. `ok` is
// not called with a null state.
template <class F>
json knx_state_until(const Box& box, F ok) {
  json s;
  for (int i = 0; i < 100; ++i) {
    s = knx_state(box);
    if (!s.is_null() && ok(s)) break;
    std::this_thread::sleep_for(100ms);
  }
  return s;
}

// The search goes on one character after each match, so overlapping matches count: "aa" is in
// "aaa" twice.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(KnxSettingsE2E, InterfacePermissionAndCustomer) {
  qlm_test::KnxdPeer knxd(4);
  Box box;
  box.set_env("QLM_APP_TOKEN=" + kKnxAppToken);
  ASSERT_NE(box.serve(), "");
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(box.port());
  const auto first = curl(box.port(), {"-H", kLoginType, "-H", origin, "--data", R"({"new":"kennwort-1"})",
                                       "/api/password"});
  ASSERT_EQ(first.code, 200);
  const std::string integrator = "Cookie: " + qlm_test::session_of(first);
  // With a body and no -X, curl sends a POST; the cookie alone decides who is asking.
  const auto as = [&](const std::string& cookie, const std::string& path, const std::string& body) {
    return curl(box.port(), {"-H", kLoginType, "-H", cookie, "--data-binary", body, path});
  };

  // The interface: trimmed, checked, and the link comes up.
  for (const std::string bad : {"knx.local", "192.168.1.256", "192.168.01.5", "1.2.3", ""}) {
    const auto r = as(integrator, "/api/knx/interface", R"({"host":")" + bad + R"("})");
    EXPECT_EQ(r.code, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"Bitte eine gültige IPv4-Adresse angeben."})") << bad;
  }
  const auto set = as(integrator, "/api/knx/interface",
                      R"({"host":" 127.0.0.1 ","port":)" + std::to_string(knxd.port()) + "}");
  EXPECT_EQ(set.body, R"({"ok":true,"result":null})");
  EXPECT_EQ(json::parse(qlm_test::read_text(box.data() / "config.json"))["knx"],
            json({{"host", "127.0.0.1"}, {"port", knxd.port()}}));
  // The reply to the setting does not wait for the link, so the state is polled.
  auto s = knx_state_until(box, [](const json& s) { return s["status"]["state"] == "connected"; });
  EXPECT_EQ(s["status"]["state"], "connected") << s.dump();

  // Sending: the box's own value goes out and is recorded; allowed again, the record stays.
  ASSERT_EQ(as(integrator, "/api/knx/mappings", R"({"datapoint":"quillmere.wallbox_mode","ga":"1/2/5","dpt":"5.010"})")
                .body,
            R"({"ok":true,"result":"m1"})");
  ASSERT_EQ(as(integrator, "/api/knx/allow_send", R"({"allow":true})").body, R"({"ok":true,"result":null})");
  s = knx_state_until(box, [](const json& s) { return !s["mappings"][0]["last"].is_null(); });
  ASSERT_FALSE(s["mappings"][0]["last"].is_null()) << s.dump();
  ASSERT_EQ(as(integrator, "/api/knx/allow_send", R"({"allow":true})").code, 200);
  EXPECT_FALSE(knx_state(box)["mappings"][0]["last"].is_null());
  box.wait_for("Senden auf den KNX-Bus freigegeben");
  box.wait_for("Senden auf den KNX-Bus freigegeben");
  // Granting a permission that is already on is logged again, hence two lines for two requests.
  EXPECT_EQ(count_of(box.output(), "Senden auf den KNX-Bus freigegeben – Einstellung in der Oberfläche geändert"), 2u);
  // Taking the permission back clears the recorded values, which the repeated grant left alone. It
  // also leaves allow_send false, so the final check would notice if the customer's refused
  // request had been applied.
  ASSERT_EQ(as(integrator, "/api/knx/allow_send", R"({"allow":false})").code, 200);
  EXPECT_NE(box.wait_for("Senden auf den KNX-Bus gesperrt – Einstellung in der Oberfläche geändert"), "");
  for (const auto& m : knx_state(box)["mappings"]) EXPECT_TRUE(m["last"].is_null()) << m.dump();

  // A customer who may change settings: mappings and the interface, not the permission.
  ASSERT_EQ(curl(box.port(), {"-X", "PUT", "-H", kLoginType, "-H", integrator, "--data",
                              R"({"managed":true,"customer_edit":true})", "/api/access"})
                .code,
            200);
  // The same token that knx_state uses; the access change above makes its holder the customer.
  const std::string customer = "Cookie: qlm_session=" + kKnxAppToken;
  EXPECT_EQ(as(customer, "/api/knx/mappings", R"({"datapoint":"quillmere.wallbox_mode","ga":"1/2/6","dpt":"5.010"})")
                .body,
            R"({"ok":true,"result":"m2"})");
  EXPECT_EQ(curl(box.port(), {"-X", "DELETE", "-H", customer, "/api/knx/mappings/m2"}).code, 200);
  EXPECT_EQ(as(customer, "/api/knx/interface", R"({"host":"127.0.0.1","port":)" + std::to_string(knxd.port()) + "}")
                .code,
            200);
  const auto refused = as(customer, "/api/knx/allow_send", R"({"allow":true})");
  EXPECT_EQ(refused.code, 401);
  // Read from the file, since the 401 alone would not show that nothing was stored.
  EXPECT_FALSE(json::parse(qlm_test::read_text(box.data() / "config.json"))["allow_send"].get<bool>());
}

}  // namespace
