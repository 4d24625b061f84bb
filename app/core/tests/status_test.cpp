// The status refresh and the menus over the app's logic: replies recorded from a real box with
// an inverter and a wallbox ("state-reply.json"), edited per case.
#include <gtest/gtest.h>

#include <functional>

#include "fakes.hpp"
#include "qlm_app/control.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_test/support.hpp"

namespace qlm_app {
namespace {

using nlohmann::json;
using test::World;

// Replies are found by the full URL, so this has to equal the app's own default address, port 8790
// and final slash included.
const std::string kBase = "http://127.0.0.1:8790/";

// Parsed anew on each call, so the edits of one case cannot reach the next. The path starts from
// the source folder, which makes the tests independent of the working directory.
json recorded_state() {
  return json::parse(qlm_test::read_text(QLM_SOURCE_DIR "/app/core/tests/state-reply.json"));
}

// The datapoint `id` of the reply, wherever it is.
json& point(json& state, const std::string& id) {
  for (auto& d : state["devices"])
    for (auto& p : d["datapoints"])
      if (p["id"] == id) return p;
  // A mistyped id ends the test here instead of leaving the case silently unedited.
  throw std::runtime_error("no datapoint " + id);
}

void erase_point(json& state, const std::string& id) {
  for (auto& d : state["devices"]) {
    auto& list = d["datapoints"];
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)["id"] == id) {
        // erase() invalidates iterators of the list, so the search ends here, at the first match;
        // an id that is nowhere leaves the state as it is.
        list.erase(it);
        return;
      }
  }
}

Http::Reply ok(const json& body) { return {Http::Error::none, 200, body.dump()}; }

// Service and login item whose states the test sets.
struct SwitchAgents : AgentBackend {
  // An agent with `smPlist` set is the service, one without it the login item, and the flag is
  // picked by that. `approval` matters only while the service is off: with both true,
  // needsApproval() says false.
  bool service = false, approval = false, login = false;
  std::vector<std::string> kicks;
  std::expected<void, std::string> registerAgent(const AgentSpec& s) override {
    (s.smPlist ? service : login) = true;
    return {};
  }
  std::expected<void, std::string> unregisterAgent(const AgentSpec& s) override {
    (s.smPlist ? service : login) = false;
    return {};
  }
  bool enabled(const AgentSpec& s) const override { return s.smPlist ? service : login; }
  bool needsApproval(const AgentSpec& s) const override { return s.smPlist && approval && !service; }
  void openSettings() override {}
  void kickstart(const AgentSpec& s) override { kicks.push_back(s.label); }
};

// A delegate over fakes with the box on this Mac answering with the replies of the test.
struct StatusWorld : World {
  SwitchAgents agents;
  // Declared last, so that the delegate is destroyed before the agents and the fakes it points to.
  std::unique_ptr<AppDelegate> app;
  explicit StatusWorld(std::string version = "0.39.2", std::optional<std::filesystem::path> bundle = std::nullopt) {
    auto p = ports();
    p.agents = &agents;
    // The home folder is not meant to exist, and de_AT makes the texts German, which the expected
    // lines rely on.
    app = std::make_unique<AppDelegate>(p, Launch{"/nonexistent-home", std::move(bundle), std::move(version), {"de_AT"}});
  }
  void reply(const std::string& path, const json& body) { http.replies[kBase + path] = ok(body); }
  // One poll with the state `s`, the energy reply `energy` and the cars `cars`.
  void poll(const json& s, const json& energy = json::object(), const json& cars = json::array()) {
    reply("api/state", s);
    reply("api/energy", energy);
    reply("api/vehicles", cars);
    app->refresh();
  }
};

