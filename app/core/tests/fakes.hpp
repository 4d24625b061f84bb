#pragma once
// Ports for the library tests: a virtual clock, scripted HTTP, recorded processes and alerts.
#include <deque>
#include <map>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app/settings.hpp"
#include "qlm_app/timers.hpp"

namespace qlm_app::test {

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
  void get(std::string url, Headers, int, std::function<void(Reply)> done) override {
    asked.push_back(url);
    auto it = replies.find(url);
    done(it != replies.end() ? it->second : Reply{Error::cannot_connect, 0, ""});
  }
};

struct FakeChild : Child {
  int id;
  bool alive = true;
  std::vector<int> signals;
  explicit FakeChild(int i) : id(i) {}
  int pid() const override { return id; }
  bool running() const override { return alive; }
  void signal(int sig) override { signals.push_back(sig); }
};

struct FakeProc : Proc {
  std::vector<SpawnSpec> spawned;
  std::vector<std::shared_ptr<FakeChild>> children;
  std::vector<std::function<void(ExitStatus)>> ends;
  std::optional<std::string> fail;
  std::expected<std::shared_ptr<Child>, std::string> spawn(const SpawnSpec& s,
                                                           std::function<void(ExitStatus)> ended) override {
    if (fail) return std::unexpected(*fail);
    spawned.push_back(s);
    children.push_back(std::make_shared<FakeChild>(1000 + static_cast<int>(children.size())));
    ends.push_back(std::move(ended));
    return children.back();
  }
  // The last child ends with exit code `code`.
  void end_last(int code) {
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
  Ports ports() { return {dispatcher, http, proc, settings, keep_awake, opener, ui, log}; }
};

}  // namespace qlm_app::test
