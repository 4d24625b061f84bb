// The drawn app end to end: QuillmereMain on GTK and WebKitGTK under Xvfb, in a network namespace
// of its own, with a fresh HOME, the real box as its child and no browser or file manager
// configured (an XDG data path without application handlers). Driven through the control socket
// and scripts run in the page.
#include <cairo.h>

#include "app_harness.hpp"

namespace qlm_app::test {
namespace {

// Xvfb on a display it chooses itself. -noreset: by default the server resets when its last client
// leaves (the first app's end), and an app that connects during that reset waits for the
// server's answer for ever (seen in XOpenDisplay on a busy machine).
class Xvfb {
 public:
  Xvfb() {
    const auto file = dir_.path() / "display";
    proc_ = std::make_unique<qlm_test::Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1400x1000x24 3>\"$0\" 2>/dev/null", file.string()});
    AppRun::wait_until([&] { return qlm_test::read_text(file).find('\n') != std::string::npos; }, 60000);
    auto text = qlm_test::read_text(file);
    display_ = ":" + text.substr(0, text.find('\n'));
  }
  ~Xvfb() { proc_->signal_and_wait(SIGTERM); }
  const std::string& display() const { return display_; }

 private:
  qlm_test::TempDir dir_;
  std::unique_ptr<qlm_test::Process> proc_;
  std::string display_;
};

// Everything of /usr/share but the application handlers.
fs::path xdg_without_handlers(const fs::path& dir) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "config");
  for (const auto& e : fs::directory_iterator("/usr/share"))
    if (e.path().filename() != "applications") fs::create_directory_symlink(e.path(), dir / "data" / e.path().filename());
  return dir;
}

std::vector<std::string> gtk_env(const std::string& display, const fs::path& xdg) {
  return {"DISPLAY=" + display,
          "QLM_APP_VIRTUAL_CLOCK=0",
          "XDG_DATA_DIRS=" + (xdg / "data").string(),
          "XDG_CONFIG_DIRS=" + (xdg / "config").string(),
          "XDG_DATA_HOME=",
          "XDG_CACHE_HOME=",
          // No session bus (nor one started on the display's behalf), no accessibility bus.
          "DBUS_SESSION_BUS_ADDRESS=disabled:",
          "NO_AT_BRIDGE=1",
          "GIO_USE_VFS=local",
          "GSETTINGS_BACKEND=memory",
          // What WebKit needs to run as root under Xvfb; never set by the app itself.
          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
          "WEBKIT_DISABLE_DMABUF_RENDERER=1",
          "LIBGL_ALWAYS_SOFTWARE=1"};
}

// A loaded machine can take long to load GTK and WebKit.
constexpr int kStartMs = 60000;

json backend(AppRun& app) { return app.state().value("backend", json::object()); }

// The page window as the backend draws it; an empty object before it is made.
json window_of(AppRun& app) {
  auto w = backend(app)["window"];
  return w.is_object() ? w : json::object();
}

// A script in the page (the body of an async function); its result, or null until it answers.
json page(AppRun& app, const std::string& js) {
  auto r = app.cmd({{"do", "script"}, {"js", js}});
  return r.value("ok", false) ? r["result"] : json();
}

// The page's login as GET api/auth sees it, with the app's marker and the page's cookies.
const char* kLogin =
    "const r = await fetch('api/auth'); const a = await r.json();"
    "return {thisDevice: a.this_device, role: a.role, app: window.QLM_APP === true, cookie: document.cookie};";

bool logged_in(AppRun& app) {
  const auto r = page(app, kLogin);
  return r.is_object() && r["thisDevice"] == true && r["role"] == "integrator" && r["app"] == true;
}

json session_cookies(AppRun& app) { return app.cmd({{"do", "cookies"}}).value("cookies", json::array()); }

// Counts the distinct colours of a PNG (up to a few).
int colours_of(const fs::path& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return 0;
  const auto* data = cairo_image_surface_get_data(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < h && seen.size() < 8; y += 3)
    for (int x = 0; x < w && seen.size() < 8; x += 3)
      seen.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  cairo_surface_destroy(s);
  return static_cast<int>(seen.size());
}