// Each case edits the recorded state, the energy settings or the cars, and names the lines that
// must come out. The whole list is compared, so a line too many or too few fails as well.
TEST(AppStatus, LinesFromTheRecordedState) {
  const std::vector<std::string> base{"PV: 5,2 kW", "Haus: 1,2 kW", "Netz: 1,5 kW Einspeisung", "Speicher: 55 %, lädt 1,0 kW",
                                      "Wallbox: 3,7 kW, Lädt"};
  struct Case {
    std::string name;
    std::function<void(json& state, json& energy, json& cars)> edit;
    std::vector<std::string> lines;
  };
  const auto with = [&](std::size_t i, std::string line) {
    auto l = base;
    l[i] = std::move(line);
    return l;
  };
  // These settings switch the battery line to the share above `min`: a charge of 60 % with a
  // minimum of 20 % is (60 - 20) / (100 - 20) = 50 %.
  const auto usable = [](double min) { return json{{"config", {{"soc_view", "usable"}}}, {"soc_min", min}}; };
  // Small powers carry no direction: 15 W from the grid ends in a bare space and 25 W says
  // "Bezug", so the limit lies between them. Plus means import at the grid and discharging at the
  // battery, minus export and charging. A battery at 20 W still counts as idle. A charge of 15 %
  // under a minimum of 20 % stops at 0 %. With a minimum of 100 % the expected 40 % is 0.4 over a
  // span of 1, so the division by zero is avoided.
  const std::vector<Case> cases{
      {"recorded", [](json&, json&, json&) {}, base},
      {"grid +15 W", [](json& s, json&, json&) { point(s, "wr.grid_power")["value"] = 15; }, with(2, "Netz: 0,0 kW ")},
      {"grid +25 W", [](json& s, json&, json&) { point(s, "wr.grid_power")["value"] = 25; }, with(2, "Netz: 0,0 kW Bezug")},
      {"grid -25 W", [](json& s, json&, json&) { point(s, "wr.grid_power")["value"] = -25; },
       with(2, "Netz: 0,0 kW Einspeisung")},
      {"grid from the HTTP interface", [](json& s, json&, json&) { erase_point(s, "wr.grid_power"); },
       with(2, "Netz: 3,0 kW Einspeisung")},
      {"usable 60 %", [&](json& s, json& e, json&) { point(s, "wr.battery_soc")["value"] = 60; e = usable(20); },
       with(3, "Speicher: 50 % (nutzbar), lädt 1,0 kW")},
      {"usable 15 %", [&](json& s, json& e, json&) { point(s, "wr.battery_soc")["value"] = 15; e = usable(20); },
       with(3, "Speicher: 0 % (nutzbar), lädt 1,0 kW")},
      {"minimum 100 %", [&](json& s, json& e, json&) { point(s, "wr.battery_soc")["value"] = 100.4; e = usable(100); },
       with(3, "Speicher: 40 % (nutzbar), lädt 1,0 kW")},
      {"discharging", [](json& s, json&, json&) { point(s, "wr.battery_power")["value"] = 1500; },
       with(3, "Speicher: 55 %, entlädt 1,5 kW")},
      {"charging", [](json& s, json&, json&) { point(s, "wr.battery_power")["value"] = -800; },
       with(3, "Speicher: 55 %, lädt 0,8 kW")},
      {"battery idle", [](json& s, json&, json&) { point(s, "wr.battery_power")["value"] = 20; },
       with(3, "Speicher: 55 %")},
      {"second device's PV ignored",
       [](json& s, json&, json&) {
         s["devices"].push_back({{"id", "wr2"},
                                 {"datapoints", {{{"id", "wr2.pv_power"}, {"quality", "ok"}, {"value", 100}}}}});
       },
       base},
      {"stale: no value, no label",
       [](json& s, json&, json&) {
         // A stale PV value drops its whole line, while a stale status takes only the label "Lädt"
         // off the wallbox line, whose power is still good.
         point(s, "wr.pv_power")["quality"] = "stale";
         point(s, "wb.ocpp_status")["quality"] = "stale";
       },
       {"Haus: 1,2 kW", "Netz: 1,5 kW Einspeisung", "Speicher: 55 %, lädt 1,0 kW", "Wallbox: 3,7 kW"}},
      {"a car with a reading",
       [](json&, json&, json& cars) { cars = json::array({{{"reading", nullptr}}, {{"reading", {{"soc", 80}}}}}); },
       [&] {
         // The first car has no reading and is passed over, so the 80 % comes from the second. The
         // car line goes last.
         auto l = base;
         l.push_back("Auto: 80 %");
         return l;
       }()},
  };
  for (const auto& c : cases) {
    StatusWorld w;
    auto s = recorded_state();
    json energy = json::object(), cars = json::array();
    c.edit(s, energy, cars);
    // The lines come with the state's answer, from the energy settings and the cars of the poll
    // before.
    w.poll(s, energy, cars);
    w.poll(s, energy, cars);
    EXPECT_TRUE(w.app->reachable) << c.name;
    EXPECT_EQ(w.app->lines, c.lines) << c.name;
    EXPECT_EQ(w.app->carSoc.has_value(), c.lines.back().starts_with("Auto")) << c.name;
  }
}

