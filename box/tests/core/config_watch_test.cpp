#include "core/config_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_fixture.hpp"
#include "qlm_core/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm_box::Config;
using qlm_box::EXTERNAL;
using qlm_box::OWN_CONFIG;
using qlm_box::STARTUP_EXTERNAL;
using Texts = std::vector<std::string>;

const std::string kRunningReason =
    "Die Datei config.json wurde nicht über KNX Quillmere geändert (anderes Programm oder von Hand): ";
const std::string kRunningTail =
    ". Die Box arbeitet weiter mit ihren bisherigen Einstellungen, bis jemand die Änderung übernimmt oder verwirft.";
const std::string kStartReason =
    "Seit dem letzten Speichern durch KNX Quillmere wurde config.json geändert (anderes Programm oder von Hand): ";

// Inverter wr and wallbox wb, both chosen; wallbox mode pv, plan on, two KNX mappings.
Config base() {
  Config c;
  c.devices = {AppTest::device("wr", "fronius-gen24", "127.0.0.5"),
               AppTest::device("wb", "mennekes-amtron-4you", "127.0.0.7")};
  c.energy.inverter = "wr";
  c.energy.wallbox = "wb";
  c.energy.params.mode = qlm_mod_energy::Mode::pv;
  c.mappings.resize(2);
  return c;
}

TEST(ConfigDiff, TextsInTheirOrder) {
  struct Case {
    std::string what;
    std::function<void(Config&)> change;
    Texts texts;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}, {}},
      {"host", [](Config& c) { c.devices[0].host = "127.0.0.6"; }, {"Gerät wr: Adresse 127.0.0.5 → 127.0.0.6"}},
      {"host and control of one device",
       [](Config& c) {
         c.devices[1].host = "wb.local";
         c.devices[1].allow_control = true;
       },
       {"Gerät wb: Adresse 127.0.0.7 → wb.local", "Gerät wb: Steuerung freigegeben"}},
      {"removed and added",
       [](Config& c) { c.devices = {c.devices[1], AppTest::device("neu", "fronius-gen24", "127.0.0.9")}; },
       {"Gerät wr (127.0.0.5) entfernt", "Gerät neu (127.0.0.9) hinzugefügt"}},
      {"energy devices, mode, plan, sending, mappings",
       [](Config& c) {
         c.mappings.pop_back();
         c.allow_send = true;
         c.energy.plan.enabled = false;
         c.energy.params.mode = qlm_mod_energy::Mode::fast;
         c.energy.wallbox.reset();
         c.energy.inverter.reset();
       },
       {"Wechselrichter: wr → keiner", "Wallbox: wb → keine", "Betriebsart Wallbox: Pv → Fast", "Fahrplan ausgeschaltet",
        "Senden auf den KNX freigegeben", "KNX-Zuordnungen: 2 → 1"}},
      {"a port alone", [](Config& c) { c.devices[0].port = 1502; }, {"Weitere Einstellungen geändert"}},
      {"a listed change hides the rest",
       [](Config& c) {
         c.devices[0].port = 1502;
         c.name = "Haus";
         c.devices[0].allow_control = true;
       },
       {"Gerät wr: Steuerung freigegeben"}},
  };
  for (const auto& c : cases) {
    Config after = base();
    c.change(after);
    EXPECT_EQ(qlm_box::config_diff(base(), after), c.texts) << c.what;
  }
  Config none = base();
  none.energy.inverter.reset();
  none.devices[0].allow_control = true;
  EXPECT_EQ(qlm_box::config_diff(none, base()),
            (Texts{"Gerät wr: Steuerung gesperrt", "Wechselrichter: keiner → wr"}));
}

