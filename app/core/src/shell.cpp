// The app's start, its main menu, keeping the Mac awake, and the orderly end.
#include <algorithm>
#include <csignal>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"

namespace qlm_app {

namespace {

constexpr std::int64_t kRefreshMs = 5000;
constexpr std::int64_t kStopCheckMs = 100;
constexpr int kStopChecks = 80;  // 8 s after SIGINT, SIGTERM
constexpr std::int64_t kWindowAfterStartMs = 1500;

MenuItem entry(std::string title, std::string action, std::string key, std::vector<MenuItem> submenu = {}) {
  MenuItem i;
  i.title = std::move(title);
  i.action = std::move(action);
  i.key = std::move(key);
  i.submenu = std::move(submenu);
  return i;
}

std::vector<MenuItem> build_main_menu() {
  return {
      entry("KNX Quillmere", "", "",
            {entry(L("KNX Quillmere ausblenden"), "hide", "h"), entry(L("KNX Quillmere beenden"), "terminate", "q")}),
      entry(L("Bearbeiten"), "", "",
            {entry(L("Ausschneiden"), "cut", "x"), entry(L("Kopieren"), "copy", "c"),
             entry(L("Einsetzen"), "paste", "v"), entry(L("Alles auswählen"), "selectAll", "a")}),
      entry(L("Fenster"), "", "", {entry(L("Schließen"), "performClose", "w"), entry(L("Neu laden"), "reload", "r")}),
  };
}

AgentBackend& backend_of(const Ports& p) {
  static NoAgents none;
  return p.agents ? *p.agents : none;
}

}  // namespace

AppDelegate::AppDelegate(Ports p, Launch l)
    : defaultPort(qlm_app::defaultPort),
      port(saved_local_port(p.settings)),
      home(l.home),
      dataDir(l.home / "Library/Application Support/KNX Quillmere/daten"),
      logDir(l.home / "Library/Logs/KNX Quillmere"),
      devData(l.home / "Developer/tarrowind/data"),
      launch(std::move(l)),
      mainMenu(build_main_menu()),
      service(service_spec(launch.bundle ? launch.bundle->string() : ""), backend_of(p)),
      loginItem(login_item_spec(launch.bundle ? launch.bundle->string() : ""), backend_of(p)),
      ports(p) {
  // The service manager learned a new answer in the background: the menus show it.
  if (ports.agents)
    ports.agents->changed = [this] {
      if (!stopping_) buildMenu();
    };
  if (ports.agents) ports.agents->noted = [this](const std::string& line) { ports.log.line(line); };
}

AppDelegate::~AppDelegate() {
  if (ports.agents) {
    ports.agents->changed = nullptr;
    ports.agents->noted = nullptr;
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  auto& settings = ports.settings;
  // 1. The status item and the sites entry of the main menu.
  status = " –";
  ports.ui.set_status_title(*status);
  anlageMenu.title = L("Anlagen");
  mainMenu.insert(mainMenu.begin() + 1, entry(anlageMenu.title, "", ""));
  sitesEntry_ = 1;
  ports.ui.set_main_menu(mainMenu);
  buildMenu();
  // 2. Keep-awake while a box runs on this Mac.
  const bool runLocal = saved_flag_true_by_default(settings, "runLocal");
  keepAwake(runLocal);
  // 3. An app without a box of its own starts on a box it can reach.
  if (!runLocal && !saved_current(settings)) {
    if (auto boxes = saved(); !boxes.empty()) settings.set("current", boxes.front().url);
  }
  // 4. The power-off notice reaches willPowerOff through the backend.
  // 5. The box on this Mac.
  const bool openAtStart = saved_flag_true_by_default(settings, "openAtStart");
  auto open_window = [this, w = life()] {
    if (w.expired()) return;
    if (saved_flag_true_by_default(ports.settings, "openAtStart")) showWindow();
  };
  // Whether the service is registered is asked first: the service manager may take its time.
  if (runLocal) {
    service.ask([this, open_window, w = life()](std::optional<bool> registered) {
      if (w.expired()) return;
      // No answer: a box that answers on the port is taken as it is; else the app's own child
      // runs, said in the log and named as the app's in the menu.
      if (!registered) {
        ports.log.line("Der Dienstverwalter sagt nicht, ob der Dienst der Box eingerichtet ist (keine Antwort)");
        serviceSilent_ = true;
      }
      startLocal(registered.value_or(false), open_window);
    });
  } else if (openAtStart) {
    showWindow();
  }
  // 6. Browsing for other boxes.
  startBrowsing();
  // 7. The status refresh every 5 s, and once now.
  ports.dispatcher.after(kRefreshMs, [this, w = life()] {
    if (!w.expired()) tick();
  });
  refresh();
}

// Step 5 of the launch: the service box waited for, or the port searched and the child started.
void AppDelegate::startLocal(bool registered, const std::function<void()>& open_window) {
  if (quitting) return;
  if (registered) {
    external = true;
    buildMenu();
    waitForService(20, [this, open_window, w = life()](bool answered) {
      if (w.expired()) return;
      // Registered, but no box answers: this computer is not left without one.
      if (!answered && saved_flag_true_by_default(ports.settings, "runLocal") && !quitting) {
        ports.log.line("Der Dienst der Box antwortet nicht, die App startet die Box selbst");
        serviceSilent_ = true;
        startBox();
        buildMenu();
      }
      open_window();
    });
  } else {
    findPort([this, open_window](bool ours) {
      if (ours) {
        external = true;
        open_window();
      } else {
        if (serviceSilent_) ports.log.line("Die App startet die Box selbst");
        startBox();
        ports.dispatcher.after(kWindowAfterStartMs, open_window);
      }
    });
  }
}

void AppDelegate::tick() {
  refresh();
  ports.dispatcher.after(kRefreshMs, [this, w = life()] {
    if (!w.expired()) tick();
  });
}

void AppDelegate::keepAwake(bool on) {
  if (on && !awake) awake = ports.keep_awake.begin("KNX Quillmere steuert die Anlage");
  if (!on && awake) {
    ports.keep_awake.end(*awake);
    awake.reset();
  }
}

void AppDelegate::willPowerOff() { poweringOff = true; }

bool AppDelegate::applicationShouldHandleReopen() {
  showWindow();
  return true;
}

void AppDelegate::mainMenuAction(const std::string& action) {
  // Once the quit stops the box, the switches change nothing: each would start a child that the
  // quit then had to end.
  if (stopping_ && (action == "toggleService" || action == "toggleRunLocal")) return;
  if (action == "terminate") terminate(false);
  else if (action == "reload") {
    reloadWebView();
  } else if (action == "performClose") {
    window.shown = false;
  } else if (action == "toggleService") {
    toggleService();
  } else if (action == "toggleRunLocal") {
    toggleRunLocal();
  } else if (action == "toggleLogin") {
    toggleLogin();
  } else if (action == "toggleOpenAtStart") {
    toggleOpenAtStart();
  }
  // hide and the editing actions belong to the drawn backend.
}

void AppDelegate::alert(Alert a, std::function<void(int)> answer) {
  alerts_.emplace_back(std::move(a), std::move(answer));
  if (alerts_.size() == 1) ports.ui.show_alert(alerts_.front().first);
}

void AppDelegate::answerAlert(int button) {
  if (alerts_.empty()) return;
  auto answer = std::move(alerts_.front().second);
  alerts_.pop_front();
  answer(button);
  if (!alerts_.empty()) ports.ui.show_alert(alerts_.front().first);
}

void AppDelegate::terminate(bool fromOtherProcess) {
  if (applicationShouldTerminate(fromOtherProcess) == TerminateReply::now) ports.ui.terminate();
}

TerminateReply AppDelegate::applicationShouldTerminate(bool fromOtherProcess) {
  if (stopping_) return TerminateReply::later;
  // The switch to or from the service is under way (the child stopped, the service manager not
  // yet answered): the quit waits for its end and is then asked again, so that it knows which
  // box runs.
  if (serviceBusy_) {
    quitAfterSwitch_ = true;
    return TerminateReply::later;
  }
  // 2. The question, unless the stop was ordered, comes from elsewhere or the system powers off.
  if (!quitting && !fromOtherProcess && !poweringOff && boxRunning() && (serviceSilent_ || !serviceEnabled())) {
    if (quitQuestionOpen_) return TerminateReply::later;
    quitQuestionOpen_ = true;
    ports.ui.bring_to_front();
    alert({L("Energiesteuerung beenden?"),
           L("Wird KNX Quillmere beendet, steuert die Box nichts mehr (Speicher, Wallbox, KNX), bis die App wieder "
             "läuft. Als Dienst läuft die Box auch ohne geöffnete App weiter."),
           {L("Als Dienst weiterlaufen lassen"), L("Trotzdem beenden"), L("Abbrechen")}},
          [this](int button) {
            quitQuestionOpen_ = false;
            if (button == 0) {
              toggleService();
            } else if (button == 1) {
              continueQuit();
            }
          });
    return TerminateReply::later;
  }
  // 3. to 5. Every child the app started is stopped: the box, and an earlier one that has not
  // ended yet.
  quitting = true;
  if (anyChildRunning()) {
    stopping_ = true;
    stopChildThen([this] { ports.ui.terminate(); });
    return TerminateReply::later;
  }
  return TerminateReply::now;
}

void AppDelegate::continueQuit() {
  quitting = true;
  if (anyChildRunning()) {
    stopping_ = true;
    stopChildThen([this] { ports.ui.terminate(); });
  } else {
    ports.ui.terminate();
  }
}

bool AppDelegate::anyChildRunning() const {
  return boxRunning() || std::ranges::any_of(earlier_, [](const auto& c) { return c->running(); });
}

// SIGINT to every child that runs, then a look every 100 ms whether one still runs; 8 s after
// the signal SIGTERM to those that do. Then `then`. The looks only read the processes, on the
// app's clock. (A box takes a second SIGINT as the first: one orderly stop.)
void AppDelegate::stopChildThen(std::function<void()> then) {
  if (boxRunning()) box->signal(SIGINT);
  for (const auto& c : earlier_)
    if (c->running()) c->signal(SIGINT);
  checkChildStopped(0, std::move(then));
}

void AppDelegate::checkChildStopped(int checks, std::function<void()> then) {
  ports.dispatcher.after(kStopCheckMs, [this, checks, then = std::move(then), w = life()]() mutable {
    if (w.expired()) return;
    const int n = checks + 1;
    if (anyChildRunning() && n < kStopChecks) {
      checkChildStopped(n, std::move(then));
      return;
    }
    if (boxRunning()) box->signal(SIGTERM);
    for (const auto& c : earlier_)
      if (c->running()) c->signal(SIGTERM);
    then();
  });
}

}  // namespace qlm_app