// A reply without devices blanks the title and the lines but leaves `values` as they were, and the
// box still counts as reachable; a failed request does the same but clears `reachable`.
TEST(AppStatus, AReplyWithoutDevicesKeepsTheValues) {
  StatusWorld w;
  w.poll(recorded_state());
  EXPECT_EQ(w.app->status, " ☀︎ 5,2 kW · 55 %");
  const auto kept = w.app->values;
  EXPECT_EQ(kept.at("pv_power"), 5230.5);
  // Each late answer of the energy and car requests redraws the title; it stays " –".
  for (const json& s : {json{{"version", "0.39.2"}}, json()}) {
    if (s.is_null()) w.http.replies.erase(kBase + "api/state");
    else w.reply("api/state", s);
    w.app->refresh();
    EXPECT_EQ(w.app->status, " –");
    EXPECT_EQ(w.ui.title, " –");
    EXPECT_TRUE(w.app->lines.empty());
    EXPECT_EQ(w.app->values, kept);
    EXPECT_EQ(w.app->reachable, s.is_object());
  }
}

// The app's token may go only to the box on this Mac, so the headers of each request are checked
// for both a local and a remote box.
TEST(AppStatus, RequestsHeadersAndCredentials) {
  struct RecordingHttp : Http {
    std::vector<std::pair<std::string, Headers>> asked;
    void get(std::string url, Headers h, int timeout_ms, std::function<void(Reply)> done) override {
      EXPECT_EQ(timeout_ms, 3000);
      asked.emplace_back(url, h);
      done({Error::cannot_connect, 0, ""});
    }
  } http;
  World w;
  auto p = w.ports();
  Ports ports{p.dispatcher, http, p.proc, p.settings, p.keep_awake, p.opener, p.ui, p.log};
  qlm_test::TempDir home;
  AppDelegate app(ports, Launch{home.path(), std::nullopt, "0.39.2", {"de"}});
  app.refresh();
  const auto token = app.appToken();
  std::vector<std::string> order;
  for (const auto& [url, h] : http.asked) {
    order.push_back(url);
    const bool app_header = h == Http::Headers{{"X-QLM-App", token}};
    // The car request is the one that goes without the app's header, even to this Mac.
    EXPECT_EQ(app_header, !url.ends_with("vehicles")) << url;
  }
  EXPECT_EQ(order, (std::vector<std::string>{kBase + "api/state", kBase + "api/vehicles", kBase + "api/auth",
                                             kBase + "api/energy", kBase + "api/plan"}));
  // Another box: four requests, none with a header.
  http.asked.clear();
  w.settings.set("current", "http://127.0.0.2:8791/");
  app.refresh();
  // Stops the test on a wrong count: with an empty list the loop below would check nothing and
  // pass.
  ASSERT_EQ(http.asked.size(), 4u);
  for (const auto& [url, h] : http.asked) {
    EXPECT_TRUE(url.starts_with("http://127.0.0.2:8791/api/")) << url;
    EXPECT_TRUE(h.empty()) << url;
  }
}

