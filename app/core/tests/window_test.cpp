// The page window over a recording web view on the virtual clock: the login cookie and its
// order, the policies, the reload after a failed load, downloads and the page's messages.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes.hpp"
#include "qlm_app/web_view.hpp"
#include "qlm_test/support.hpp"

namespace qlm_app {
namespace {

using test::World;

// The address every expected load in this file is built from, except after switching to another
// box, which brings its own host and port.
const std::string kPage = "http://127.0.0.1:8790/?sl=de";

// The order of the members matters: app is built from w's ports and the path of home, so both have
// to stand before it, and both outlive it when the fixture is destroyed.
struct Fixture {
  qlm_test::TempDir home;
  World w;
  AppDelegate app{w.ports_with_web(), Launch{home.path(), std::nullopt, "0.39.2", {"de_AT"}}};
  // The window shown, the cookie steps answered and the record of calls emptied.
  void shown() {
    app.showWindow();
    w.web.answer_cookies();
    w.web.calls.clear();
  }
};

// Value, age and flags differ from what the app sets, so a leftover cannot be mistaken for the
// fresh cookie; only the domain varies between calls.
Cookie stale(std::string domain) { return Cookie{"qlm_session", "alt", std::move(domain), "/", -1, false, ""}; }

TEST(AppWindow, FirstShowMakesTheWindowAndSetsTheCookieInOrder) {
  Fixture f;
  auto& web = f.w.web;
  web.store = {stale("localhost"), stale(".127.0.0.1"), stale("127.0.0.1"), stale("127.0.0.2"),
               Cookie{"qlm_lang", "en", "127.0.0.1", "/", -1, false, ""}};
  f.app.showWindow();
  ASSERT_TRUE(web.spec);
  EXPECT_EQ(web.spec->width, 1180);
  EXPECT_EQ(web.spec->height, 860);
  EXPECT_EQ(web.spec->user_script, "window.QLM_APP = true;");
  EXPECT_EQ(web.spec->message_handler, "qlm");
  EXPECT_EQ(web.title, "KNX Quillmere – Dieser Mac");
  // Nothing is loaded before the store has answered, the deletions have all reported back and
  // the set has reported back.
  EXPECT_EQ(web.calls, (std::vector<std::string>{"make", "fetch", "show"}));
  // The callback is moved out before it runs, which leaves the fake's slot empty instead of
  // holding a callback that has already been used.
  std::exchange(web.fetched, nullptr)(web.store);
  EXPECT_EQ(web.calls, (std::vector<std::string>{"make", "fetch", "show", "delete localhost", "delete .127.0.0.1",
                                                 "delete 127.0.0.1"}));
  // Two of the three deletions report back here. The last recorded call has to remain the third
  // deletion, because setting the cookie while one is still pending could let that deletion remove
  // the new cookie.
  for (int i = 0; i < 2; ++i) {
    web.deletions.front()();
    web.deletions.pop_front();
    EXPECT_EQ(web.calls.back(), "delete 127.0.0.1");
  }
  web.deletions.front()();
  web.deletions.pop_front();
  EXPECT_EQ(web.calls.back(), "set");
  ASSERT_EQ(web.set_cookies.size(), 1u);
  const auto& c = web.set_cookies[0];
  EXPECT_EQ(c.name, "qlm_session");
  EXPECT_EQ(c.value, f.app.appToken());
  EXPECT_EQ(c.domain, "127.0.0.1");
  EXPECT_EQ(c.path, "/");
  // Thirty days in seconds: 30 * 86400 = 2592000.
  EXPECT_EQ(c.max_age_s, 2592000);
  EXPECT_TRUE(c.http_only);
  EXPECT_EQ(c.same_site, "strict");
  web.set_done();
  EXPECT_EQ(web.calls.back(), "load " + kPage);
}

TEST(AppWindow, ATokenThatCannotBeACookieLoadsAtOnce) {
  Fixture f;
  std::filesystem::create_directories(f.app.dataDir);
  // The semicolon separates the pairs of a Cookie header, so this token cannot be a cookie value.
  // The whole cookie sequence is then left out: no fetch is recorded, and the load comes between
  // make and show. The file is written after the app is constructed, so the token must not be read
  // before the window is shown.
  std::ofstream(f.app.dataDir / "app-token") << "0123456789abcdef;0123456789abcdef\n";
  f.app.showWindow();
  EXPECT_EQ(f.w.web.calls, (std::vector<std::string>{"make", "load " + kPage, "show"}));
}

TEST(AppWindow, ShowingAgainLoadsOnlyWhenTheBoxDoesNotAnswer) {
  Fixture f;
  auto& web = f.w.web;
  f.shown();
  f.app.webDidCommit();
  // The flag is set directly, without a probe. The record is not cleared between the two shows, so
  // the second expectation still begins with the first "show".
  f.app.reachable = true;
  f.app.showWindow();
  EXPECT_EQ(web.calls, (std::vector<std::string>{"show"}));
  f.app.reachable = false;
  f.app.showWindow();
  EXPECT_EQ(web.calls, (std::vector<std::string>{"show", "load " + kPage, "show"}));
}

TEST(AppWindow, AFailedLoadIsTriedAgainEveryTwoSecondsAndAStalledOneAfterSixty) {
  Fixture f;
  auto& web = f.w.web;
  f.shown();
  // Each failure starts one wait of 2000 ms: nothing happens at 1900, and the load comes with the
  // last 100. The second round shows that the retry's own failure starts the next wait.
  for (int round = 0; round < 2; ++round) {
    f.app.webDidFailProvisional();
    f.w.dispatcher.advance(1900);
    EXPECT_TRUE(web.calls.empty()) << round;
    f.w.dispatcher.advance(100);
    EXPECT_EQ(web.calls, (std::vector<std::string>{"load " + kPage})) << round;
    web.calls.clear();
  }
  // A load that never commits is stopped after 60 s; a failure the stop reports as well makes
  // no second retry.
  f.w.dispatcher.advance(59999);
  EXPECT_TRUE(web.calls.empty());
  // The 60 s count from the last retry's load: 59999 + 1 = 60000 brings the stop. The failure
  // reported right after it joins the retry already waiting, so 2000 ms later there is one load
  // and not two.
  f.w.dispatcher.advance(1);
  f.app.webDidFailProvisional();
  f.w.dispatcher.advance(2000);
  EXPECT_EQ(web.calls, (std::vector<std::string>{"stop", "load " + kPage}));
  // A committed load is left alone.
  f.app.webDidCommit();
  web.calls.clear();
  // Two minutes exceed both the retry wait and the stall limit, so a timer that survived the
  // commit would show up in the record.
  f.w.dispatcher.advance(120000);
  EXPECT_TRUE(web.calls.empty());
}

TEST(AppWindow, NavigationPolicy) {
  Fixture f;
  f.w.settings.set("current", "http://192.168.1.20:8790/");
  // The download flag is decided before the host: the first row names a foreign site, yet it is
  // downloaded and not opened outside. Without the flag, a foreign host is cancelled in the view
  // and its address goes to the opener.
  struct Case {
    NavigationAction action;
    Policy policy;
    bool opened;
  } cases[] = {
      {{true, "https://example.invalid/x.zip"}, Policy::download, false},
      {{false, std::nullopt}, Policy::allow, false},
      {{false, "http://127.0.0.1:8790/api/state"}, Policy::allow, false},
      {{false, "http://localhost:8790/"}, Policy::allow, false},
      {{false, "http://192.168.1.20:8790/#system"}, Policy::allow, false},
      {{false, "https://example.invalid/"}, Policy::cancel, true},
      {{false, "blob:http://192.168.1.20:8790/5f1c"}, Policy::allow, false},
      {{false, "data:text/csv,a;b"}, Policy::allow, false},
  };
  for (const auto& c : cases) {
    f.w.opener.opened.clear();
    EXPECT_EQ(f.app.decideNavigation(c.action), c.policy) << c.action.url.value_or("(none)");
    EXPECT_EQ(f.w.opener.opened, c.opened ? std::vector<std::string>{*c.action.url} : std::vector<std::string>{});
  }
  // Two absent hosts count as equal.
  f.w.settings.set("current", "about:blank");
  EXPECT_EQ(f.app.decideNavigation({false, "about:srcdoc"}), Policy::allow);
  EXPECT_TRUE(f.w.opener.opened.empty());
}

TEST(AppWindow, ResponsePolicy) {
  // An attachment is downloaded whatever the last flag says, and the capital A shows that case
  // does not count. Without a disposition the last flag decides: false downloads, true displays.
  struct Case {
    NavigationResponse response;
    Policy policy;
  } cases[] = {
      {{true, "Attachment; filename=x", true}, Policy::download},
      {{true, std::nullopt, false}, Policy::download},
      {{true, "inline", true}, Policy::allow},
      {{true, std::nullopt, true}, Policy::allow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppDelegate::decideResponse(c.response), c.policy) << c.response.content_disposition.value_or("-");
}

TEST(AppWindow, DownloadsAndUploads) {
  Fixture f;
  auto& web = f.w.web;
  f.app.showWindow();
  std::filesystem::create_directories(f.app.downloadsDir());
  const auto target = f.app.downloadsDir() / "qlm-backup.zip";
  std::ofstream(target) << "old";
  std::vector<std::optional<std::string>> got;
  // Collects every answer in order, so the final comparison also proves that each request was
  // answered exactly once: nothing for the cancelled panel, then the chosen path.
  auto keep = [&](std::optional<std::string> p) { got.push_back(std::move(p)); };
  // Cancelled: no destination, and the file that stands there stays.
  f.app.downloadDestination("qlm-backup.zip", keep);
  EXPECT_EQ(web.save_asked, std::make_pair(f.app.downloadsDir().string(), std::string("qlm-backup.zip")));
  web.save_done(std::nullopt);
  // Chosen: the old file is gone before the download writes.
  f.app.downloadDestination("qlm-backup.zip", keep);
  web.save_done(target.string());
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::nullopt, target.string()}));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The script tests for the function before calling it, so a page that does not define it raises
  // no error.
  f.app.downloadEnded(true);
  f.app.downloadEnded(false);
  EXPECT_EQ(web.scripts, (std::vector<std::string>{"window.qlmDownloaded && window.qlmDownloaded(true)",
                                                   "window.qlmDownloaded && window.qlmDownloaded(false)"}));
  std::vector<std::string> files;
  f.app.openPanel(true, [&](std::vector<std::string> v) { files = std::move(v); });
  EXPECT_EQ(web.calls.back(), "open several");
  EXPECT_EQ(files, (std::vector<std::string>{"/tmp/a.zip"}));
}