TEST(AppGtk, WindowLoginPoliciesDownloadMenusAndSecondStart) {
  OWN_NETNS(560000);
  Xvfb x;
  qlm_test::TempDir xdg_dir;
  const auto env = gtk_env(x.display(), xdg_without_handlers(xdg_dir.path()));
  AppBundle bundle(QLM_VERSION, QLM_GTK_APP);
  auto home = std::make_shared<qlm_test::TempDir>();
  std::string token;
  {
    AppRun app(bundle, env, home, kStartMs);
    // The window with the page of the box on this Mac, logged in without a password.
    ASSERT_TRUE(AppRun::wait_until([&] { return window_of(app).value("title", "") == "KNX Quillmere – Dieser Mac"; },
                                   60000))
        << app.output();
    ASSERT_TRUE(AppRun::wait_until([&] { return logged_in(app); }, 60000)) << app.output();
    auto b = backend(app);
    EXPECT_EQ(b["window"]["visible"], true);
    // At rest nothing in the window moves without end: such an animation keeps WebKit drawing
    // frames in a window without a graphics chip.
    EXPECT_EQ(page(app, "return document.getAnimations().filter(a => a.playState === 'running' && "
                        "a.effect.getComputedTiming().iterations === Infinity).length;"),
              0);
    EXPECT_EQ(b["ui"]["menuBar"][1], "Anlagen");
    const int port = app.state()["port"];
    EXPECT_TRUE(b["window"]["url"].get<std::string>().starts_with("http://127.0.0.1:" + std::to_string(port) + "/"));
    // The page's scripts never see the token; the cookie store holds it HttpOnly and SameSite strict.
    EXPECT_EQ(page(app, kLogin)["cookie"].get<std::string>().find("qlm_session"), std::string::npos);
    auto cookies = session_cookies(app);
    ASSERT_EQ(cookies.size(), 1u) << cookies;
    EXPECT_EQ(cookies[0]["domain"], "127.0.0.1");
    EXPECT_EQ(cookies[0]["path"], "/");
    EXPECT_EQ(cookies[0]["httpOnly"], true);
    EXPECT_EQ(cookies[0]["sameSite"], "strict");
    token = cookies[0]["value"];
    // From now on the box asks everyone else for a login.
    const auto pw = qlm_test::curl(static_cast<std::uint16_t>(port), {"-H", "Content-Type: application/json", "--data",
                                                                      R"({"new":"kennwort-1"})", "/api/password"});
    ASSERT_EQ(pw.code, 200) << pw.body;

    // A link to an outside site goes to the opener (none is configured) and the view stays.
    page(app, "setTimeout(() => { location.href = 'https://example.invalid/'; }, 0); return true;");
    ASSERT_TRUE(AppRun::wait_until(
        [&] {
          const auto opened = backend(app)["opened"];
          for (const auto& o : opened)
            if (o["what"] == "https://example.invalid/") return true;
          return false;
        },
        60000));
    const auto opened = backend(app)["opened"];
    for (const auto& o : opened) {
      if (o["what"] == "https://example.invalid/") {
        EXPECT_EQ(o["ok"], false);
      }
    }
    EXPECT_TRUE(backend(app)["window"]["url"].get<std::string>().starts_with("http://127.0.0.1:"));

    // A backup: the save dialog on the window in the Downloads folder, answered with a path there.
    page(app,
         "window.__seen = []; window.qlmDownloaded = ok => window.__seen.push(ok);"
         "setTimeout(() => { location.href = 'api/backup?verlauf=0'; }, 0); return true;");
    ASSERT_TRUE(AppRun::wait_until([&] { return backend(app)["panel"].is_object(); }, 60000)) << backend(app);
    const auto panel = backend(app)["panel"];
    EXPECT_EQ(panel["kind"], "save");
    EXPECT_EQ(panel["folder"], (home->path() / "Downloads").string());
    EXPECT_EQ(panel["onWindow"], true);
    EXPECT_EQ(panel["modal"], true);
    const auto suggested = panel["suggested"].get<std::string>();
    EXPECT_TRUE(suggested.ends_with(".zip")) << suggested;
    const auto target = home->path() / "Downloads" / suggested;
    EXPECT_EQ(app.cmd({{"do", "panel"}, {"path", target.string()}})["ok"], true);
    ASSERT_TRUE(AppRun::wait_until([&] { return page(app, "return window.__seen;") == json::array({true}); }, 60000))
        << page(app, "return window.__seen;");
    EXPECT_EQ(qlm_test::read_text(target).substr(0, 4), std::string("PK\x03\x04", 4));

    // The page's messages: "menu" pops up the sites menu, "addBox" shows the add-a-box window.
    page(app, "window.webkit.messageHandlers.qlm.postMessage('menu'); return true;");
    ASSERT_TRUE(AppRun::wait_until([&] { return backend(app)["popup"]["shown"] == true; }, 60000)) << backend(app);
    EXPECT_EQ(backend(app)["popup"]["menu"]["title"], "Anlagen");
    page(app, "window.webkit.messageHandlers.qlm.postMessage('addBox'); return true;");
    ASSERT_TRUE(AppRun::wait_until([&] { return backend(app)["ui"]["addBox"].is_object() &&
                                                backend(app)["ui"]["addBox"]["visible"] == true; },
                                   60000));
    const auto add = backend(app)["ui"]["addBox"];
    EXPECT_EQ(add["title"], "Box hinzufügen");
    EXPECT_EQ(add["drawn"]["field"]["placeholder"], "192.168.1.20");
    // 460 wide, and still 460 with the long error wrapped over several lines.
    EXPECT_EQ(add["width"], 460);
    app.cmd({{"do", "type"}, {"text", "127.0.0.1:9"}});
    app.cmd({{"do", "button"}});
    ASSERT_TRUE(AppRun::wait_until([&] { return backend(app)["ui"]["addBox"]["drawn"]["error"].is_string(); }, 60000));
    EXPECT_EQ(backend(app)["ui"]["addBox"]["width"], 460) << backend(app)["ui"]["addBox"];
    EXPECT_GE(backend(app)["ui"]["addBox"]["errorLines"], 2) << backend(app)["ui"]["addBox"];
    EXPECT_EQ(app.cmd({{"do", "closeDialog"}})["ok"], true);


    // A snapshot of the web view, kept as the test's artefact: the page, not one colour.
    const fs::path artefacts = QLM_BINARY_DIR "/test-artefacts";
    fs::create_directories(artefacts);
    const auto png = artefacts / "app_gtk_window.png";
    const auto snap = app.cmd({{"do", "snapshot"}, {"path", png.string()}});
    ASSERT_EQ(snap["ok"], true) << snap;
    EXPECT_GT(colours_of(png), 2);

    // A stale login cookie of another path, kept past the run.
    page(app, "document.cookie = 'qlm_session=stale; path=/api; max-age=3600'; return true;");
    ASSERT_TRUE(AppRun::wait_until([&] { return session_cookies(app).size() == 2; }, 60000)) << session_cookies(app);

    // A closed window is a page that is not seen: its animations rest and its reads wait.
    const std::string seen = "return [document.hidden, document.documentElement.hasAttribute('data-hidden')];";
    app.cmd({{"do", "menu"}, {"action", "performClose"}});
    ASSERT_TRUE(AppRun::wait_until([&] { return page(app, seen) == json::array({true, true}); }, 60000))
        << page(app, seen);
    app.cmd({{"do", "reopen"}});
    ASSERT_TRUE(AppRun::wait_until([&] { return page(app, seen) == json::array({false, false}); }, 60000))
        << page(app, seen);

    // The quit question as a dialog (the box runs in the app); the real dialog answers.
    EXPECT_EQ(app.cmd({{"do", "quit"}})["reply"], "later");
    ASSERT_TRUE(AppRun::wait_until([&] { return backend(app)["ui"]["alert"].is_object(); }, 60000));
    EXPECT_EQ(backend(app)["ui"]["alert"]["buttons"],
              json::array({"Als Dienst weiterlaufen lassen", "Trotzdem beenden", "Abbrechen"}));
    EXPECT_EQ(app.cmd({{"do", "answer"}, {"button", "Trotzdem beenden"}})["ok"], true);
    EXPECT_EQ(app.wait_exit(60000), 0) << app.output();
  }

  // A page of another box (127.0.0.2) that posts a form to the box on this Mac.
  const auto other = qlm_test::free_port("127.0.0.2");
  qlm_test::TempDir site;
  const std::string form = "<!doctype html><form id=f method=post action='http://127.0.0.1:8790/api/mac/service'>"
                           "<input name=a value=b></form><script>f.submit()</script>";
  // Its decision and plan texts, long enough to wrap.
  const std::string decision = "Wallbox lädt mit Überschuss, weil die PV-Anlage mehr erzeugt als das Haus braucht";
  const std::string slot = "Speicher hält die Ladung für den Abend, denn der Strom ist dann am teuersten";
  qlm_test::write_text(site / "routes.json",
                       json{{"/?sl=en", {{"body", form}, {"content_type", "text/html"}}},
                            {"/", {{"body", form}, {"content_type", "text/html"}}},
                            {"/api/energy", {{"body", json{{"decision", {{"text", decision}}}}.dump()}}},
                            {"/api/plan", {{"body", json{{"current", {{"text", slot}}}}.dump()}}}}
                           .dump());
  qlm_test::Process server({"/usr/bin/python3", QLM_TEST_SUPPORT_DIR "/http_server.py", "--host", "127.0.0.2", "--port",
                            std::to_string(other), "--routes", (site / "routes.json").string()});
  ASSERT_NE(server.wait_for_line("READY"), "");
  const auto other_url = "http://127.0.0.2:" + std::to_string(other) + "/";
  const auto defaults = home->path() / ".config/at.brennick.knx-quillmere/defaults.json";
  auto stored = json::parse(qlm_test::read_text(defaults));
  stored["boxes"] = json::array({{{"id", "BOX-00000002"}, {"name", "Nachbar"}, {"url", other_url}}}).dump();
  qlm_test::write_text(defaults, stored.dump());

  // The second start: the stale cookies of the first run go, a new one is set, the page is logged in.
  AppRun again(bundle, env, home, kStartMs);
  ASSERT_TRUE(AppRun::wait_until([&] { return logged_in(again); }, 60000)) << again.output();
  auto cookies = session_cookies(again);
  ASSERT_EQ(cookies.size(), 1u) << cookies;
  EXPECT_EQ(cookies[0]["path"], "/");
  EXPECT_EQ(cookies[0]["httpOnly"], true);

  // The other box shown: its form reaches the box without the cookie and gets the box's 401.
  again.cmd({{"do", "pickBox"}, {"url", other_url}});
  ASSERT_TRUE(AppRun::wait_until(
      [&] { return window_of(again).value("url", "") == "http://127.0.0.1:8790/api/mac/service"; }, 60000))
      << backend(again) << again.output();
  EXPECT_EQ(backend(again)["window"]["title"], "KNX Quillmere – Nachbar");
  const auto state = qlm_test::curl(8790, {"-b", "qlm_session=" + token, "/api/state"});
  ASSERT_EQ(state.code, 200) << state.body;
  EXPECT_EQ(json::parse(state.body)["mac"]["service_requested"], false);
  EXPECT_NE(page(again, "return document.body.innerText;").get<std::string>().find("Bitte anmelden."), std::string::npos);

  // The status indicator's menu: the bold title lines, the greyed-out text and the key hints.
  json drawn;
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        drawn = backend(again)["ui"]["statusMenu"];
        return std::ranges::any_of(drawn, [](const json& i) { return i["text"] == "Fahrplan"; });
      },
      60000))
      << drawn;
  std::map<std::string, json> by_text;
  for (const auto& i : drawn) by_text[i["text"]] = i;
  for (const char* title : {"Quillmere Energy", "Fahrplan"}) {
    EXPECT_EQ(by_text[title]["bold"], true) << title;
    EXPECT_EQ(by_text[title]["greyed"], false) << title;
  }
  for (std::size_t k = 0; k + 1 < drawn.size(); ++k)
    if (drawn[k]["text"] == "Fahrplan") {
      EXPECT_EQ(drawn[k + 1]["text"], "Speicher hält die Ladung für den Abend, denn der");
      EXPECT_EQ(drawn[k + 1]["greyed"], true);
      EXPECT_EQ(drawn[k + 1]["bold"], false);
    }
  EXPECT_EQ(by_text["Nachbar öffnen"]["key"], "Ctrl+O") << drawn;
  EXPECT_EQ(by_text["KNX Quillmere beenden"]["key"], "Ctrl+Q") << drawn;
}