// Customer mode needs `managed` true and `integrator` anything but the boolean true; a missing
// value or the text "ja" does not lift it. Without an answer it stays off.
TEST(AppStatus, CustomerModeAndMenusRebuiltOnlyOnAChange) {
  struct Case {
    json auth;
    bool customer;
  };
  const std::vector<Case> cases{{{{"managed", true}, {"integrator", false}}, true},
                                {{{"managed", true}}, true},
                                {{{"managed", true}, {"integrator", "ja"}}, true},
                                {{{"managed", true}, {"integrator", true}}, false},
                                {{{"managed", false}, {"integrator", false}}, false},
                                {json(), false}};
  for (const auto& c : cases) {
    StatusWorld w;
    if (!c.auth.is_null()) w.reply("api/auth", c.auth);
    w.app->refresh();
    EXPECT_EQ(w.app->customerMode, c.customer) << c.auth;
  }
  // Only the auth answer: a rebuild when the value changes, none when it stays.
  StatusWorld w;
  w.reply("api/auth", {{"managed", true}});
  // Ask only for the login status through a refresh whose other answers never come.
  struct OnlyAuth : Http {
    Http& inner;
    explicit OnlyAuth(Http& i) : inner(i) {}
    void get(std::string url, Headers h, int t, std::function<void(Reply)> done) override {
      if (url.ends_with("api/auth")) inner.get(std::move(url), std::move(h), t, std::move(done));
    }
  } only(w.http);
  // A second delegate over the same fakes, whose refresh gets only the login status. The one
  // inside `w` is left idle from here on.
  AppDelegate app({w.dispatcher, only, w.proc, w.settings, w.keep_awake, w.opener, w.ui, w.log, &w.agents},
                  Launch{"/nonexistent-home", std::nullopt, "0.39.2", {"de"}});
  app.refresh();
  EXPECT_TRUE(app.customerMode);
  EXPECT_EQ(app.anlageMenu.title, "Anzeige");
  // The title serves as a marker: a rebuild would write "Anzeige" over it, so its survival shows
  // that an unchanged answer rebuilds nothing.
  app.anlageMenu.title = "unverändert";
  app.refresh();
  EXPECT_EQ(app.anlageMenu.title, "unverändert");
  // Another box shown: cleared without a request, and the menus rebuilt.
  w.settings.set("current", "http://127.0.0.2:8791/");
  app.refresh();
  EXPECT_FALSE(app.customerMode);
  EXPECT_EQ(app.anlageMenu.title, "Anlagen");
}

// Values under 10 kW get one decimal, values from 10 kW on none, and the limit is tested before
// rounding: 9999 W gives "10,0 kW" but 10000 W gives "10 kW". Exact halves go to the even digit,
// so 1250 W is 1,2 and 12500 W is 12, while 13500 W is 14. NaN and infinity become a dash.
TEST(AppStatus, FmtW) {
  StatusWorld w;
  const std::pair<double, std::string> cases[] = {
      {1234, "1,2 kW"},  {12345, "12 kW"},  {-480, "-0,5 kW"},   {9999, "10,0 kW"}, {10000, "10 kW"},
      {1250, "1,2 kW"},  {1350, "1,4 kW"},  {5230.5, "5,2 kW"},   {0, "0,0 kW"},     {12500, "12 kW"},
      {13500, "14 kW"},  {999949, "1000 kW"}, {std::nan(""), "– kW"}, {HUGE_VAL, "– kW"}};
  for (const auto& [watts, text] : cases) EXPECT_EQ(w.app->fmtW(watts), text) << watts;
}