// The watcher task on a strand of the runtime, stopped (and awaited) when the object goes.
class Watcher {
 public:
  Watcher(std::shared_ptr<qlm_box::App> app, std::chrono::milliseconds interval)
      : strand_(boost::asio::make_strand(qlm_core::io())) {
    done_ = boost::asio::co_spawn(strand_, qlm_box::config_watcher(std::move(app), interval),
                                  boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::use_future));
  }
  ~Watcher() {
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    try {
      done_.get();
    } catch (...) {  // ends by its cancellation
    }
  }

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::cancellation_signal stop_;
  std::future<void> done_;
};

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An outside edit as an editor saves it: the new text put in place at once, so the 20 ms
// watcher never reads a half-written file between the truncate and the write.
void put_config(const fs::path& file, const std::string& text) {
  qlm_test::write_text(fs::path(file) += ".edit", text);
  fs::rename(fs::path(file) += ".edit", file);
}

class ConfigWatchTest : public AppTest {
 public:
  // A box running on `c`, saved by itself.
  std::shared_ptr<qlm_box::App> running_on(Config c) {
    auto app = make_app(std::move(c));
    auto cfg = app->config.lock();
    EXPECT_TRUE(qlm_box::save_config(*cfg));
    return app;
  }
  std::string file_text() const { return qlm_test::read_text(dir / "config.json"); }
  void edit(const std::function<void(nlohmann::ordered_json&)>& f) {
    auto j = nlohmann::ordered_json::parse(file_text());
    f(j);
    put_config(dir / "config.json", j.dump(2));
  }
};