// The drawn app's surroundings: Xvfb, the XDG folders without handlers, its environment, its
// bundle and a fresh HOME.
struct Drawn {
  Xvfb x;
  qlm_test::TempDir xdg_dir;
  std::vector<std::string> env = gtk_env(x.display(), xdg_without_handlers(xdg_dir.path()));
  AppBundle bundle{QLM_VERSION, QLM_GTK_APP};
  std::shared_ptr<qlm_test::TempDir> home = std::make_shared<qlm_test::TempDir>();
};

// Boxes elsewhere: pages that tell their own address (location.host), served on a port of the
// test's for "/?sl=en"; the app of `home` runs no box of its own and knows `boxes`.
class HostPages {
 public:
  HostPages() {
    const std::string body =
        "<!doctype html><title>Box</title><p id=host></p><script>host.textContent = location.host</script>";
    qlm_test::write_text(site_ / "routes.json",
                         json{{"/?sl=en", {{"body", body}, {"content_type", "text/html"}}}}.dump());
  }
  int port() const { return port_; }
  // The server on `host` ("0.0.0.0": every address of 127/8), once it listens.
  std::unique_ptr<qlm_test::Process> serve(const std::string& host) const {
    auto p = std::make_unique<qlm_test::Process>(std::vector<std::string>{
        "/usr/bin/python3", QLM_TEST_SUPPORT_DIR "/http_server.py", "--host", host, "--port", std::to_string(port_),
        "--routes", (site_ / "routes.json").string()});
    EXPECT_NE(p->wait_for_line("READY"), "");
    return p;
  }
  static void remote_only(const fs::path& home, const json& boxes) {
    fs::create_directories(home / ".config/at.brennick.knx-quillmere");
    qlm_test::write_text(home / ".config/at.brennick.knx-quillmere/defaults.json",
                         json{{"runLocal", false}, {"boxes", boxes.dump()}}.dump());
  }

