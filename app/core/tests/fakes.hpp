/*
 * Lets a test drive an AppDelegate in one process, with no network, child process, window or real
 * clock. Outgoing calls are recorded in public members that the test reads afterwards; answers
 * come from data set beforehand or from kept callbacks that the test fires. Time moves only
 * through FakeDispatcher::advance. World owns the fakes and lends them to the delegate through
 * Ports, so it has to outlive the delegate.
 */
#pragma once
// Ports for the library tests: a virtual clock, scripted HTTP, recorded processes and alerts.
#include <deque>
#include <map>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/timers.hpp"
#include "qlm_app/web_view.hpp"

namespace qlm_app::test {

// Posted tasks are only queued: a test that needs one takes it from `posted` and runs it, since
// advance() moves the timers alone.
struct FakeDispatcher : Dispatcher {
  VirtualTimers timers;
  std::deque<Task> posted;
  void post(Task t) override { posted.push_back(std::move(t)); }
  std::uint64_t after(std::int64_t ms, Task t) override { return timers.add(ms, std::move(t)); }
  void cancel(std::uint64_t id) override { timers.cancel(id); }
  std::int64_t now_ms() const override { return timers.now_ms(); }
  void advance(std::int64_t ms) { timers.advance(ms); }
};

// Answers every GET from `replies` by URL (a closed port when missing), at once.
struct FakeHttp : Http {
  std::map<std::string, Reply> replies;
  std::vector<std::string> asked;
  // `done` runs before get() returns, so a chain of requests is over when the call that began it
  // returns. A URL is noted even without a reply, and must match a key of `replies` exactly, final
  // slash included.
  void get(std::string url, Headers, int, std::function<void(Reply)> done) override {
    asked.push_back(url);
    auto it = replies.find(url);
    done(it != replies.end() ? it->second : Reply{Error::cannot_connect, 0, ""});
  }
};

// signal() only notes the number. The child stays alive until end_last() or the test clears
// `alive`, which lets a test play a process that ignores its signal.
struct FakeChild : Child {
  int id;
  bool alive = true;
  std::vector<int> signals;
  explicit FakeChild(int i) : id(i) {}
  int pid() const override { return id; }
  bool running() const override { return alive; }
  void signal(int sig) override { signals.push_back(sig); }
};

// The three lists grow together, so index i is the spec, the child and the end callback of one
// start. With `fail` set, a start returns that text and leaves the lists untouched.
struct FakeProc : Proc {
  std::vector<SpawnSpec> spawned;
  std::vector<std::shared_ptr<FakeChild>> children;
  std::vector<std::function<void(ExitStatus)>> ends;
  std::optional<std::string> fail;
  std::expected<std::shared_ptr<Child>, std::string> spawn(const SpawnSpec& s,
                                                           std::function<void(ExitStatus)> ended) override {
    if (fail) return std::unexpected(*fail);
    spawned.push_back(s);
    // The size is read before the push, so the pids are 1000, 1001 and so on.
    children.push_back(std::make_shared<FakeChild>(1000 + static_cast<int>(children.size())));
    ends.push_back(std::move(ended));
    return children.back();
  }
  // The last child ends with exit code `code`.
  void end_last(int code) {
    // `alive` drops first, so that the callback already sees running() as false. At least one
    // start must have succeeded, since back() on an empty list is undefined.
    children.back()->alive = false;
    ends.back()(ExitStatus{true, code, 0});
  }
  int own_pid() const override { return 4242; }
  std::vector<std::string> environment() const override { return {"PATH=/usr/bin", "QLM_PORT=1"}; }
};

struct FakeKeepAwake : KeepAwake {
  int begun = 0, ended = 0;
  std::uint64_t begin(const std::string&) override { return static_cast<std::uint64_t>(++begun); }
  void end(std::uint64_t) override { ++ended; }
};

struct FakeOpener : Opener {
  std::vector<std::string> opened;
  void open(const std::string& w) override { opened.push_back(w); }
};

struct FakeUi : Ui {
  std::string title;
  std::vector<Alert> shown;
  int terminated = 0;
  void set_status_title(const std::string& t) override { title = t; }
  // Menus are dropped here; tests read them from the delegate's statusMenu and anlageMenu.
  void set_main_menu(const std::vector<MenuItem>&) override {}
  void set_status_menu(const std::vector<MenuItem>&) override {}
  void show_alert(const Alert& a) override { shown.push_back(a); }
  void bring_to_front() override {}
  void terminate() override { ++terminated; }
};

struct FakeLog : SystemLog {
  std::vector<std::string> lines;
  void line(const std::string& t) override { lines.push_back(t); }
};

// A web view that records every call and holds the cookie store's and the panels' completions
// until the test answers them.
struct FakeWebView : WebView {
  std::vector<std::string> calls;  // "make", "load <url>", "delete <domain>", "set", "show", "stop", ...
  std::optional<WindowSpec> spec;
  std::string title, shown_url;
  std::vector<Cookie> store, set_cookies;
  std::vector<std::string> scripts;
  std::vector<MenuItem> popups;
  std::function<void(std::vector<Cookie>)> fetched;
  // Several deletions can wait at once, while `fetched`, `set_done` and `save_done` each hold one
  // callback, and a second call replaces an unanswered first.
  std::deque<std::function<void()>> deletions;
  std::function<void()> set_done;
  std::function<void(std::optional<std::string>)> save_done;
  std::pair<std::string, std::string> save_asked;  // folder, suggested name

