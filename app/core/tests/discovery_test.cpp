// Bonjour's resolves and the add-a-box dialog over the app's logic, with a Bonjour of the test's
// and scripted HTTP.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "qlm_app/control.hpp"
#include "qlm_test/support.hpp"

namespace qlm_app {
namespace {

using nlohmann::json;
using test::World;

// Bonjour whose answers the test gives.
struct FakeDnsSd : DnsSd {
  // Both are empty until browse has run, and calling an empty std::function throws. The app must
  // therefore start browsing before a test announces anything.
  std::function<void(const Service&)> found, removed;
  // Callbacks by service key. Entries stay after an answer or a cancel, so that a test can deliver
  // an answer too late and check that the app ignores it.
  std::map<std::uint64_t, std::function<void(Resolved)>> pending;
  std::vector<std::uint64_t> cancelled;
  void browse(const std::string& type, const std::string& domain, std::function<void(const Service&)> f,
              std::function<void(const Service&)> r) override {
    EXPECT_EQ(type, "_rizezeduduru._tcp");
    EXPECT_EQ(domain, "local");
    found = std::move(f);
    removed = std::move(r);
  }
  void resolve(const Service& s, std::function<void(Resolved)> done) override { pending[s.key] = std::move(done); }
  // Only notes the key. The callback is kept on purpose, as a real answer may already be on its
  // way when the cancel comes.
  void cancelResolve(const Service& s) override { cancelled.push_back(s.key); }
  // A service appears and, unless `r` is none, resolves.
  void announce(std::uint64_t key, const std::string& name, std::optional<Resolved> r) {
    // The app is expected to call resolve from inside this callback, which fills pending before
    // the answer on the next line looks there.
    found(Service{key, name, "_rizezeduduru._tcp", "local"});
    if (r) answer(key, *r);
  }
  void answer(std::uint64_t key, const Resolved& r) {
    // A key that was never resolved is skipped quietly, so an app that does not ask for a service
    // gets no answer for it.
    if (auto it = pending.find(key); it != pending.end()) it->second(r);
  }
};

struct DiscoveryWorld : World {
  FakeDnsSd dnssd;
  qlm_test::TempDir home;
  // Declared last and so destroyed first, while the dnssd and home it uses still exist.
  std::unique_ptr<AppDelegate> app;
  DiscoveryWorld() {
    auto p = ports();
    // Has to be set before the app is built, since the ports are handed over in its constructor.
    p.dnssd = &dnssd;
    app = std::make_unique<AppDelegate>(p, Launch{home.path(), std::nullopt, "0.39.2", {"de"}});
    // Some cases write a box-id file here, which needs the folder to exist.
    std::filesystem::create_directories(app->dataDir);
    app->startBrowsing();
  }
};

// Shortens the tables below. A host of nullopt stands for a resolve that gave no host name, and
// the TXT record is empty unless given.
DnsSd::Resolved at(std::optional<std::string> host, int port, std::map<std::string, std::string> txt = {}) {
  return {std::move(host), port, std::move(txt)};
}

TEST(AppDiscovery, ResolveTable) {
  struct Case {
    std::string name;
    std::function<void(DiscoveryWorld&)> run;
    json found;  // service name -> entry
  };
  const std::vector<Case> cases{
      {"host with a dot, TXT box and name",
       [](DiscoveryWorld& w) {
         w.dnssd.announce(1, "BOX-00000001", at("box-1.local.", 8790, {{"box", "BOX-00000001"}, {"name", "Keller"}}));
       },
       {{"BOX-00000001", {{"id", "BOX-00000001"}, {"name", "Keller"}, {"url", "http://box-1.local:8790/"}}}}},
      {"no box id in TXT: not listed",
       [](DiscoveryWorld& w) { w.dnssd.announce(1, "Fremd", at("fremd.local", 8797, {{"name", "Keller"}})); },
       json::object()},
      {"a program that took the box's name, the box renamed: the box alone",
       [](DiscoveryWorld& w) {
         // This service has the expected name but no box id in its TXT record, so it is dropped. A
         // box is recognised by its TXT record, not by its instance name.
         w.dnssd.announce(1, "box-00c0ffee", at("fremd.local", 80));
         w.dnssd.announce(2, "box-00c0ffee-2", at("box.local", 8790, {{"box", "BOX-00C0FFEE"}, {"name", "Keller"}}));
       },
       {{"box-00c0ffee-2", {{"id", "BOX-00C0FFEE"}, {"name", "Keller"}, {"url", "http://box.local:8790/"}}}}},
      {"a second service of the same box: under its own instance name",
       [](DiscoveryWorld& w) {
         w.dnssd.announce(1, "box-00c0ffee", at("box.local", 8790, {{"box", "BOX-00C0FFEE"}, {"name", "Keller"}}));
         // Same id and same name as the first. Both stay listed, and the later one shows its
         // instance name so that the two can be told apart.
         w.dnssd.announce(2, "box-00c0ffee-2", at("alt.local", 8790, {{"box", "BOX-00C0FFEE"}, {"name", "Keller"}}));
       },
       {{"box-00c0ffee", {{"id", "BOX-00C0FFEE"}, {"name", "Keller"}, {"url", "http://box.local:8790/"}}},
        {"box-00c0ffee-2", {{"id", "BOX-00C0FFEE"}, {"name", "box-00c0ffee-2"}, {"url", "http://alt.local:8790/"}}}}},
      {"no host name", [](DiscoveryWorld& w) { w.dnssd.announce(1, "Fremd", at(std::nullopt, 8797)); }, json::object()},
      {"no answer within 5 s, also not later",
       [](DiscoveryWorld& w) {
         w.dnssd.announce(1, "Spät", std::nullopt);
         // One millisecond before the limit the resolve is still open; the next one removes it and
         // cancels it at Bonjour.
         w.dispatcher.advance(4999);
         EXPECT_EQ(w.app->resolving.size(), 1u);
         w.dispatcher.advance(1);
         EXPECT_TRUE(w.app->resolving.empty());
         EXPECT_EQ(w.dnssd.cancelled, std::vector<std::uint64_t>{1});
         // The old callback is still called here. It must find its resolve closed and add nothing.
         w.dnssd.answer(1, at("spaet.local", 8790));
       },
       json::object()},
      {"the own box while this Mac runs one",
       [](DiscoveryWorld& w) {
         // The space and the line break around the id must be trimmed before comparing, or the Mac
         // would offer its own box as a found one. runLocal is not set and so counts as true.
         qlm_test::write_text(w.app->dataDir / "box-id", " BOX-0000000A\n");
         w.dnssd.announce(1, "BOX-0000000A", at("box-a.local", 8790, {{"box", "BOX-0000000A"}}));
       },
       json::object()},
      {"the own box without a box on this Mac",
       [](DiscoveryWorld& w) {
         // With no box running here, the same id in box-id must not hide the service, since it
         // then belongs to a box elsewhere.
         w.settings.set("runLocal", false);
         qlm_test::write_text(w.app->dataDir / "box-id", "BOX-0000000A");
         w.dnssd.announce(1, "BOX-0000000A", at("box-a.local", 8790, {{"box", "BOX-0000000A"}}));
       },
       {{"BOX-0000000A", {{"id", "BOX-0000000A"}, {"name", "BOX-0000000A"}, {"url", "http://box-a.local:8790/"}}}}},
      {"an unreadable box-id hides nothing",
       [](DiscoveryWorld& w) {
         // A folder in place of the file makes reading it fail. The own id is then unknown, and
         // the service is listed rather than hidden.
         std::filesystem::create_directories(w.app->dataDir / "box-id");
         w.dnssd.announce(1, "BOX-0000000A", at("box-a.local", 8790, {{"box", "BOX-0000000A"}}));
       },
       {{"BOX-0000000A", {{"id", "BOX-0000000A"}, {"name", "BOX-0000000A"}, {"url", "http://box-a.local:8790/"}}}}},
      {"removed",
       [](DiscoveryWorld& w) {
         w.dnssd.announce(1, "A", at("a.local", 8790, {{"box", "A"}}));
         w.dnssd.announce(2, "B", at("b.local", 8791, {{"box", "B"}}));
         // Emptied first, so that a filled menu afterwards proves that the removal itself rebuilt
         // it.
         w.app->statusMenu.clear();
         w.dnssd.removed({1, "A", "_rizezeduduru._tcp", "local"});
         EXPECT_FALSE(w.app->statusMenu.empty());  // rebuilt
       },
       {{"B", {{"id", "B"}, {"name", "B"}, {"url", "http://b.local:8791/"}}}}},
  };
  for (const auto& c : cases) {
    // A new world for each case, so that found services, settings and files do not carry over.
    DiscoveryWorld w;
    c.run(w);
    EXPECT_EQ(w.app->state()["found"], c.found) << c.name;
    // No case may leave a resolve open, whether it was answered, dropped or timed out.
    EXPECT_TRUE(w.app->resolving.empty()) << c.name;
  }
}

// The add-a-box dialog through the control socket's commands.
json cmd(AppDelegate& app, const json& c) { return handle_control(app, c, {}); }

TEST(AppAddBox, FoundRowsAndChoosing) {
  DiscoveryWorld w;
  w.app->setSaved({{"BOX-1", "Keller", "http://keller.local:8790/"}, {"BOX-2", "Dach", "http://dach.local:8790/"}});
  // No found box: the empty row with its activity indicator and hint.
  cmd(*w.app, {{"do", "addBox"}});
  auto view = cmd(*w.app, {{"do", "dialog"}})["view"];
  EXPECT_EQ(view["rows"], json::array());
  EXPECT_EQ(view["empty"], (json{{"activity", true},
                                 {"text", "Keine weitere Box gefunden. Über VPN oder in einem anderen Netz: IP-Adresse "
                                          "unten eingeben."}}));
  EXPECT_EQ(view["window"], (json{{"made", true}, {"shown", true}, {"title", "Box hinzufügen"}}));
  // Found: "BOX-1" under a new URL is saved already and not offered; the rest sorted by name.
  w.dnssd.announce(1, "s1", at("keller-neu.local", 8791, {{"box", "BOX-1"}, {"name", "Keller"}}));
  // Announced before "Dach neu" but listed after it, which shows that the rows follow the name and
  // not the order of arrival.
  w.dnssd.announce(2, "s2", at("zeta.local", 8790, {{"box", "BOX-3"}, {"name", "Zeta"}}));
  w.dnssd.announce(3, "s3", at("dach.local", 8790, {{"box", "BOX-9"}, {"name", "Dach neu"}}));
  view = cmd(*w.app, {{"do", "dialog"}})["view"];
  EXPECT_EQ(view["rows"], json::array({{{"id", "BOX-9"}, {"name", "Dach neu"}, {"host", "dach.local"}},
                                       {{"id", "BOX-3"}, {"name", "Zeta"}, {"host", "zeta.local"}}}));
  EXPECT_TRUE(view["empty"].is_null());
  // Choosing a found box whose URL is saved under another id replaces that entry, at the end.
  EXPECT_EQ(cmd(*w.app, {{"do", "choose"}, {"index", 0}})["ok"], true);
  EXPECT_EQ(w.app->saved(), (std::vector<BoxEntry>{{"BOX-1", "Keller", "http://keller.local:8790/"},
                                                   {"BOX-9", "Dach neu", "http://dach.local:8790/"}}));
  EXPECT_EQ(w.app->currentURL(), "http://dach.local:8790/");
  EXPECT_FALSE(w.app->addWindow.shown);
  // A second opening reuses the window; adding a saved box moves it to the end.
  cmd(*w.app, {{"do", "addBox"}});
  EXPECT_TRUE(w.app->addWindow.shown);
  // Calls the model directly, because a box that is already saved is not offered as a row. The
  // entry is not doubled, only moved behind BOX-9.
  w.app->addModel.pick(BoxEntry{"BOX-1", "Keller", "http://keller.local:8790/"});
  EXPECT_EQ(w.app->saved(), (std::vector<BoxEntry>{{"BOX-9", "Dach neu", "http://dach.local:8790/"},
                                                   {"BOX-1", "Keller", "http://keller.local:8790/"}}));
}

TEST(AppAddBox, TypedAddressesThatNameNoHostAndTheButton) {
  DiscoveryWorld w;
  cmd(*w.app, {{"do", "addBox"}});
  const std::string first = "Bitte eine IP-Adresse eingeben, z. B. 192.168.1.20.";
  // Each text fails before a host is known: nothing or only blanks, a scheme alone, a port without
  // a host, a port above 65535, and a bracket that is never closed. All give the same first
  // message and leave the dialog ready for another try.
  for (const std::string typed : {"", "http://", "  \t", "http://:8790/", "127.0.0.1:70000", "[::1"}) {
    cmd(*w.app, {{"do", "type"}, {"text", typed}});
    cmd(*w.app, {{"do", "return"}});
    const auto view = cmd(*w.app, {{"do", "dialog"}})["view"];
    EXPECT_EQ(view["error"], first) << typed;
    EXPECT_EQ(view["busy"], false) << typed;
  }
  // The mistakes are found by parsing alone, so not one request has gone out.
  EXPECT_TRUE(w.http.asked.empty());
  // The button: disabled for spaces and tabs, enabled with a text.
  cmd(*w.app, {{"do", "type"}, {"text", " \t "}});
  auto view = cmd(*w.app, {{"do", "dialog"}})["view"];
  EXPECT_EQ(view["button"], (json{{"label", "Verbinden"}, {"activity", false}, {"enabled", false}}));
  EXPECT_EQ(view["hint"], "Den Port sucht die App selbst.");
  cmd(*w.app, {{"do", "type"}, {"text", "x"}});
  EXPECT_EQ(cmd(*w.app, {{"do", "dialog"}})["view"]["button"]["enabled"], true);
  // A host with a blank: no request, the second message.
  cmd(*w.app, {{"do", "type"}, {"text", "http://127.0.0.1 x:8790/"}});
  cmd(*w.app, {{"do", "button"}});
  EXPECT_TRUE(w.http.asked.empty());
  EXPECT_EQ(cmd(*w.app, {{"do", "dialog"}})["view"]["error"],
            "Unter 127.0.0.1 x antwortet keine KNX-Quillmere-Box. Läuft die Box, und ist der Rechner im selben Netz "
            "(oder per VPN verbunden)?");
}

TEST(AppAddBox, UrlHostPortAndAnswers) {
  const std::pair<std::string, std::optional<std::pair<std::string, std::optional<int>>>> urls[] = {
      {"http://127.0.0.1:8791/pfad?x#y", {{"127.0.0.1", 8791}}},
      {"http://user:pw@host-1.local/", {{"host-1.local", std::nullopt}}},
      {"http://[::1]:8792", {{"::1", 8792}}},
      {"http://host:/", {{"host", std::nullopt}}},
      {"http://host:0/", std::nullopt},
      {"http://host:65536/", std::nullopt},
      {"http://host:8a/", std::nullopt},
      {"host:8790", std::nullopt},
  };
  for (const auto& [url, want] : urls) {
    const auto got = url_host_port(url);
    // An ASSERT, because want is dereferenced below whenever got has a value; a mismatch must end
    // the test first.
    ASSERT_EQ(got.has_value(), want.has_value()) << url;
    if (got) {
      EXPECT_EQ(got->host, want->first) << url;
      EXPECT_EQ(got->port, want->second) << url;
    }
  }
  // A port is taken only from a JSON object with the right product and a whole number from 1 to
  // 65535. The text "8795", the fraction 8795.5, 0 and 70000 all give nothing instead of being
  // converted.
  const std::pair<std::string, std::optional<int>> answers[] = {
      {R"({"box":"BOX-1","port":8795,"product":"knx-quillmere"})", 8795},
      {"kein JSON", std::nullopt},
      {R"({"port":8795,"product":"anderes"})", std::nullopt},
      {R"({"port":"8795","product":"knx-quillmere"})", std::nullopt},
      {R"({"port":8795.5,"product":"knx-quillmere"})", std::nullopt},
      {R"({"product":"knx-quillmere"})", std::nullopt},
      {R"({"port":70000,"product":"knx-quillmere"})", std::nullopt},
      {R"({"port":0,"product":"knx-quillmere"})", std::nullopt},
  };
  for (const auto& [answer, want] : answers) EXPECT_EQ(port_of_answer(answer), want) << answer;
  // Addresses of both IP versions and DNS names pass. IPv6 is written without brackets here,
  // matching the host that url_host_port returns for "[::1]".
  for (const std::string ok : {"127.0.0.1", "box-1.local", "::1", "fe80::1"}) EXPECT_TRUE(usable_host(ok)) << ok;
  for (const std::string bad : {"", "a b", "a/b", "a_b", ":::", "1.2.3.4:80", "a%b"}) EXPECT_FALSE(usable_host(bad)) << bad;
}

}  // namespace
}  // namespace qlm_app