 private:
  int port_ = qlm_test::free_port("127.0.0.2");
  qlm_test::TempDir site_;
};

// Box after box picked from the menu, each on an address of its own: the window shows the page of
// the box picked, every time. Each new address is a new site and so a new web process, the moment
// when WebKitGTK lost a page that was asked for twice.
TEST(AppGtk, EveryPickedBoxIsShown) {
  OWN_NETNS(300000);
  Drawn d;
  auto& [x, xdg_dir, env, bundle, home] = d;

  // One server for every address of 127/8; each box's page tells its own address.
  HostPages pages;
  const int port = pages.port();
  const auto server = pages.serve("0.0.0.0");
  std::vector<std::string> hosts;
  json boxes = json::array();
  for (int k = 2; k < 26; ++k) {
    hosts.push_back("127.0.0." + std::to_string(k) + ":" + std::to_string(port));
    boxes.push_back({{"id", "BOX-000000" + std::to_string(k)}, {"name", "Box " + std::to_string(k)},
                     {"url", "http://" + hosts.back() + "/"}});
  }
  HostPages::remote_only(home->path(), boxes);

  AppRun app(bundle, env, home, kStartMs);
  const auto shown = [&](const std::string& host) {
    const auto w = window_of(app);
    return w.value("url", "") == "http://" + host + "/?sl=en" && w.value("loading", true) == false &&
           page(app, "return document.getElementById('host').textContent;") == host;
  };
  ASSERT_TRUE(AppRun::wait_until([&] { return shown(hosts.front()); }, 60000)) << backend(app) << app.output();
  for (std::size_t k = 1; k < hosts.size(); ++k) {
    app.cmd({{"do", "pickBox"}, {"url", "http://" + hosts[k] + "/"}});
    ASSERT_TRUE(AppRun::wait_until([&] { return shown(hosts[k]); }, 30000)) << hosts[k] << backend(app);
    EXPECT_EQ(backend(app)["window"]["title"], "KNX Quillmere – Box " + std::to_string(k + 2));
  }
}