  void make(const WindowSpec& s) override {
    spec = s;
    calls.push_back("make");
  }
  void set_title(const std::string& t) override { title = t; }
  std::string url() const override { return shown_url; }
  void load(const std::string& u) override {
    shown_url = u;
    calls.push_back("load " + u);
  }
  void set_waiting_page(const std::string& html) override { waiting = html; }
  std::string waiting;  // the waiting page set last
  void stop_loading() override { calls.push_back("stop"); }
  void show() override { calls.push_back("show"); }
  void all_cookies(std::function<void(std::vector<Cookie>)> done) override {
    calls.push_back("fetch");
    fetched = std::move(done);
  }
  void delete_cookie(const Cookie& c, std::function<void()> done) override {
    calls.push_back("delete " + c.domain);
    deletions.push_back(std::move(done));
  }
  void set_cookie(const Cookie& c, std::function<void()> done) override {
    calls.push_back("set");
    set_cookies.push_back(c);
    set_done = std::move(done);
  }
  void run_script(const std::string& s) override { scripts.push_back(s); }
  void save_panel(const std::string& folder, const std::string& suggested,
                  std::function<void(std::optional<std::string>)> done) override {
    save_asked = {folder, suggested};
    save_done = std::move(done);
  }
  // Unlike the save panel this one answers at once, with the same single path whether one or
  // several files were asked for.
  void open_panel(bool multiple, std::function<void(std::vector<std::string>)> done) override {
    calls.push_back(multiple ? "open several" : "open one");
    done({"/tmp/a.zip"});
  }
  void popup(const MenuItem& m) override { popups.push_back(m); }
  // Answers the cookie steps at once: the store, every deletion, the set.
  void answer_cookies() {
    // The slot is emptied before the callback runs, so a callback that starts another fetch does
    // not have its new completion wiped out. The order lets each step lead to the next: a fetch
    // can queue deletions, and the last deletion can ask for the set.
    if (fetched) std::exchange(fetched, nullptr)(store);
    while (!deletions.empty()) {
      auto d = std::move(deletions.front());
      deletions.pop_front();
      d();
    }
    if (set_done) std::exchange(set_done, nullptr)();
  }
};

// A delegate over fakes, with a home folder of the test's choice.
struct World {
  FakeDispatcher dispatcher;
  FakeHttp http;
  FakeProc proc;
  MemorySettings settings;
  FakeKeepAwake keep_awake;
  FakeOpener opener;
  FakeUi ui;
  FakeLog log;
  FakeWebView web;
  Ports ports() { return {dispatcher, http, proc, settings, keep_awake, opener, ui, log}; }
  Ports ports_with_web() {
    auto p = ports();
    p.web = &web;
    return p;
  }
};

}  // namespace qlm_app::test