TEST(AppWindow, PageMessages) {
  Fixture f;
  f.app.applicationDidFinishLaunching();
  // None of these may open a popup, and the number shows that a body which is not a string is
  // tolerated.
  for (const auto& body : {nlohmann::json("addBox"), nlohmann::json("other"), nlohmann::json(7)})
    f.app.scriptMessage(body);
  EXPECT_TRUE(f.w.web.popups.empty());
  f.app.scriptMessage("menu");
  ASSERT_EQ(f.w.web.popups.size(), 1u);
  EXPECT_EQ(f.w.web.popups[0].title, f.app.anlageMenu.title);
  EXPECT_EQ(f.w.web.popups[0].submenu.size(), f.app.anlageMenu.submenu.size());
}

TEST(AppWindow, SwitchingSetsTheTitleAndLoadsTheOtherBox) {
  Fixture f;
  f.shown();
  // The box is saved before it is picked, since the title takes the name from the saved entry with
  // that address.
  f.app.setSaved({{"BOX-2", "Keller", "http://127.0.0.2:8791/"}});
  f.app.pickBox("http://127.0.0.2:8791/");
  EXPECT_EQ(f.w.web.title, "KNX Quillmere – Keller");
  EXPECT_EQ(f.w.web.url(), "http://127.0.0.2:8791/?sl=de");
  // Until its page has loaded, the view shows the app's page that names it.
  EXPECT_NE(f.w.web.waiting.find("<h1>Keller nicht erreichbar</h1>"), std::string::npos) << f.w.web.waiting;
  EXPECT_NE(f.w.web.waiting.find("versucht es alle 2 Sekunden erneut"), std::string::npos);
  // A box name is free text placed into HTML, so angle brackets and the ampersand must arrive as
  // entities; unescaped, the name would be read as a tag.
  f.app.setSaved({{"BOX-3", "<Keller & Co>", "http://127.0.0.3:8791/"}});
  f.app.pickBox("http://127.0.0.3:8791/");
  EXPECT_NE(f.w.web.waiting.find("<h1>&lt;Keller &amp; Co&gt; nicht erreichbar</h1>"), std::string::npos)
      << f.w.web.waiting;
}

}  // namespace
}  // namespace qlm_app