// A box that answers, then one where nothing listens yet: the window never shows the first box's
// page under the second one's name, but the app's waiting page, until the second box's page loads.
// A box given up with a long cause: the drawn status menu stays narrow, the cause wrapped into
// short greyed-out lines, and its lines agree that the box does not run.
TEST(AppGtk, GivenUpMenuStaysNarrow) {
  OWN_NETNS(300000);
  Drawn d;
  auto& [x, xdg_dir, env, bundle, home] = d;
  std::string cause;
  for (int i = 0; i < 12; ++i) cause += "Verlauf /Users/jemand/Library/Datenordner";
  bundle.box_script("echo 'Error: " + cause + "'\nexit 1\n");
  AppRun app(bundle, env, home, kStartMs);
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        app.advance(3000);
        return app.state()["boxStopped"] == true;
      },
      60000))
      << app.output();
  EXPECT_EQ(app.cmd({{"do", "menus"}})["status"][0]["title"],
            "Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet");
  json drawn;
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        drawn = backend(app)["ui"]["statusMenu"];
        return !drawn.empty() && drawn[0]["text"].get<std::string>().starts_with("Verlauf ");
      },
      10000))
      << drawn;
  EXPECT_EQ(drawn[0]["greyed"], true);
  for (const auto& i : drawn) {
    const std::string text = i["text"];
    EXPECT_NE(text, "Box startet …");
    EXPECT_FALSE(text.starts_with("Box läuft in der App")) << text;
  }
  // As wide as its usual items (about 450 px), not the 1,500 px of the cause on one line.
  EXPECT_LE(backend(app)["ui"]["statusMenuWidth"].get<int>(), 600) << drawn;
}

