#pragma once
// The app's one controller: its state and every operation of the app, on the main thread.
// The operations are split by topic over shell.cpp (launch, quit, keep-awake, main menu),
// supervision.cpp (the box on this Mac), box_list.cpp and window.cpp.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qlm_app/agent.hpp"
#include "qlm_app/box_list.hpp"
#include "qlm_app/box_log.hpp"
#include "qlm_app/ports.hpp"
#include "qlm_app/web_view.hpp"

namespace qlm_app {

// What the process knows at start.
struct Launch {
  std::filesystem::path home;
  std::optional<std::filesystem::path> bundle;  // none: no box, and a relaunch only quits
  std::string version;                          // the bundle's, else the build's
  std::vector<std::string> preferred;           // the system's preferred languages
};

// The add-a-box dialog's model: what its view shows and what its actions do.
struct AddBoxModel {
  std::vector<BoxEntry> found;
  std::string address;
  bool busy = false;
  std::optional<std::string> error;
  std::function<void(const BoxEntry&)> pick;
  std::function<void(const std::string&)> connect;
};

// Host and port of a typed address ("scheme://user@host:port/path?query#fragment"); none when
// it cannot be read, or when the port is not one from 1 to 65535.
struct UrlHostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::optional<int> port;
};
std::optional<UrlHostPort> url_host_port(std::string_view url);

// A host that a URL can carry: letters, digits, "." and "-", or an IPv6 literal.
bool usable_host(std::string_view host);

// The answer to "QLM?": the port, when the answer is a JSON object of our product with a port
// from 1 to 65535.
std::optional<int> port_of_answer(std::string_view answer);

// A port of this Mac, probed.
enum class PortState { ours, foreign, free };

// The answer to a quit: end now, not at all, or later (the app then ends by itself).
enum class TerminateReply { now, cancel, later };

// The page window as far as the app shell needs it: shown with a title and the address loaded.
struct WindowRecord {
  bool made = false;
  bool shown = false;
  std::string title;
  std::string url;  // the address last loaded
  int loads = 0;
};

// The state of a probe from an HTTP reply or transport error.
PortState probe_state(const Http::Reply& reply);

// Versions compared with their digit runs as numbers and the rest as text: -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b);

// The relaunch shell's script: waits for `pid` to end, then opens the bundle given as $0.
std::string relaunch_script(int pid);

class AppDelegate {
 public:
  AppDelegate(Ports ports, Launch launch);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // ---- global values, set once at start in this order
  const int defaultPort;
  int port;
  const std::filesystem::path home, dataDir, logDir, devData;
  const Launch launch;
  std::vector<MenuItem> mainMenu;

  // ---- stored properties
  std::optional<std::string> status;  // the status item's title, once it exists
  WindowRecord window;
  std::shared_ptr<Child> box;
  bool external = false;
  bool quitting = false;
  Agent service, loginItem;
  bool poweringOff = false;
  bool kicked = false;
  bool customerMode = false;
  bool switchingService = false;
  int restarts = 0;
  // Set when the box on this Mac was given up after five failed restarts; cleared by every
  // start of the child and wherever `restarts` goes back to 0 by the user's doing.
  bool boxStopped = false;
  // Why the box was given up: the last error its output reported; empty when it reported none.
  std::string boxStoppedCause() const { return boxStopped ? boxLog_.lastError() : ""; }
  std::vector<std::string> lines;
  std::optional<std::string> now, plan;
  bool reachable = false;
  std::map<std::string, BoxEntry> found;
  std::map<std::string, double> values;
  std::optional<double> carSoc;
  bool socUsable = false;
  double socMin = 0;
  std::optional<std::uint64_t> awake;

  // ---- app shell
  void applicationDidFinishLaunching();
  TerminateReply applicationShouldTerminate(bool fromOtherProcess);
  // The application's quit (menu, keyboard, another process): asks the delegate and ends the
  // app when the reply is `now`.
  void terminate(bool fromOtherProcess);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  bool applicationShouldHandleReopen();
  // The system's will-power-off notice.
  void willPowerOff();
  void keepAwake(bool on);
  // A click on an item of the main menu by its action.
  void mainMenuAction(const std::string& action);