TEST_F(ConfigWatchTest, WatcherTable) {
  struct Case {
    std::string what;
    std::function<void(ConfigWatchTest&)> edit;
    Texts summary;  // empty: nothing recorded, the new text is the box's own; "{}": the reader's error
  };
  const auto replace = [](ConfigWatchTest& t, const std::string& from, const std::string& to) {
    auto s = t.file_text();
    s.replace(s.find(from), from.size(), to);
    put_config(t.dir / "config.json", s);
  };
  const Case cases[] = {
      {"host edited", [&](ConfigWatchTest& t) { replace(t, "127.0.0.5", "127.0.0.6"); },
       {"Gerät wr: Adresse 127.0.0.5 → 127.0.0.6"}},
      {"re-indented, keys reordered, an unknown key",
       [](ConfigWatchTest& t) {
         auto j = nlohmann::json::parse(t.file_text());  // keys in byte order
         j["unbekannt"] = 1;
         put_config(t.dir / "config.json", j.dump(4) + "\n");
       },
       {}},
      {"broken syntax",
       [](ConfigWatchTest& t) {
         auto s = t.file_text();
         s.pop_back();
         put_config(t.dir / "config.json", s);
       },
       {"Die Datei ist nicht mehr lesbar ({})"}},
      {"a section without its own text",
       [&](ConfigWatchTest& t) { replace(t, "\"company\": \"\"", "\"company\": \"Solar GmbH\""); },
       {"Weitere Einstellungen geändert"}},
      {"plan off and wallbox removed",
       [](ConfigWatchTest& t) {
         t.edit([](auto& j) {
           j["energy"]["plan"]["enabled"] = false;
           j["energy"]["wallbox"] = nullptr;
         });
       },
       {"Wallbox: wb → keine", "Fahrplan ausgeschaltet"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    log_to("info");
    auto app = running_on(base());
    const std::string own_text = file_text();
    {
      Watcher w(app, 20ms);
      c.edit(*this);
      const std::string edited = file_text();
      for (auto& text : c.summary)
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, qlm_box::read_config(edited).error());
      if (c.summary.empty()) {
        EXPECT_TRUE(eventually([&] { return OWN_CONFIG.equals(edited); }));
      } else {
        EXPECT_TRUE(eventually([&] { return EXTERNAL.get().has_value(); }));
      }
      std::this_thread::sleep_for(200ms);  // ten more checks
      if (!c.summary.empty()) {
        EXPECT_FALSE(OWN_CONFIG.equals(edited));
        // The outside text is kept beside the configuration.
        auto kept = std::find_if(fs::directory_iterator(dir.path()), fs::directory_iterator{}, [](const auto& e) {
          return e.path().filename().string().starts_with("config.json.aussen-");
        });
        ASSERT_NE(kept, fs::directory_iterator{});
        EXPECT_EQ(qlm_test::read_text(kept->path()), edited);
      }
    }
    auto rows = app->store.decisions(10).value();
    auto pending = EXTERNAL.get();
    EXPECT_EQ(app->config.copy(), base());  // the box keeps its settings
    if (c.summary.empty()) {
      EXPECT_TRUE(rows.empty());
      EXPECT_FALSE(pending);
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->summary, c.summary);
    EXPECT_TRUE(pending->saved_as.starts_with("config.json.eigene-"));
    EXPECT_EQ(qlm_test::read_text(dir / pending->saved_as), own_text);
    const std::string ms = pending->saved_as.substr(std::string("config.json.eigene-").size());
    EXPECT_EQ(rows[0].module, "system");
    EXPECT_EQ(rows[0].action, "Einstellungen von außen geändert");
    std::string joined = c.summary[0];
    for (std::size_t i = 1; i < c.summary.size(); ++i) joined += "; " + c.summary[i];
    EXPECT_EQ(rows[0].reason,
              kRunningReason + joined + kRunningTail + " Die geänderte Datei ist aufgehoben als config.json.aussen-" +
                  ms + ".");
    EXPECT_EQ(qlm_box::external_change_json(),
              nlohmann::json({{"ts", pending->ts}, {"summary", c.summary}, {"saved_as", pending->saved_as}}));
  }
}

TEST_F(ConfigWatchTest, OwnSavesAreNeverReported) {
  auto app = running_on(base());
  {
    Watcher w(app, 1ms);
    for (int i = 0; i < 200; ++i) {
      auto cfg = app->config.lock();
      cfg->name = "Haus " + std::to_string(i);
      cfg->devices[0].host = "127.0.0." + std::to_string(10 + i % 2);
      ASSERT_TRUE(qlm_box::save_config(*cfg));
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(stored_rows(), "");
  EXPECT_FALSE(EXTERNAL.get());
  EXPECT_TRUE(OWN_CONFIG.equals(file_text()));
}

TEST_F(ConfigWatchTest, OwnSaveWhilePendingKeepsTheOutsideText) {
  auto app = running_on(base());
  edit([](auto& j) { j["devices"][0]["port"] = 1502; });
  qlm_box::watch_config(*app);
  const auto pending = EXTERNAL.get();
  ASSERT_TRUE(pending);
  const std::string kept = "config.json.aussen-" + pending->saved_as.substr(std::string("config.json.eigene-").size());

  // Edited again to the same effect: nothing new is recorded, the kept text follows the file.
  edit([](auto& j) { j["devices"][0]["port"] = 1503; });
  const std::string newest = file_text();
  qlm_box::watch_config(*app);
  EXPECT_EQ(EXTERNAL.get(), pending);
  EXPECT_EQ(qlm_test::read_text(dir / kept), newest);

  // The box's own save replaces the file and settles the change; the user's text stays.
  {
    auto cfg = app->config.lock();
    cfg->allow_send = true;
    ASSERT_TRUE(qlm_box::save_config(*cfg));
  }
  EXPECT_FALSE(EXTERNAL.get());
  EXPECT_NE(file_text(), newest);
  EXPECT_EQ(qlm_test::read_text(dir / kept), newest);
  auto rows = app->store.decisions(10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].reason.ends_with(" Die geänderte Datei ist aufgehoben als " + kept + ".")) << rows[0].reason;
}

// A file that was already unreadable at start gives the box no own text: the first check
// reports it, once.
TEST_F(ConfigWatchTest, UnreadableAtStartIsReportedByTheFirstCheck) {
  const std::string broken = "{\"devices\": [";
  qlm_test::write_text(dir / "config.json", broken);
  auto app = make_app(qlm_box::load_config());
  qlm_box::CONFIG_PROBLEM.clear();
  qlm_box::startup_external_check(*app);
  EXPECT_FALSE(EXTERNAL.get());

  qlm_box::watch_config(*app);
  qlm_box::watch_config(*app);
  const auto pending = EXTERNAL.get();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->summary, Texts{"Die Datei ist nicht mehr lesbar (" + qlm_box::read_config(broken).error() + ")"});
  EXPECT_EQ(app->store.decisions(10).value().size(), 1u);
  EXPECT_EQ(app->config.copy(), Config{});  // the box keeps its fallback settings
}

// A box that saved its settings and stopped; then config.json was edited by hand.
class StoppedEditTest : public ConfigWatchTest {
 public:
  void SetUp() override {
    ConfigWatchTest::SetUp();
    Config c = base();
    c.energy.inverter.reset();  // left for the automatic choice at start
    running_on(c);
    own_text = file_text();
    edit([](auto& j) { j["devices"][0]["host"] = "127.0.0.6"; });
    edited = file_text();
    OWN_CONFIG.clear();
  }
  // Start: load, build the shared state, compare with the own last copy.
  std::shared_ptr<qlm_box::App> start() {
    auto app = make_app(qlm_box::load_config());
    qlm_box::startup_external_check(*app);
    return app;
  }
  std::string own_text, edited;
};

TEST_F(StoppedEditTest, FoundAtStartWithTheOwnCopyKept) {
  auto app = start();
  EXPECT_EQ(app->config.lock()->devices[0].host, "127.0.0.6");  // runs on the edited file
  EXPECT_EQ(qlm_test::read_text(dir / "config.vor-aenderung.json"), own_text);
  auto pending = EXTERNAL.get();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->summary, Texts{"Gerät wr: Adresse 127.0.0.5 → 127.0.0.6"});
  EXPECT_EQ(pending->saved_as, "config.vor-aenderung.json");
  EXPECT_TRUE(STARTUP_EXTERNAL);
  EXPECT_EQ(stored_rows(),
            "system|Einstellungen von außen geändert|" + kStartReason +
                "Gerät wr: Adresse 127.0.0.5 → 127.0.0.6. Die Box arbeitet mit der geänderten Datei; „Verwerfen“ "
                "stellt den eigenen Stand wieder her.");

  // The automatic choice right after start saves; the pending change stays, and the watcher
  // finds nothing new.
  qlm_box::auto_pick_energy_devices(*app);
  EXPECT_EQ(app->config.lock()->energy.inverter, "wr");
  EXPECT_NE(file_text(), edited);
  {
    Watcher w(app, 10ms);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(EXTERNAL.get(), pending);
  EXPECT_EQ(app->store.decisions(10).value().size(), 2u);
}

// A save that ended between the rename of "config.json" and that of its own copy leaves the
// copy's ".tmp" with the new text: the file is the box's own, not an outside change.
TEST_F(StoppedEditTest, CrashBetweenTheRenamesIsNoOutsideChange) {
  qlm_test::write_text(dir / "config.eigene.json.tmp", edited);
  auto app = start();
  EXPECT_FALSE(EXTERNAL.get());
  EXPECT_FALSE(STARTUP_EXTERNAL);
  EXPECT_EQ(stored_rows(), "");
  EXPECT_EQ(qlm_test::read_text(dir / "config.eigene.json"), edited);
  EXPECT_FALSE(fs::exists(dir / "config.eigene.json.tmp"));
}

// A left-over ".tmp" that is not the file's text (the crash came before the rename of
// "config.json") changes nothing: an outside edit is still found.
TEST_F(StoppedEditTest, StaleOwnCopyTmpIsNoExcuse) {
  qlm_test::write_text(dir / "config.eigene.json.tmp", own_text);
  auto app = start();
  EXPECT_TRUE(EXTERNAL.get());
}

TEST_F(StoppedEditTest, FirstStartComparesNothing) {
  fs::remove(dir / "config.eigene.json");
  auto app = start();
  EXPECT_FALSE(EXTERNAL.get());
  EXPECT_FALSE(STARTUP_EXTERNAL);
  EXPECT_EQ(stored_rows(), "");
}

TEST_F(StoppedEditTest, SettlingTheChange) {
  struct Case {
    std::string what;
    bool at_start, accept;
    std::string result, action, host;  // host: the running configuration's afterwards
  };
  const Case cases[] = {
      {"found at start, accepted", true, true, "übernommen", "Änderung von außen übernommen", "127.0.0.6"},
      {"found at start, discarded", true, false, "verworfen", "Änderung von außen verworfen", "127.0.0.5"},
      {"found while running, accepted", false, true, "übernommen", "Änderung von außen übernommen", "127.0.0.9"},
      {"found while running, discarded", false, false, "verworfen", "Änderung von außen verworfen", "127.0.0.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    SetUp();
    auto app = start();
    if (!c.at_start) {  // settle the start-up change, then edit while running
      ASSERT_TRUE(qlm_box::settle_external(*app, true));
      edit([](auto& j) { j["devices"][0]["host"] = "127.0.0.9"; });
      qlm_box::watch_config(*app);
      ASSERT_TRUE(EXTERNAL.get());
    }

    EXPECT_EQ(qlm_box::settle_external(*app, c.accept), c.result);
    EXPECT_FALSE(EXTERNAL.get());
    EXPECT_FALSE(STARTUP_EXTERNAL);
    const Config running = app->config.copy();
    EXPECT_EQ(running.devices[0].host, c.host);
    EXPECT_EQ(app->store.decisions(1).value().at(0).action, c.action);
    // Whatever was chosen is now the box's own, on disk too: nothing is reported later, and
    // the next start compares against it.
    EXPECT_EQ(qlm_box::read_config(file_text()).value(), running);
    EXPECT_TRUE(OWN_CONFIG.equals(file_text()));
    EXPECT_EQ(qlm_test::read_text(dir / "config.eigene.json"), file_text());
    if (!c.at_start && c.accept) {
      EXPECT_EQ(running.energy.inverter, "wr");  // the automatic choice ran on the adopted settings
    }
  }
}

TEST_F(StoppedEditTest, SettlingErrorsLeaveTheChangePending) {
  auto app = start();
  fs::remove(dir / "config.vor-aenderung.json");
  auto r = qlm_box::settle_external(*app, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Lesen fehlgeschlagen (")) << r.error();  // the file system's text alone
  EXPECT_TRUE(EXTERNAL.get());
  EXPECT_TRUE(STARTUP_EXTERNAL);  // still the change found at start
  EXPECT_EQ(app->config.lock()->devices[0].host, "127.0.0.6");

  ASSERT_TRUE(qlm_box::settle_external(*app, true));
  auto none = qlm_box::settle_external(*app, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Es gibt keine Änderung von außen.");
  EXPECT_EQ(qlm_box::external_change_json(), nullptr);
}

// Discarding the change found at start puts the box's own settings back before it saves; when
// that save fails, the error is reported, the edited file and the own copy stay as they are,
// and the change is pending as one found while running: a later accept reads the edited file.
TEST_F(StoppedEditTest, FailedSaveAfterTheStartDiscardLosesNothing) {
  auto app = start();
  fs::create_directory(dir / "config.json.tmp");
  auto r = qlm_box::settle_external(*app, false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(app->config.lock()->devices[0].host, "127.0.0.5");  // the own settings run again
  EXPECT_EQ(file_text(), edited);
  EXPECT_EQ(qlm_test::read_text(dir / "config.vor-aenderung.json"), own_text);
  EXPECT_TRUE(EXTERNAL.get());
  EXPECT_FALSE(STARTUP_EXTERNAL);
  EXPECT_EQ(app->store.decisions(1).value().at(0).action, "Einstellungen von außen geändert");

  fs::remove(dir / "config.json.tmp");
  EXPECT_EQ(qlm_box::settle_external(*app, true), "übernommen");
  EXPECT_EQ(app->config.lock()->devices[0].host, "127.0.0.6");
  EXPECT_EQ(qlm_box::read_config(file_text()).value(), app->config.copy());  // with the automatic choice
  EXPECT_FALSE(EXTERNAL.get());
}

}  // namespace
