#pragma once
// How the app's logic reaches the world: small abstract classes, one per kind of service.
// Every call here is made on the main thread, and every completion and callback comes back on
// it; only Dispatcher::post may be called from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_app {

class AgentBackend;
class WebView;

using Task = std::function<void()>;

// The main queue: work handed over from other threads, and delayed work on the app's clock.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // From any thread: runs `task` on the main thread soon, in the order of the calls.
  virtual void post(Task task) = 0;
  // Runs `task` once, `delay_ms` later on the dispatcher's clock; the id cancels it.
  virtual std::uint64_t after(std::int64_t delay_ms, Task task) = 0;
  virtual void cancel(std::uint64_t id) = 0;
  // The dispatcher's clock in milliseconds (a virtual clock in tests).
  virtual std::int64_t now_ms() const = 0;
};

// One HTTP GET of the app; the reply or the kind of transport error comes back on the main thread.
class Http {
 public:
  enum class Error { none, cannot_connect, connection_lost, cannot_find_host, timed_out, other };
  struct Reply {
    Error error = Error::none;
    long status = 0;  // with Error::none
    std::string body;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  virtual ~Http() = default;
  virtual void get(std::string url, Headers headers, int timeout_ms, std::function<void(Reply)> done) = 0;
  // A GET that cancel() aborts at once; its completion then never runs. 0: cannot be aborted.
  virtual std::uint64_t fetch(std::string url, Headers headers, int timeout_ms, std::function<void(Reply)> done) {
    get(std::move(url), std::move(headers), timeout_ms, std::move(done));
    return 0;
  }
  virtual void cancel(std::uint64_t) {}
};

// Bonjour: browsing for a service type and resolving what it finds. Callbacks on the main thread.
class DnsSd {
 public:
  struct Service {
    std::uint64_t key = 0;  // this found service among all that the browse reported
    std::string name, type, domain;
  };
  struct Resolved {
    std::optional<std::string> host;  // the host name, as the system gives it
    int port = 0;
    std::map<std::string, std::string> txt;  // key -> bytes; empty without a record
  };
  virtual ~DnsSd() = default;
  virtual void browse(const std::string& type, const std::string& domain, std::function<void(const Service&)> found,
                      std::function<void(const Service&)> removed) = 0;
  // Host name, port and TXT record only; `done` runs once, unless the resolve was cancelled.
  virtual void resolve(const Service& service, std::function<void(Resolved)> done) = 0;
  virtual void cancelResolve(const Service& service) = 0;
};

// One UDP question: a socket connected to host and port sends one datagram and waits for one
// datagram back. The outcome comes once on the main thread, unless cancelled (which closes the
// socket).
class Udp {
 public:
  struct Outcome {
    bool failed = false;  // the name did not resolve, the socket failed or the datagram was refused
    std::string data;
  };
  virtual ~Udp() = default;
  virtual std::uint64_t ask(const std::string& host, int port, const std::string& datagram,
                            std::function<void(Outcome)> done) = 0;
  virtual void cancel(std::uint64_t id) = 0;
};

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); else by `signal`
  int code = 0;
  int signal = 0;
};

// A started child process.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Until the process has ended (its end may not have been handed to the main thread yet).
  virtual bool running() const = 0;
  virtual void signal(int sig) = 0;
};

struct SpawnSpec {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: the app's
  int output_fd = -1;             // standard output and error; -1: the null device
  bool new_session = false;       // its own session, so it outlives the app's process group
};

// Processes: the child box, launchctl, the relaunch shell. Standard input is the null device,
// and no other descriptor of the app reaches the child.
class Proc {
 public:
  virtual ~Proc() = default;
  // `ended` runs on the main thread once the child has ended; an error is the system's text.
  virtual std::expected<std::shared_ptr<Child>, std::string> spawn(const SpawnSpec& spec,
                                                                   std::function<void(ExitStatus)> ended) = 0;
  // The app's own process id and environment.
  virtual int own_pid() const = 0;
  virtual std::vector<std::string> environment() const = 0;
};

// The user defaults: JSON values by key.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, nlohmann::json value) = 0;
  virtual void remove(const std::string& key) = 0;
};

// The system's keep-awake activity.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual std::uint64_t begin(const std::string& reason) = 0;
  virtual void end(std::uint64_t token) = 0;
};

// The default handlers: a URL in the browser, a folder in the file manager.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void open(const std::string& what) = 0;
};

// A menu as a tree that a backend draws.
struct MenuItem {
  enum class Check { off, on, mixed };
  std::string title;
  std::string action;  // what a click does; empty: nothing (a title or a submenu)
  std::string key;     // key equivalent with Command (Control in the GTK backend)
  std::optional<std::string> represented;
  std::vector<MenuItem> submenu;
  bool enabled = true;  // false: shown, not clickable
  Check check = Check::off;
  std::string toolTip;
  std::string image;       // the name of a system symbol shown before the title
  bool separator = false;  // a separator line and nothing else
  // A text item that is not clickable: `title` on a bold line, then this text wrapped in grey.
  std::optional<std::string> wrappedText;
};

// The status item's icon as strokes and filled circles on an 18 x 18 point canvas, origin at
// the bottom left; each backend draws it.
struct IconStroke {
  std::vector<std::pair<double, double>> points;
  double width = 1;
  std::vector<double> dash;  // on, off, ...; empty: solid
  double phase = 0;
};
struct IconCircle {
  double x, y, w, h;  // the enclosing rectangle
};
struct Icon {
  double width = 18, height = 18;
  bool isTemplate = true;  // the system tints it for light and dark menu bars
  std::string description;
  std::vector<IconStroke> strokes;  // black, round caps and joins
  std::vector<IconCircle> circles;  // filled black
};

// A modal alert: message, informative text and buttons in order (the first is the default).
struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
};

// The drawn parts of the app.
class Ui {
 public:
  virtual ~Ui() = default;
  virtual void set_status_title(const std::string& title) = 0;
  virtual void set_main_menu(const std::vector<MenuItem>& items) = 0;
  // The menu that opens from the status item.
  virtual void set_status_menu(const std::vector<MenuItem>& items) = 0;
  // Shows one alert; the backend answers through AppDelegate::answerAlert with the button's
  // index (-1: closed without a button).
  virtual void show_alert(const Alert& alert) = 0;
  virtual void bring_to_front() = 0;
  // The add-a-box dialog's window or model changed (AppDelegate::addWindow, addModel): a drawn
  // backend shows, hides or redraws it.
  virtual void add_box_changed() {}
  // Ends the app.
  virtual void terminate() = 0;
};

// The system log: the lines the app writes about its work in the background.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void line(const std::string& text) = 0;
};

struct Ports {
  Dispatcher& dispatcher;
  Http& http;
  Proc& proc;
  Settings& settings;
  KeepAwake& keep_awake;
  Opener& opener;
  Ui& ui;
  SystemLog& log;
  AgentBackend* agents = nullptr;  // none: a system without a service manager for the app
  WebView* web = nullptr;          // none: a backend without a display keeps only the window's record
  DnsSd* dnssd = nullptr;          // none: no Bonjour
  Udp* udp = nullptr;              // none: no port question
};

}  // namespace qlm_app
