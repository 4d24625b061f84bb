// The background service and the login item, and the four switches around them.
#include <csignal>

#include "qlm_app/agent.hpp"
#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/texts.hpp"

namespace qlm_app {

namespace {
constexpr std::int64_t kServiceProbeMs = 500;
constexpr std::int64_t kChildAfterServiceOffMs = 2000;
constexpr std::int64_t kShowThisMacMs = 1500;
}  // namespace

AgentSpec service_spec(const std::string& bundle) {
  return {"at.brennick.knx-quillmere.box",
          {bundle + "/Contents/Resources/qlm-box"},
          {{"QLM_SERVICE", "1"}, {"QLM_PLATFORM", "Mac-App"}},
          true,
          "at.brennick.knx-quillmere.box.plist"};
}

// The login item starts the app through an "open" tool that is given the bundle; other than on
// Apple systems the tool is the one inside the bundle itself.
AgentSpec login_item_spec(const std::string& bundle) {
#ifdef __APPLE__
  const std::string open = "/usr/bin/open";
#else
  const std::string open = bundle + "/Contents/MacOS/open";
#endif
  return {"at.brennick.knx-quillmere.login", {open, "-a", bundle}, {}, false, std::nullopt};
}

// Probes the port until our box answers, with a pause of 500 ms between tries, and then calls the
// continuation once with the outcome. With tries = 30 that is at most 31 probes and 30 pauses, so
// 15 s plus the time of the probes. The continuation is moved from step to step and is dropped
// uncalled once the delegate is gone.
void AppDelegate::waitForService(int tries, std::function<void(bool)> continuation) {
  probe(port, [this, tries, continuation = std::move(continuation), w = life()](PortState state) mutable {
    if (w.expired()) return;
    if (state == PortState::ours || tries <= 0) {
      continuation(state == PortState::ours);
      return;
    }
    ports.dispatcher.after(kServiceProbeMs, [this, tries, continuation = std::move(continuation), w]() mutable {
      if (!w.expired()) waitForService(tries - 1, std::move(continuation));
    });
  });
}

void AppDelegate::toggleService() {
  // One registration or removal at a time: the service manager may still be at the last one.
  if (serviceBusy_) return;
  if (service.enabled()) {
    alert({L("Dienst ausschalten?"),
           L("Die Box läuft dann wieder nur, solange die App geöffnet ist. Wird die App beendet, stoppt die "
             "Energiesteuerung."),
           {L("Ausschalten"), L("Abbrechen")}},
          [this](int button) {
            // Tested again, as another switch may have begun while the alert was open.
            if (button != 0 || serviceBusy_) return;
            serviceBusy_ = true;
            service.unregister([this, w = life()](std::expected<void, std::string> r) {
              if (w.expired()) return;
              if (r) {
                serviceBusy_ = false;
                serviceOff();
                switchEnded();
                return;
              }
              // Not removed, or not confirmed: whether the service box still answers decides.
              probeWho(port, [this, why = r.error(), w](PortState state, std::optional<int> pid) {
                if (w.expired()) return;
                serviceBusy_ = false;
                // Our own child can answer on this port too, so only a reported PID other than the
                // child's counts as the service box; without a PID it does not count.
                const bool serviceBox = state == PortState::ours && pid && pid != boxPid();
                alert({L("Dienst nicht ausgeschaltet"),
                       why + "\n" +
                           (serviceBox ? serviceGoesOn(*pid)
                                       : qlm_app::fill(L("Auf Port %@ antwortet keine Box mehr, die App startet die Box selbst."),
                                                       std::to_string(port))),
                       {"OK"}},
                      [](int) {});
                if (serviceBox) {
                  external = true;
                  buildMenu();
                } else {
                  serviceOff();
                }
                switchEnded();
              });
            });
          });
    return;
  }
  // On: the files the service box reads, then the child stopped, then the registration. A
  // restart that waits after a crash would start a child beside the service.
  cancelRestart();
  savePortFile();
  (void)appToken();
  // Set before the child is stopped, so a second call during the stop returns at the top;
  // registered() clears it.
  serviceBusy_ = true;
  auto go_on = [this, w = life()] {
    if (w.expired()) return;
    service.register_([this, w](std::expected<void, std::string> r) {
      if (!w.expired()) registered(r);
    });
  };
  if (anyChildRunning()) {
    quitting = true;
    // The registration waits until the child has stopped, because registered() takes a box that
    // answers on the port with another PID for the service's.
    stopChildThen([this, go_on] {
      box.reset();
      go_on();
    });
  } else {
    go_on();
  }
}

void AppDelegate::serviceOff() {
  external = false;
  serviceSilent_ = false;
  // The conditions are read when the timer fires, not when it is set, so a "runLocal" switched off
  // within the 2 s keeps the child from starting.
  ports.dispatcher.after(kChildAfterServiceOffMs, [this, w = life()] {
    // (A child that runs already, in place of a silent service, goes on.)
    if (w.expired() || !saved_flag_true_by_default(ports.settings, "runLocal") || boxRunning()) return;
    quitting = false;
    restarts = 0;
    boxStopped = false;
    startBox();
  });
  buildMenu();
}

// Each fill replaces the first "%@" left, so the inner one must put in the port and the outer one
// the PID: 8790 and 412 give "Port 8790 (PID 412)".
std::string AppDelegate::serviceGoesOn(int pid) const {
  return qlm_app::fill(qlm_app::fill(L("Die Box läuft weiter als Dienst auf Port %@ (PID %@)."), std::to_string(port)),
                       std::to_string(pid));
}

// Carries out a quit that was held back during a switch. The calls here come after serviceBusy_ is
// cleared, and the flag is reset before terminate so that the quit is taken up once.
void AppDelegate::switchEnded() {
  if (!quitAfterSwitch_) return;
  quitAfterSwitch_ = false;
  terminate(false);
}

// Asks the health address for the state and, for our own box, its PID. The parse does not throw:
// on a body that is not JSON, find gives end() and the PID stays empty while the state is kept.
// The request holds no reference to the delegate, so callers must test their life token in the
// completion.
void AppDelegate::probeWho(int p, std::function<void(PortState, std::optional<int>)> completion) {
  ports.http.get("http://127.0.0.1:" + std::to_string(p) + "/api/health", {}, 1500,
                 [completion = std::move(completion)](Http::Reply reply) {
                   const auto state = probe_state(reply);
                   std::optional<int> pid;
                   if (state == PortState::ours) {
                     const auto v = nlohmann::json::parse(reply.body, nullptr, false);
                     if (const auto it = v.find("pid"); it != v.end() && it->is_number_integer())
                       pid = it->get<int>();
                   }
                   completion(state, pid);
                 });
}

// The service manager's answer to the registration. Refused, or not answered in time and not
// found done: the child box runs again, so that energy control goes on, and the alert says why;
// but where a box answers on the port (the child was stopped before, so it is the service's)
// none is started beside it, and the alert says so.
void AppDelegate::registered(const std::expected<void, std::string>& r) {
  if (!r) {
    probeWho(port, [this, why = r.error(), w = life()](PortState state, std::optional<int> pid) {
      if (w.expired()) return;
      serviceBusy_ = false;
      if (state == PortState::ours && pid && pid != boxPid()) {
        external = true;
        alert({L("Dienst nicht bestätigt"),
               why + "\n" +
                   qlm_app::fill(qlm_app::fill(L("Auf Port %@ antwortet eine Box (PID %@), die App startet keine eigene."),
                                               std::to_string(port)),
                                 std::to_string(*pid)),
               {"OK"}},
              [](int) {});
        buildMenu();
        switchEnded();
        return;
      }
      // What the service manager left without saying what it did with it.
      if (service.leftOver()) service.unregister([](std::expected<void, std::string>) {});
      alert({L("Dienst nicht eingerichtet"), why, {"OK"}}, [](int) {});
      // The answer can come while the app is stopping, and no new child may start then.
      if (stopping_) return;
      quitting = false;
      startBox();
      buildMenu();
      switchEnded();
    });
    return;
  }
  serviceBusy_ = false;
  auto wait = [this, w = life()] {
    if (w.expired()) return;
    // From here the service's box is the one in use, even before it answers; the result of the
    // wait is ignored, so page and menu are refreshed after the last try too.
    external = true;
    waitForService(30, [this, w](bool) {
      if (w.expired()) return;
      reloadWebView();
      buildMenu();
      switchEnded();
    });
  };
  if (service.needsApproval()) {
    alert({L("Bitte in den Systemeinstellungen erlauben"),
           L("Systemeinstellungen → Allgemein → Anmeldeobjekte und Erweiterungen → bei „KNX Quillmere“ den Schalter "
             "„Im Hintergrund erlauben“ einschalten. Danach startet die Box als Dienst."),
           {L("Systemeinstellungen öffnen"), L("Später")}},
          [this, wait](int button) {
            if (button == 0) service.openSettings();
            // Either button leads to the wait, which begins only once the alert is answered, as
            // the service needs the approval before it can run.
            wait();
          });
  } else {
    wait();
  }
}

void AppDelegate::toggleRunLocal() {
  if (saved_flag_true_by_default(ports.settings, "runLocal")) {
    alert({L("Box auf diesem Mac beenden?"),
           L("Die App wird reine Fernbedienung. Die Box auf diesem Mac steuert dann nichts mehr (Speicher, Wallbox, "
             "KNX). Einstellungen und Verlauf bleiben erhalten."),
           {L("Beenden"), L("Abbrechen")}},
          [this](int button) {
            if (button != 0) return;
            // Removed on the way; a removal not confirmed while the service box still answers is
            // said, as that box goes on steering.
            if (service.enabled())
              service.unregister([this, w = life()](std::expected<void, std::string> r) {
                if (w.expired() || r) return;
                probeWho(port, [this, why = r.error(), w](PortState state, std::optional<int> pid) {
                  if (w.expired() || state != PortState::ours || !pid || pid == boxPid()) return;
                  external = true;
                  alert({L("Dienst nicht ausgeschaltet"), why + "\n" + serviceGoesOn(*pid), {"OK"}}, [](int) {});
                  buildMenu();
                });
              });
            // Saved without waiting for the removal's answer, so the choice holds even when the
            // service stays.
            ports.settings.set("runLocal", false);
            quitting = true;
            // A restart still waiting would bring the child back after the signal.
            cancelRestart();
            if (boxRunning()) box->signal(SIGINT);
            keepAwake(false);
            if (isLocal()) {
              // The view leaves this Mac for the first saved box, else for the first found one;
              // with neither it stays where it is.
              const auto list = saved();
              if (!list.empty()) switchTo(list.front().url);
              else if (!found.empty()) switchTo(found.begin()->second.url);
            }
            buildMenu();
          });
    return;
  }
  ports.settings.set("runLocal", true);
  quitting = false;
  restarts = 0;
  boxStopped = false;
  keepAwake(true);
  startBox();
  // Switching loads the page at once when the window is made, so it is put off 1.5 s to give the
  // box just started time to come up.
  ports.dispatcher.after(kShowThisMacMs, [this, w = life()] {
    if (!w.expired()) switchTo(std::nullopt);
  });
  buildMenu();
}

void AppDelegate::toggleLogin() {
  auto done = [this, w = life()](std::expected<void, std::string> r) {
    if (w.expired()) return;
    if (!r)
      alert({L("Autostart nicht geändert"),
             r.error() + "\n" + L("Alternativ: Systemeinstellungen → Allgemein → Anmeldeobjekte."),
             {"OK"}},
            [](int) {});
    buildMenu();
  };
  if (loginItem.enabled()) loginItem.unregister(std::move(done));
  else loginItem.register_(std::move(done));
}

void AppDelegate::toggleOpenAtStart() {
  // An absent value reads as true, so the first call stores false.
  ports.settings.set("openAtStart", !saved_flag_true_by_default(ports.settings, "openAtStart"));
  buildMenu();
}

}  // namespace qlm_app