TEST(AppStatus, TitlePiecesAndToggles) {
  struct Case {
    std::optional<json> show;
    std::map<std::string, double> values;
    std::optional<double> car;
    std::string title;
  };
  // There is no `grid_power` here, so the grid piece has to fall back on `grid_power_api`: -2500 W
  // gives "-2,5 kW", with the sign in place of a word for the direction.
  const std::map<std::string, double> v{{"pv_power", 1234}, {"battery_soc", 55}, {"house_power", 700},
                                        {"grid_power_api", -2500}};
  // Without a setting the title shows PV and battery. A stored list is followed in its own order,
  // duplicates included; an unknown name or one without a value is left out, and when nothing
  // remains the title is "KNX". A charge of 62.5 % becomes 62, again rounding a half to even.
  const std::vector<Case> cases{
      {std::nullopt, v, std::nullopt, " ☀︎ 1,2 kW · 55 %"},
      {json::array(), v, std::nullopt, " KNX"},
      {json{"grid", "house"}, v, std::nullopt, " ⇅ -2,5 kW · ⌂ 0,7 kW"},
      {json{"soc", "soc"}, v, std::nullopt, " 55 % · 55 %"},
      {json{"wind", "pv"}, v, std::nullopt, " ☀︎ 1,2 kW"},
      {json{"car"}, v, 80.0, " Auto 80 %"},
      {json{"car"}, v, std::nullopt, " KNX"},
      {json{"soc"}, {{"battery_soc", 62.5}}, std::nullopt, " 62 %"},
      {json{"pv", "grid"}, {{"battery_soc", 50}}, std::nullopt, " KNX"},
  };
  for (const auto& c : cases) {
    StatusWorld w;
    // A good poll comes first, since without a state the title would be " –"; the values it
    // brought are then overwritten by hand.
    w.poll(recorded_state());
    if (c.show) w.settings.set("statusShow", *c.show);
    w.app->values = c.values;
    w.app->carSoc = c.car;
    w.app->drawStatusTitle();
    EXPECT_EQ(w.ui.title, c.title) << (c.show ? c.show->dump() : "default");
  }
  // Turning "grid" on with "soc", "pv" shown puts the list in table order; off removes it.
  StatusWorld w;
  w.settings.set("statusShow", json{"soc", "pv"});
  w.app->toggleStatusValue("grid");
  EXPECT_EQ(w.settings.get("statusShow"), json({"pv", "grid", "soc"}));
  w.app->toggleStatusValue("pv");
  EXPECT_EQ(w.settings.get("statusShow"), json({"grid", "soc"}));
  // A click that carries no value leaves the list alone.
  w.app->toggleStatusValue(std::nullopt);
  EXPECT_EQ(w.settings.get("statusShow"), json({"grid", "soc"}));
  const auto item = w.app->statusValuesItem();
  std::vector<std::string> checked;
  for (const auto& i : item.submenu)
    checked.push_back(i.title + (i.check == MenuItem::Check::on ? " ✓" : "") + " " + *i.represented);
  EXPECT_EQ(checked, (std::vector<std::string>{"PV-Leistung pv", "Hausverbrauch house", "Netzleistung ✓ grid",
                                               "Speicher-Ladestand ✓ soc", "Ladestand Auto car"}));
}

// A menu as one line per item: "---" for a separator; "~" before a disabled item, "[x]" or
// "[-]" for a check mark on or mixed; then the title and, where set, " @action", " =value",
// " ^key", " ?tool tip", " #image", " | grey text"; a submenu as " {n}".
std::vector<std::string> render(const std::vector<MenuItem>& menu) {
  // A submenu appears only as its number of items, so a check of the items themselves has to
  // render the submenu on its own.
  std::vector<std::string> out;
  for (const auto& i : menu) {
    if (i.separator) {
      out.push_back("---");
      continue;
    }
    std::string s = i.enabled ? "" : "~";
    if (i.check == MenuItem::Check::on) s += "[x] ";
    if (i.check == MenuItem::Check::mixed) s += "[-] ";
    s += i.title;
    if (!i.action.empty()) s += " @" + i.action;
    if (i.represented) s += " =" + *i.represented;
    if (!i.key.empty()) s += " ^" + i.key;
    if (!i.toolTip.empty()) s += " ?" + i.toolTip;
    if (!i.image.empty()) s += " #" + i.image;
    if (i.wrappedText) s += " | " + *i.wrappedText;
    if (!i.submenu.empty()) s += " {" + std::to_string(i.submenu.size()) + "}";
    out.push_back(std::move(s));
  }
  return out;
}