  // Alerts: one shown at a time, a second waits; the backend answers with the button's index.
  void alert(Alert a, std::function<void(int)> answer);
  void answerAlert(int button);
  const Alert* pendingAlert() const { return alerts_.empty() ? nullptr : &alerts_.front().first; }

  // ---- the box on this Mac
  std::string localBase() const;
  void probe(int port, std::function<void(PortState)> completion);
  void findPort(std::function<void(bool ours)> completion);
  std::optional<int> freePortFromSystem() const;
  bool takeable(int port) const;
  void savePortFile();
  void migrate();
  const std::string& appToken();
  void startBox();
  void relaunch();
  std::optional<int> boxPid() const { return box ? std::optional<int>(box->pid()) : std::nullopt; }
  bool boxRunning() const { return box && box->running(); }
  // The pids of earlier children that still run.
  std::vector<int> earlierPids() const;

  // ---- box list
  std::vector<BoxEntry> saved() const;
  void setSaved(const std::vector<BoxEntry>& boxes);
  void switchTo(std::optional<std::string> url);
  void pickBox(std::optional<std::string> represented);
  void removeCurrent();

  // ---- the shown box and its window
  std::optional<std::string> currentURL() const;
  bool isLocal() const;
  std::string base() const;
  std::string pageURL() const;
  std::string currentName() const;
  void showWindow();
  // Loads `url` into the web view; a load not committed within 60 s is stopped and counts as a
  // failed provisional navigation.
  void load(const std::string& url);
  // The session cookie for the box on this Mac; none when the token cannot be a cookie value.
  std::optional<Cookie> sessionCookie();
  std::filesystem::path downloadsDir() const { return home / "Downloads"; }

  // ---- what the web view reports (window.cpp)
  void webDidCommit();
  void webDidFailProvisional();
  Policy decideNavigation(const NavigationAction& action);
  static Policy decideResponse(const NavigationResponse& response);
  // A download's destination: the save panel in the Downloads folder; an existing item at the
  // chosen path is removed first. None cancels the download.
  void downloadDestination(const std::string& suggested, std::function<void(std::optional<std::string>)> done);
  void downloadEnded(bool ok);
  void openPanel(bool multiple, std::function<void(std::vector<std::string>)> done);
  // A message the page posted to the "qlm" handler.
  void scriptMessage(const nlohmann::json& body);

  // ---- the background service, the login item and the switches
  bool serviceEnabled() const { return service.enabled(); }
  // The continuation learns whether the service box answered.
  void waitForService(int tries, std::function<void(bool answered)> continuation);
  void toggleService();
  void toggleRunLocal();
  void toggleLogin();
  void toggleOpenAtStart();

  // ---- the status refresh (status.cpp)
  // One GET on the shown box, 3 s; the app token only to the box on this Mac. The completion
  // gets the reply when it is a JSON object, whatever the HTTP status, else none.
  void get(const std::string& path, std::function<void(std::optional<nlohmann::json>)> completion);
  // The five requests of one poll at once; each answer is handled when it comes.
  void refresh();

  // ---- the status item and the menus (menus.cpp)
  std::vector<MenuItem> statusMenu;
  MenuItem anlageMenu;  // the sites menu of the main menu: its title and its items
  static Icon menuBarIcon();
  std::string fmtW(double watts) const;
  double socShown(double soc) const;
  void drawStatusTitle();
  void buildMenu();
  std::vector<MenuItem> fill(bool full) const;
  MenuItem statusValuesItem() const;
  void toggleStatusValue(const std::optional<std::string>& represented);
  static MenuItem wrapped(const std::string& title, const std::string& text);
  void menuWillOpen() { refresh(); }
  // A click on a menu item: its action with its represented value.
  void perform(const MenuItem& item);
  void openBrowser();
  void showLog();
  // Why the box on this computer was given up or not started (empty: it was not); its whole text
  // in an alert.
  std::string boxCause() const;
  void showCause();