TEST(AppGtk, BoxNotReachableShowsTheWaitingPage) {
  OWN_NETNS(300000);
  Drawn d;
  auto& [x, xdg_dir, env, bundle, home] = d;

  HostPages pages;
  const auto first = pages.serve("127.0.0.2");
  const auto port = std::to_string(pages.port());
  const std::string a = "127.0.0.2:" + port, b = "127.0.0.3:" + port;
  HostPages::remote_only(home->path(),
                         json::array({{{"id", "BOX-00000002"}, {"name", "Erste"}, {"url", "http://" + a + "/"}},
                                      {{"id", "BOX-00000003"}, {"name", "Zweite"}, {"url", "http://" + b + "/"}}}));

  AppRun app(bundle, env, home, kStartMs);
  const auto host_shown = [&] { return page(app, "return document.getElementById('host')?.textContent ?? null;"); };
  ASSERT_TRUE(AppRun::wait_until([&] { return host_shown() == a; }, 60000)) << backend(app) << app.output();

  app.cmd({{"do", "pickBox"}, {"url", "http://" + b + "/"}});
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        const auto host = page(app, "return location.host;");
        return host.is_string() && host != a;
      },
      3000))
      << backend(app);
  EXPECT_LE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The waiting page: it names the box and says that it is tried again; the first box's page
  // is not there, also not while the second one is tried again.
  for (int i = 0; i < 3; ++i) {
    const auto text = page(app, "return document.body ? document.body.innerText : '';");
    if (text.is_string()) {
      EXPECT_NE(text.get<std::string>().find("Zweite nicht erreichbar"), std::string::npos) << text;
      EXPECT_NE(text.get<std::string>().find("erneut"), std::string::npos) << text;
    }
    EXPECT_NE(page(app, "return location.host;"), a);
    EXPECT_TRUE(host_shown().is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(backend(app)["window"]["title"], "KNX Quillmere – Zweite");

  // The second box starts: its page comes with the next try.
  const auto second = pages.serve("127.0.0.3");
  ASSERT_TRUE(AppRun::wait_until([&] { return host_shown() == b; }, 15000)) << backend(app);
  EXPECT_EQ(backend(app)["window"]["title"], "KNX Quillmere – Zweite");

  // A web process that ends (as above its memory limit) leaves no empty view: the page comes again.
  ASSERT_EQ(app.cmd({{"do", "endWebProcess"}})["ok"], true);
  ASSERT_TRUE(AppRun::wait_until([&] { return backend(app)["webProcessesEnded"] == 1; }, 10000)) << backend(app);
  EXPECT_TRUE(AppRun::wait_until([&] { return host_shown() == b; }, 15000)) << backend(app);
}

}  // namespace
}  // namespace qlm_app::test