TEST(AppMenus, FullFormWithTheBoxOnThisMac) {
  StatusWorld w;
  w.app->port = 8791;
  w.app->setSaved({{"BOX-00000002", "Keller", "http://127.0.0.2:8791/"}});
  // The third find is the saved box under a new name: it must not be listed twice, and the saved
  // name "Keller" stays. The other two get the note "im Netz gefunden".
  w.app->found = {{"svc-b", {"BOX-00000003", "Zeta", "http://box-3.local:8790/"}},
                  {"svc-a", {"BOX-00000004", "Alpha", "http://box-4.local:8790/"}},
                  {"svc-c", {"BOX-00000002", "Keller neu", "http://127.0.0.2:8791/"}}};
  w.app->reachable = true;
  w.app->lines = {"PV: 1,2 kW"};
  w.app->now = "Wallbox: Überschuss";
  w.app->plan = "Speicher halten";
  w.agents.login = true;
  w.app->buildMenu();
  const std::vector<std::string> full{
      "~PV: 1,2 kW",
      "---",
      "Quillmere Energy | Wallbox: Überschuss",
      "Fahrplan | Speicher halten",
      "---",
      "Dieser Mac öffnen @showWindow ^o",
      "Im Browser öffnen @openBrowser",
      "---",
      "~Anlagen",
      "[x] Dieser Mac @pickBox ?Box auf diesem Mac",
      "Keller @pickBox =http://127.0.0.2:8791/ ?http://127.0.0.2:8791/",
      "Alpha  (im Netz gefunden) @pickBox =http://box-4.local:8790/ ?http://box-4.local:8790/",
      "Zeta  (im Netz gefunden) @pickBox =http://box-3.local:8790/ ?http://box-3.local:8790/",
      "Box hinzufügen … @addBox",
      "---",
      "[x] Box auf diesem Mac betreiben @toggleRunLocal",
      "Als Dienst betreiben (läuft auch ohne geöffnete App) @toggleService",
      "[x] Beim Anmelden starten @toggleLogin",
      "[x] Beim Start Fenster öffnen @toggleOpenAtStart",
      "In der Menüleiste zeigen {5}",
      "~Box läuft in der App · Port 8791",
      "Protokoll der Box zeigen @showLog",
      "---",
      "KNX Quillmere beenden @terminate ^q"};
  EXPECT_EQ(render(w.app->statusMenu), full);
  // The sites menu: the same without the quit item, titled "Anlagen".
  EXPECT_EQ(render(w.app->anlageMenu.submenu), std::vector<std::string>(full.begin(), full.end() - 2));
  EXPECT_EQ(w.app->anlageMenu.title, "Anlagen");

  // The service switch and the box line by the service's state.
  const auto service_line = [&] {
    w.app->buildMenu();
    const auto m = render(w.app->statusMenu);
    // Fixed places in the full form: 16 is the service switch and 20 the line on how the box runs.
    // An entry added above them shifts both.
    return m[16] + " / " + m[20];
  };
  // Waiting for approval shows a mixed mark while the box still runs in the app. Once the service
  // is on, the mark turns full although `approval` is still set.
  w.agents.approval = true;
  EXPECT_EQ(service_line(),
            "[-] Als Dienst betreiben (läuft auch ohne geöffnete App) @toggleService / ~Box läuft in der App · Port 8791");
  w.agents.service = true;
  EXPECT_EQ(service_line(),
            "[x] Als Dienst betreiben (läuft auch ohne geöffnete App) @toggleService / ~Box läuft als Dienst · Port 8791");
  w.agents.service = false;
  w.agents.approval = false;
  // A box started separately gets its own wording, without a port.
  w.app->external = true;
  EXPECT_EQ(service_line(),
            "Als Dienst betreiben (läuft auch ohne geöffnete App) @toggleService / ~Box läuft separat (z. B. im "
            "Terminal), die App zeigt sie nur an");
}