  // ---- box discovery and the add-a-box dialog (discovery.cpp, add_box.cpp)
  struct Resolving {
    DnsSd::Service service;
    std::uint64_t timer = 0;
  };
  std::vector<Resolving> resolving;
  AddBoxModel addModel;
  WindowRecord addWindow;
  void startBrowsing();
  void serviceFound(const DnsSd::Service& service);
  void serviceRemoved(const DnsSd::Service& service);
  void serviceResolved(const DnsSd::Service& service, const DnsSd::Resolved& r);
  // The found boxes that are not saved (by id), sorted by name.
  std::vector<BoxEntry> unsavedFound() const;
  void findBox(const std::string& host, std::optional<int> port, std::function<void(std::optional<BoxEntry>)> done);
  void askPort(const std::string& host, std::function<void(std::optional<int>)> done);
  // Health, then state, of one host and port; the returned function aborts the probe.
  std::function<void()> probeBox(const std::string& host, int port, std::function<void(std::optional<BoxEntry>)> done);
  void addBox();
  // The dialog's view as a model: rows, field, button, hint and error.
  nlohmann::json addBoxView() const;
  // Return in the address field, and the button.
  void addBoxReturn();
  void addBoxButton();

  void reloadWebView();

  // The state for the control socket: every property, the settings and the app's records.
  nlohmann::json state() const;

  Ports ports;

 private:
  void findPortFrom(std::vector<int> candidates, std::size_t i, std::function<void(bool)> completion);
  void startLocal(bool registered, const std::function<void()>& open_window);
  void registered(const std::expected<void, std::string>& r);
  void continueQuit();
  // Stops every child the app started that still runs (SIGINT, the wait, SIGTERM), then `then`.
  void stopChildThen(std::function<void()> then);
  void checkChildStopped(int checks, std::function<void()> then);
  bool anyChildRunning() const;
  void boxEnded(std::uint64_t serial, int pid, ExitStatus status);
  // Drops the restart that waits after the end of the box, if one does.
  void cancelRestart();
  void notStarted(const std::string& why);
  void tick();
  void stateReply(const std::optional<nlohmann::json>& reply);
  void versionHandshake(const std::string& boxVersion);
  std::vector<std::string> statusShow() const;
  std::weak_ptr<bool> life() const { return alive_; }

  void setWindowTitle();
  std::string waitingPage() const;
  void cookieThenLoad();

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::uint64_t> loadLimit_;  // the 60 s limit of the load under way
  std::optional<std::uint64_t> retry_;      // the load again after a failed provisional navigation
  std::optional<std::string> appToken_;
  std::int64_t boxStartedAt_ = 0;
  std::string startError_;  // why the last start of the child failed; empty after a start
  // Which start `box` came from: an end is the current box's only with its serial.
  std::uint64_t boxSerial_ = 0;
  std::optional<std::uint64_t> restart_;  // the restart that waits after the box's end
  BoxLog boxLog_{logDir / "box.log"};      // the children's output
  // Children of earlier starts that still ran when a new one became `box` (a quick off and on):
  // no longer supervised, but stopped with the rest when the app quits.
  std::vector<std::shared_ptr<Child>> earlier_;
  bool serviceBusy_ = false;  // the service manager registers or removes the service
  bool quitAfterSwitch_ = false;  // a quit came while it did: asked again once it is done
  // The switch to or from the service has ended: a quit that waited for it goes on.
  void switchEnded();
  // Probes `port` and learns the pid of a box of ours that answers there.
  void probeWho(int port, std::function<void(PortState, std::optional<int> pid)> completion);
  // "The box goes on as the service on port … (PID …)."
  std::string serviceGoesOn(int pid) const;
  // The service off: no longer the box on this computer; the child 2.0 s later.
  void serviceOff();
  bool quitQuestionOpen_ = false;
  bool stopping_ = false;
  std::deque<std::pair<Alert, std::function<void(int)>>> alerts_;
  std::optional<std::size_t> sitesEntry_;  // the main-menu entry that holds the sites menu
  bool unchangedLogged_ = false;           // the note on a newer service box, once per run
  // The start found the service registered but no box answering, and runs its own child in its
  // place: the child's line in the menu and the quit question, as without a service.
  bool serviceSilent_ = false;
  // Until the shown box gives a usable state, the title stays " –" (the car and energy answers
  // redraw it too and must not bring back the kept values of a box that does not answer).
  bool noState_ = true;
};

}  // namespace qlm_app
