/*
 * Drives AppDelegate and the helpers around it against the fakes in World, so that time, HTTP,
 * child processes and the user interface are all under the test's control. A test builds a World,
 * hands its ports to an AppDelegate, calls the app's methods, and then reads what the fakes
 * recorded. Waiting is done by advancing the fake dispatcher, and the checks sit one millisecond
 * on either side of several deadlines to pin them exactly. Tests that start the box process use
 * BundleWorld, which puts a bundle on disk; the others launch without one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "fakes.hpp"
#include "qlm_app/agent.hpp"
#include "qlm_app/control.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"
#include "qlm_app/timers.hpp"

namespace qlm_app {
namespace {

using test::World;

// Without a second argument there is no bundle, so tests that call startBox use
// BundleWorld::launch instead. The language is de_AT on purpose: the page addresses below must
// still end in the plain sl=de.
Launch launch_in(const std::string& home, std::optional<std::filesystem::path> bundle = std::nullopt) {
  return Launch{home, std::move(bundle), "0.39.2", {"de_AT"}};
}

TEST(AppTimers, VirtualClockRunsDueTimersInOrderAndTheirFollowers) {
  VirtualTimers t;
  std::vector<std::string> ran;
  t.add(300, [&] { ran.push_back("b@" + std::to_string(t.now_ms())); });
  t.add(100, [&] {
    ran.push_back("a@" + std::to_string(t.now_ms()));
    t.add(100, [&] { ran.push_back("a2@" + std::to_string(t.now_ms())); });
  });
  // The timer is cancelled before the clock moves at all, so its callback must not run even though
  // 200 ms is passed later.
  const auto gone = t.add(200, [&] { ran.push_back("never"); });
  t.cancel(gone);
  // At 199 only the 100 ms timer is due. Its callback adds a follower while the clock reads 100,
  // which makes that one due at 200, just out of reach.
  t.advance(199);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@100"}));
  // 199 + 101 = 300, so one step covers two timers. Each callback must see its own due time, a2 at
  // 200 and b at 300, not the end of the step.
  t.advance(101);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@100", "a2@200", "b@300"}));
  EXPECT_EQ(t.now_ms(), 300);
}

TEST(AppSettings, DefaultsAndRules) {
  MemorySettings s;
  EXPECT_EQ(saved_local_port(s), 8790);
  EXPECT_TRUE(saved_flag_true_by_default(s, "runLocal"));
  // A stored 0 counts as no port at all and gives the default 8790 again.
  s.set("localPort", 0);
  EXPECT_EQ(saved_local_port(s), 8790);
  s.set("localPort", 8795);
  EXPECT_EQ(saved_local_port(s), 8795);
  // Only a real boolean false turns the flag off. A text such as "nein", or the number 0 further
  // down, has the wrong type and leaves the default of true.
  s.set("runLocal", "nein");
  EXPECT_TRUE(saved_flag_true_by_default(s, "runLocal"));
  s.set("runLocal", false);
  EXPECT_FALSE(saved_flag_true_by_default(s, "runLocal"));
  s.set("openAtStart", 0);
  EXPECT_TRUE(saved_flag_true_by_default(s, "openAtStart"));
}

TEST(AppShell, KeepAwakeHoldsOneToken) {
  World w;
  AppDelegate app(w.ports(), launch_in("/h"));
  app.keepAwake(true);
  // The second call must find the held token and begin no other. With two begun and one ended, the
  // Mac would be kept awake for good.
  app.keepAwake(true);
  EXPECT_EQ(w.keep_awake.begun, 1);
  ASSERT_TRUE(app.awake);
  app.keepAwake(false);
  EXPECT_FALSE(app.awake);
  EXPECT_EQ(w.keep_awake.ended, 1);
}

TEST(AppShell, RemoteOnlyLaunchStartsOnTheFirstSavedBox) {
  World w;
  w.settings.set("runLocal", false);
  AppDelegate app(w.ports(), launch_in("/h"));
  // Saved before launching, because the launch chooses its first page from this list when runLocal
  // is off.
  app.setSaved({{"BOX-00000001", "Keller", "http://127.0.0.2:8791/"}, {"BOX-2", "Dach", "http://127.0.0.3:8790/"}});
  app.applicationDidFinishLaunching();
  EXPECT_EQ(app.currentURL(), "http://127.0.0.2:8791/");
  // No probe for a box on this Mac: only the status refresh of the saved box.
  for (const auto& url : w.http.asked) EXPECT_TRUE(url.starts_with("http://127.0.0.2:8791/api/")) << url;
  // With runLocal off, launching starts no child process and holds no keep-awake token.
  EXPECT_TRUE(w.proc.spawned.empty());
  EXPECT_FALSE(app.awake);
  EXPECT_EQ(w.ui.title, " –");
  ASSERT_GE(app.mainMenu.size(), 2u);
  EXPECT_EQ(app.mainMenu[1].title, "Anlagen");
  // The window opens at once with the saved box's page.
  EXPECT_TRUE(app.window.shown);
  EXPECT_EQ(app.window.title, "KNX Quillmere – Keller");
  EXPECT_EQ(app.window.url, "http://127.0.0.2:8791/?sl=de");
}

TEST(AppBoxList, SavedListPickAndRemove) {
  World w;
  AppDelegate app(w.ports(), launch_in("/h"));
  w.settings.set("boxes", "[{\"id\":\"x\"");  // unreadable
  // Broken JSON reads as an empty list rather than an error, and the setSaved below simply writes
  // over it.
  EXPECT_TRUE(app.saved().empty());
  const BoxEntry keller{"BOX-00000001", "Keller", "http://127.0.0.2:8791/"};
  const BoxEntry dach{"BOX-00000002", "Dach", "http://127.0.0.3:8790/"};
  app.setSaved({keller, dach});
  EXPECT_EQ(app.saved(), (std::vector<BoxEntry>{keller, dach}));
  // A saved box shown, nothing saved anew.
  app.pickBox(keller.url);
  EXPECT_EQ(app.currentURL(), keller.url);
  EXPECT_EQ(app.saved().size(), 2u);
  EXPECT_EQ(app.currentName(), "Keller");
  EXPECT_EQ(app.pageURL(), "http://127.0.0.2:8791/?sl=de");
  EXPECT_EQ(app.window.title, "KNX Quillmere – Keller");
  // A found box is saved when chosen, once.
  app.found["Box im Keller"] = {"BOX-00000003", "Garage", "http://127.0.0.4:8790/"};
  app.pickBox("http://127.0.0.4:8790/");
  app.pickBox("http://127.0.0.4:8790/");
  EXPECT_EQ(app.saved().size(), 3u);
  // Without a value: this Mac.
  app.pickBox(std::nullopt);
  EXPECT_TRUE(app.isLocal());
  EXPECT_EQ(app.currentName(), "Dieser Mac");
  // Removing the shown box with runLocal on: this Mac even with boxes saved.
  app.pickBox(keller.url);
  // Three boxes were saved; removing Keller leaves Dach and Garage. The view goes to this Mac, not
  // to Dach, because runLocal still has its default of true.
  app.removeCurrent();
  EXPECT_TRUE(app.isLocal());
  EXPECT_EQ(app.saved().size(), 2u);
  // With runLocal off: the first saved box.
  w.settings.set("runLocal", false);
  // Garage is shown and then removed, so Dach is the one entry left to fall back to.
  app.pickBox("http://127.0.0.4:8790/");
  app.removeCurrent();
  EXPECT_EQ(app.currentURL(), dach.url);
  // An unsaved address shows its host; something that is no URL shows itself and this Mac's page.
  app.switchTo("http://10.9.8.7:8790/");
  EXPECT_EQ(app.currentName(), "10.9.8.7");
  app.switchTo("kein url");
  EXPECT_EQ(app.currentName(), "kein url");
  EXPECT_EQ(app.base(), "http://127.0.0.1:8790/");
}

// Pairs a scripted HTTP reply with the state that probe_state must derive from it.
struct ProbeCase {
  Http::Reply reply;
  PortState state;
};

// A port is ours only on status 200 with a JSON object whose product matches; the right product
// under 404, or inside an array, is not enough. A failed connection means the port is free. A
// timeout counts as foreign, because something may be holding the port without answering.
TEST(AppSupervision, ProbeStates) {
  for (const auto& [reply, state] : std::vector<ProbeCase>{
           {{Http::Error::none, 200, R"({"product":"knx-quillmere","ok":true})"}, PortState::ours},
           {{Http::Error::none, 200, R"({"product":"other"})"}, PortState::foreign},
           {{Http::Error::none, 404, R"({"product":"knx-quillmere"})"}, PortState::foreign},
           {{Http::Error::none, 200, "<html>"}, PortState::foreign},
           {{Http::Error::none, 200, R"(["knx-quillmere"])"}, PortState::foreign},
           {{Http::Error::cannot_connect, 0, ""}, PortState::free},
           {{Http::Error::connection_lost, 0, ""}, PortState::free},
           {{Http::Error::cannot_find_host, 0, ""}, PortState::free},
           {{Http::Error::timed_out, 0, ""}, PortState::foreign},
           {{Http::Error::other, 0, ""}, PortState::foreign},
       })
    EXPECT_EQ(probe_state(reply), state) << reply.body << " " << static_cast<int>(reply.error);
}

// The script polls with kill -0, which sends no signal and only tests that the process exists,
// until the old app has gone. The bundle's path stays out of the script text and arrives as $0 in
// double quotes, so spaces or quotes in it cannot change the commands.
TEST(AppSupervision, RelaunchScriptNamesThePidAndTheBundleOnlyAsDollarZero) {
  const auto script = relaunch_script(31337);
  EXPECT_EQ(script,
            "while kill -0 31337 2>/dev/null; do sleep 0.3; done; sleep 0.5; \"$0/Contents/MacOS/open\" \"$0\"");
}

// A bundle folder with a box program that the fake process layer "starts".
struct BundleWorld : World {
  // The process id keeps test programs running in parallel apart. Two BundleWorlds alive at once
  // in one process would share this folder, and the first to end would delete it for both.
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("qlm-app-test-" + std::to_string(::getpid()));
  BundleWorld() {
    std::filesystem::create_directories(root / "KNX Quillmere.app/Contents/Resources");
    // The file only has to exist; it is never made executable, as the fake process layer does not
    // run it.
    std::ofstream(root / "KNX Quillmere.app/Contents/Resources/qlm-box") << "#!/bin/sh\n";
  }
  ~BundleWorld() { std::filesystem::remove_all(root); }
  Launch launch() { return Launch{root / "home", root / "KNX Quillmere.app", "0.39.2", {"de"}}; }
};

TEST(AppSupervision, ChildEnvironmentAndRestartsWithTheGoodRunRule) {
  BundleWorld w;
  AppDelegate app(w.ports(), w.launch());
  app.startBox();
  ASSERT_EQ(w.proc.spawned.size(), 1u);
  const auto& spec = w.proc.spawned[0];
  EXPECT_TRUE(spec.args.empty());
  EXPECT_EQ(spec.cwd, app.dataDir.string());
  // Counts instead of searching, so a variable that is passed twice fails too.
  auto has = [&](const std::string& e) { return std::ranges::count(spec.env, e) == 1; };
  EXPECT_TRUE(has("QLM_PORT=8790"));
  EXPECT_TRUE(has("QLM_DATA=" + app.dataDir.string()));
  EXPECT_TRUE(has("QLM_PLATFORM=Mac-App"));
  EXPECT_TRUE(has("QLM_APP_TOKEN=" + app.appToken()));
  EXPECT_TRUE(has("PATH=/usr/bin"));
  EXPECT_EQ(app.appToken().size(), 64u);

  // Failing at once: 5 restarts 3.0 s apart, then the box stays down, and says so.
  for (int i = 0; i < 5; ++i) {
    // Each round ends the newest child with a failure. In the first round one process has been
    // spawned; 2999 ms later there is still one, and at 3000 ms there are two.
    w.proc.end_last(1);
    w.dispatcher.advance(2999);
    EXPECT_EQ(w.proc.spawned.size(), static_cast<std::size_t>(i + 1));
    w.dispatcher.advance(1);
    EXPECT_EQ(w.proc.spawned.size(), static_cast<std::size_t>(i + 2));
  }
  // The sixth process fails as well. One start and five restarts make 6 spawns, and a full minute
  // must not bring a seventh.
  w.proc.end_last(1);
  w.dispatcher.advance(60000);
  EXPECT_EQ(w.proc.spawned.size(), 6u);
  EXPECT_TRUE(app.boxStopped);
  EXPECT_EQ(w.log.lines.back(), "Box nach 5 Neustarts angehalten");
}

TEST(AppSupervision, LongRunsAndOrderedEndsDoNotUseUpTheRestarts) {
  BundleWorld w;
  AppDelegate app(w.ports(), w.launch());
  app.startBox();
  for (int i = 0; i < 8; ++i) {
    // A run of 61 s is long enough to clear the count, so each of the eight failures is again the
    // first and restarts stays at 1. Without that rule the box would be given up after the fifth.
    w.dispatcher.advance(61000);
    w.proc.end_last(137);
    w.dispatcher.advance(3000);
    EXPECT_EQ(app.restarts, 1);
  }
  // This child ends with status 0 right after its start. It is restarted like the others, but the
  // end is not counted, so restarts stays at 1.
  w.proc.end_last(0);  // a restored backup
  w.dispatcher.advance(3000);
  EXPECT_EQ(app.restarts, 1);
  // One start, eight restarts in the loop and one after the orderly end make 10.
  EXPECT_EQ(w.proc.spawned.size(), 10u);
  EXPECT_FALSE(app.boxStopped);
}

TEST(AppShell, QuitQuestionAndOrderlyStop) {
  BundleWorld w;
  AppDelegate app(w.ports(), w.launch());
  app.startBox();
  auto child = w.proc.children.back();
  EXPECT_EQ(app.applicationShouldTerminate(false), TerminateReply::later);
  ASSERT_NE(app.pendingAlert(), nullptr);
  EXPECT_EQ(app.pendingAlert()->message, "Energiesteuerung beenden?");
  EXPECT_EQ(app.pendingAlert()->buttons,
            (std::vector<std::string>{"Als Dienst weiterlaufen lassen", "Trotzdem beenden", "Abbrechen"}));
  // Answers are indexes into the button list above. Cancelling must leave the child without a
  // signal and the app able to ask again.
  app.answerAlert(2);  // Abbrechen
  EXPECT_FALSE(app.quitting);
  EXPECT_TRUE(child->signals.empty());
  EXPECT_EQ(app.applicationShouldTerminate(false), TerminateReply::later);
  app.answerAlert(1);  // Trotzdem beenden
  EXPECT_TRUE(app.quitting);
  EXPECT_EQ(child->signals, std::vector<int>{SIGINT});
  // A child that ignores SIGINT: SIGTERM once, at 8.0 s and not at 7.9 s, then the end.
  w.dispatcher.advance(7900);
  EXPECT_EQ(child->signals, std::vector<int>{SIGINT});
  EXPECT_EQ(w.ui.terminated, 0);
  w.dispatcher.advance(100);
  EXPECT_EQ(child->signals, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(w.ui.terminated, 1);
  // The stop sequence has to finish for good: no timer left over may terminate the app a second
  // time.
  w.dispatcher.advance(10000);
  EXPECT_EQ(w.ui.terminated, 1);
}

TEST(AppShell, NoQuestionFromAnotherProcessOrAfterPowerOff) {
  // Two ways to skip the question. With false, the quit request comes from another process, which
  // is what the argument true says; with true, willPowerOff has run first and the argument is
  // false.
  for (bool power_off : {false, true}) {
    BundleWorld w;
    AppDelegate app(w.ports(), w.launch());
    app.startBox();
    if (power_off) app.willPowerOff();
    EXPECT_EQ(app.applicationShouldTerminate(!power_off), TerminateReply::later);
    EXPECT_EQ(app.pendingAlert(), nullptr);
    EXPECT_EQ(w.proc.children.back()->signals, std::vector<int>{SIGINT});
    w.proc.children.back()->alive = false;  // ends within the first 100 ms
    // The child's end is noticed at the next 100 ms check, not at the moment it happens: nothing
    // at 99 ms, terminated at 100 ms.
    w.dispatcher.advance(99);
    EXPECT_EQ(w.ui.terminated, 0);
    w.dispatcher.advance(1);
    EXPECT_EQ(w.ui.terminated, 1);
  }
  // Without a child: at once.
  World w;
  AppDelegate app(w.ports(), launch_in("/h"));
  EXPECT_EQ(app.applicationShouldTerminate(false), TerminateReply::now);
}

TEST(AppShell, ControlCommands) {
  World w;
  AppDelegate app(w.ports(), launch_in("/h"));
  std::int64_t advanced = 0;
  // The comma operator adds the time first and then yields true, which becomes the command's "ok".
  // The other hooks stay null because no command here needs them.
  ControlHooks hooks{[&](std::int64_t ms) { return advanced += ms, true; }, nullptr, nullptr, nullptr};
  EXPECT_EQ(handle_control(app, {{"do", "advance"}, {"ms", 1500}}, hooks)["ok"], true);
  EXPECT_EQ(advanced, 1500);
  EXPECT_EQ(handle_control(app, {{"do", "reopen"}}, hooks)["ok"], true);
  const auto s = handle_control(app, {{"do", "state"}}, hooks)["state"];
  EXPECT_EQ(s["window"]["shown"], true);
  EXPECT_EQ(s["window"]["title"], "KNX Quillmere – Dieser Mac");
  EXPECT_EQ(s["port"], 8790);
  // There is no alert to answer, so the command reports failure instead of acting.
  EXPECT_EQ(handle_control(app, {{"do", "answer"}}, hooks)["ok"], false);
  EXPECT_EQ(handle_control(app, {{"do", "quit"}}, hooks)["reply"], "now");
  EXPECT_EQ(w.ui.terminated, 1);
}

// A service manager that asks the user's approval after registering.
struct ApprovalAgents : AgentBackend {
  bool registered = false;
  int settings_opened = 0;
  std::expected<void, std::string> registerAgent(const AgentSpec&) override {
    registered = true;
    return {};
  }
  std::expected<void, std::string> unregisterAgent(const AgentSpec&) override {
    registered = false;
    return {};
  }
  // Only a spec with smPlist can be enabled, and needsApproval follows this directly, so the
  // approval is never granted as long as the agent is registered.
  bool enabled(const AgentSpec& s) const override { return registered && s.smPlist.has_value(); }
  bool needsApproval(const AgentSpec& s) const override { return enabled(s); }
  void openSettings() override { ++settings_opened; }
  void kickstart(const AgentSpec&) override {}
};

TEST(AppService, ApprovalAlertThenTheWaitOfThirtyTries) {
  for (int button : {0, 1}) {
    World w;
    ApprovalAgents agents;
    auto ports = w.ports();
    // The ports hold a plain pointer, so agents must be declared before app and outlive it.
    ports.agents = &agents;
    AppDelegate app(ports, launch_in("/nonexistent-home"));
    app.toggleService();
    ASSERT_NE(app.pendingAlert(), nullptr);
    EXPECT_EQ(app.pendingAlert()->message, "Bitte in den Systemeinstellungen erlauben");
    EXPECT_EQ(app.pendingAlert()->buttons, (std::vector<std::string>{"Systemeinstellungen öffnen", "Später"}));
    // Drops the requests made so far, so that the count below begins with the answer to the alert.
    w.http.asked.clear();
    // Both buttons go on to the same wait; they differ only in whether the system settings are
    // opened.
    app.answerAlert(button);
    EXPECT_EQ(agents.settings_opened, button == 0 ? 1 : 0);
    EXPECT_TRUE(app.external);
    // Nothing answers: 31 probes 0.5 s apart, then the wait is over.
    w.dispatcher.advance(30 * 500);
    EXPECT_EQ(w.http.asked.size(), 31u);
    w.dispatcher.advance(5000);
    EXPECT_EQ(w.http.asked.size(), 31u);
  }
}

TEST(AppService, LaunchWaitsForARegisteredServiceThatNeverAnswers) {
  World w;
  ApprovalAgents agents;
  // Registered before the launch, so the app must wait for the service and not start a child of
  // its own.
  agents.registered = true;
  auto ports = w.ports();
  ports.agents = &agents;
  AppDelegate app(ports, launch_in("/nonexistent-home"));
  // The probes of the service's port, without the status refresh.
  const auto probes = [&] { return std::ranges::count_if(w.http.asked, [](const std::string& u) { return u.ends_with("/api/health"); }); };
  app.applicationDidFinishLaunching();
  EXPECT_TRUE(app.external);
  EXPECT_TRUE(w.proc.spawned.empty());
  EXPECT_EQ(probes(), 1);
  w.dispatcher.advance(9999);
  // One probe at 0 ms and then one each 500 ms: the last before 9999 is at 9500, which makes 20.
  EXPECT_EQ(probes(), 20);
  EXPECT_FALSE(app.window.shown);
  // At 10000 ms the 21st probe ends the wait, and the window opens although nothing has answered.
  w.dispatcher.advance(1);
  EXPECT_EQ(probes(), 21);
  EXPECT_TRUE(app.window.shown);
  w.dispatcher.advance(60000);
  EXPECT_EQ(probes(), 21);
  // Quitting asks nothing and stops nothing.
  EXPECT_EQ(app.applicationShouldTerminate(false), TerminateReply::now);
}

}  // namespace
}  // namespace qlm_app