TEST(AppMenus, RemoteOnlyCustomerAndWaitingForms) {
  // "runLocal" off with a saved box shown.
  StatusWorld w;
  w.settings.set("runLocal", false);
  w.settings.set("openAtStart", false);
  w.app->setSaved({{"BOX-00000002", "Keller", "http://127.0.0.2:8791/"}});
  w.settings.set("current", "http://127.0.0.2:8791/");
  w.app->reachable = true;
  w.app->buildMenu();
  // With no lines, the menu of a reachable box begins with a separator. As the app runs no box of
  // its own, the service switch, the log entry and the entry for this Mac are gone, and the saved
  // box on show can be removed from the list.
  EXPECT_EQ(render(w.app->statusMenu),
            (std::vector<std::string>{"---", "Keller öffnen @showWindow ^o", "Im Browser öffnen @openBrowser", "---",
                                      "~Anlagen",
                                      "[x] Keller @pickBox =http://127.0.0.2:8791/ ?http://127.0.0.2:8791/",
                                      "Box hinzufügen … @addBox", "„Keller“ aus der Liste entfernen @removeCurrent",
                                      "---", "Box auf diesem Mac betreiben @toggleRunLocal",
                                      "Beim Anmelden starten @toggleLogin",
                                      "Beim Start Fenster öffnen @toggleOpenAtStart", "In der Menüleiste zeigen {5}",
                                      "~Nur Fernbedienung, keine eigene Box", "---",
                                      "KNX Quillmere beenden @terminate ^q"}));

  // The customer view: no box list, no switches; the sites menu "Anzeige" without a quit item.
  StatusWorld c;
  c.app->customerMode = true;
  c.app->reachable = true;
  c.app->buildMenu();
  const std::vector<std::string> customer{"---", "Dieser Mac öffnen @showWindow ^o", "Im Browser öffnen @openBrowser",
                                          "---", "In der Menüleiste zeigen {5}",
                                          "[x] Beim Start Fenster öffnen @toggleOpenAtStart", "---",
                                          "KNX Quillmere beenden @terminate ^q"};
  EXPECT_EQ(render(c.app->statusMenu), customer);
  EXPECT_EQ(render(c.app->anlageMenu.submenu), std::vector<std::string>(customer.begin(), customer.end() - 2));
  EXPECT_EQ(c.app->anlageMenu.title, "Anzeige");

  // The waiting item.
  struct Wait {
    std::function<void(StatusWorld&)> set;
    std::string text;
  };
  // The delegate starts as not reachable, so the waiting item comes first. For the box on this Mac
  // quitting beats stopped; for another box quitting changes nothing, and the text names that box.
  const std::vector<Wait> waits{
      {[](StatusWorld&) {}, "~Box startet … #hourglass"},
      {[](StatusWorld& x) { x.app->boxStopped = true; },
       "~Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet #hourglass"},
      {[](StatusWorld& x) {
         x.app->boxStopped = true;
         x.app->quitting = true;
       },
       "~Box wird beendet … #hourglass"},
      {[](StatusWorld& x) {
         x.app->quitting = true;
         x.app->setSaved({{"BOX-00000002", "Keller", "http://127.0.0.2:8791/"}});
         x.settings.set("current", "http://127.0.0.2:8791/");
       },
       "~Keller nicht erreichbar #hourglass"},
  };
  for (const auto& wait : waits) {
    StatusWorld x;
    wait.set(x);
    x.app->buildMenu();
    EXPECT_EQ(render(x.app->statusMenu).front(), wait.text);
  }
}

// Indexes come from one "menus" answer and stay right only while the menu keeps its shape.
// Switching a title value keeps it; choosing another box does not, so the menu is fetched again
// before the quit click.
TEST(AppMenus, ClicksThroughTheControlSocket) {
  StatusWorld w;
  w.app->applicationDidFinishLaunching();
  w.app->setSaved({{"BOX-00000002", "Keller", "http://127.0.0.2:8791/"}});
  w.app->buildMenu();
  const auto menus = handle_control(*w.app, {{"do", "menus"}}, {});
  ASSERT_EQ(menus["ok"], true);
  EXPECT_EQ(menus["title"], " –");
  EXPECT_EQ(menus["sites"]["title"], "Anlagen");
  EXPECT_EQ(menus["main"][1]["title"], "Anlagen");
  EXPECT_EQ(menus["main"][1]["submenu"], menus["sites"]["items"]);
  const auto& status = menus["status"];
  const auto index = [&](const std::string& action) {
    for (std::size_t i = 0; i < status.size(); ++i)
      if (status[i].value("action", "") == action) return i;
    // One past the end, so a click on an action that is missing hits no entry.
    return status.size();
  };
  // The statusShow submenu: "car" on.
  std::size_t show = 0;
  // Takes the last entry with a submenu; the status menu has just one, the list of title values.
  for (std::size_t i = 0; i < status.size(); ++i)
    if (status[i].contains("submenu")) show = i;
  EXPECT_EQ(handle_control(*w.app, {{"do", "click"}, {"menu", "status"}, {"path", {show, 4}}}, {})["ok"], true);
  EXPECT_EQ(w.settings.get("statusShow"), json({"pv", "soc", "car"}));
  // Open in the browser and the log folder.
  handle_control(*w.app, {{"do", "click"}, {"menu", "sites"}, {"path", {index("openBrowser")}}}, {});
  // The indexes were found in the status menu, yet the click before this one uses them on the
  // sites menu. That works because the two differ only at their end.
  handle_control(*w.app, {{"do", "click"}, {"menu", "status"}, {"path", {index("showLog")}}}, {});
  EXPECT_EQ(w.opener.opened,
            (std::vector<std::string>{kBase, "/nonexistent-home/Library/Logs/KNX Quillmere"}));
  // A disabled line is not clickable; choosing the saved box shows it.
  EXPECT_EQ(handle_control(*w.app, {{"do", "click"}, {"menu", "status"}, {"path", {0}}}, {})["ok"], false);
  std::size_t keller = 0;
  for (std::size_t i = 0; i < status.size(); ++i)
    if (status[i].value("represented", "") == "http://127.0.0.2:8791/") keller = i;
  handle_control(*w.app, {{"do", "click"}, {"menu", "status"}, {"path", {keller}}}, {});
  EXPECT_EQ(w.app->currentURL(), "http://127.0.0.2:8791/");
  // The quit item reaches the app's quit.
  const auto after = handle_control(*w.app, {{"do", "menus"}}, {})["status"];
  EXPECT_EQ(handle_control(*w.app, {{"do", "click"}, {"menu", "status"}, {"path", {after.size() - 1}}}, {})["ok"], true);
  EXPECT_EQ(w.ui.terminated, 1);
  EXPECT_EQ(handle_control(*w.app, {{"do", "menuWillOpen"}}, {})["ok"], true);
}

TEST(AppMenus, IconAsDrawn) {
  const auto icon = AppDelegate::menuBarIcon();
  EXPECT_EQ(icon.width, 18);
  EXPECT_EQ(icon.height, 18);
  // macOS colours a template image to suit the menu bar, so only its shape counts.
  EXPECT_TRUE(icon.isTemplate);
  EXPECT_EQ(icon.description, "KNX Quillmere");
  ASSERT_EQ(icon.strokes.size(), 2u);
  // The solid line ends at (9, 9), where the dashed one begins; the circle is centred on the same
  // x.
  EXPECT_EQ(icon.strokes[0].points, (std::vector<std::pair<double, double>>{{1.5, 4.5}, {5, 7.5}, {7.5, 6}, {9, 9}}));
  EXPECT_TRUE(icon.strokes[0].dash.empty());
  EXPECT_EQ(icon.strokes[1].points, (std::vector<std::pair<double, double>>{{9, 9}, {16.5, 14.5}}));
  EXPECT_EQ(icon.strokes[1].dash, (std::vector<double>{0.1, 3.0}));
  for (const auto& s : icon.strokes) EXPECT_EQ(s.width, 1.8);
  ASSERT_EQ(icon.circles.size(), 1u);
  EXPECT_EQ(icon.circles[0].x + icon.circles[0].w / 2, 9);
  EXPECT_EQ(icon.circles[0].w, 4);
}

// Digit runs are compared as numbers, so 10 is above 9 and 02 equals 2. Letters decide when the
// numbers are equal, and a version that ends first is the lower one, the empty text included.
TEST(AppStatus, VersionsCompareDigitRunsAsNumbers) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"0.40.1", "0.39.2", 1}, {"0.10.0", "0.9.9", 1}, {"0.39.2", "0.39.2", 0}, {"0.39.02", "0.39.2", 0},
      {"0.39.2", "0.40.0", -1}, {"1.0", "1.0.1", -1}, {"0.40.0b", "0.40.0a", 1}, {"", "0.1", -1}};
  for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_versions(a, b), want) << a << " " << b;
}

}  // namespace
}  // namespace qlm_app
