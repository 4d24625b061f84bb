/*
 * Drives the box's poll loop and its steps on a fake clock and checks the results in the registry,
 * the decision list, the log and the minute rows of the database. A tick marks old values stale,
 * derives the usable state of charge, watches for a power outage and samples fresh numbers;
 * samples stay in memory until a flush writes finished minutes to the database. One LoopState has
 * to be kept across the ticks of a test, since it holds the moment of the last flush. The tests
 * call single steps, single ticks or run_on_schedule, and the last two read devices played by
 * local peers.
 */
#include "main/poll_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_test/builtin_devices.hpp"

namespace {

using boost::asio::awaitable;
using qlm_core::block_on;

// Starting on the boundary makes the expected rows easy to work out: their time stamps are this
// number plus multiples of 60 000, and twelve ticks of 5 s fill one minute.
constexpr std::int64_t kT0 = 1'700'000'040'000;  // a wall-clock moment on a minute boundary

// The loop's clock on the box's fake clock: waits pass at once by moving the fake time on.
class FakeLoopClock final : public qlm_box::LoopClock {
 public:
  // Loop time and wall-clock time are the same number here, so moving the fake clock shifts the
  // schedule, the age of values and the time stamps together.
  std::int64_t mono_ms() override { return qlm_core::now_ms(); }
  awaitable<void> sleep_until(std::int64_t t) override {
    // A moment that has already passed leaves the clock alone. Time must not run backwards when a
    // tick has taken longer than its period.
    if (t > qlm_core::now_ms()) qlm_core::set_fake_now_ms(t);
    co_return;
  }
};

class PollLoopTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // This comes after the base class's set-up, so whatever that does with the clock, the test
    // starts at kT0.
    qlm_core::set_fake_now_ms(kT0);
  }

  // Devices under ids only: no template of that name, so the device pass leaves them alone.
  std::shared_ptr<qlm_box::App> app_with(const std::vector<std::string>& ids) {
    qlm_box::Config cfg;
    for (const auto& id : ids) cfg.devices.push_back(device(id, "ohne-vorlage", "127.0.0.1"));
    return make_app(std::move(cfg));
  }

  // The registry stamps a value with the current time, so the clock is moved to `ts` for the one
  // call and then put back. `ts` may also lie ahead of now.
  void set_at(qlm_box::App& app, std::int64_t ts, const std::string& id, nlohmann::json value) {
    const auto now = qlm_core::now_ms();
    qlm_core::set_fake_now_ms(ts);
    app.registry.set(id, id, "", "test", std::move(value));
    qlm_core::set_fake_now_ms(now);
  }

  std::vector<std::string> actions(qlm_box::App& app) {
    std::vector<std::string> out;
    // The widest range is asked for, and the rows come oldest first, so a test can compare the
    // whole course of events.
    const auto rows = app.store.decisions_range("", 0, INT64_MAX).value();
    for (const auto& d : rows) out.push_back(d.action);
    return out;
  }

  // The minute rows of the database as another program reads them: "id|ts|avg|n"; only the
  // series whose id begins with `prefix` (plain letters, points and underscores).
  std::string minute_rows(const std::string& prefix = "") const {
    // The prefix is pasted into the SQL text, so it must not contain a quote. An empty one
    // compares two empty texts and so selects the whole table. As a separate process, sqlite3 sees
    // just what a flush has written, not the samples still in memory.
    qlm_test::Process p({"/usr/bin/sqlite3", (dir / "verlauf.db").string(),
                         "SELECT id, ts, avg, n FROM minute WHERE substr(id, 1, " + std::to_string(prefix.size()) +
                             ") = '" + prefix + "' ORDER BY id, ts"});
    EXPECT_EQ(p.wait(), 0);
    return p.output();
  }

  FakeLoopClock clock;
};

TEST_F(PollLoopTest, ALateTickIsFollowedAtOnceThenOnScheduleWithoutBurst) {
  struct Case {
    std::string what;
    std::vector<std::int64_t> work;  // how long each tick's work takes
    std::vector<std::int64_t> runs;  // when each tick runs, from the start
  };
  // The next tick is due 5000 ms after the last due time. After a 12 s tick the one due at 5000
  // runs at once at 12000, the one due at 10000 is not made up, and the grid goes on from there to
  // 17000. A delay of up to 5 ms keeps the old grid, so 5005 is followed by 10000; 6 ms moves it,
  // so 5006 is followed by 10006.
  const Case cases[] = {
      {"short work keeps the grid", {100, 4999, 0, 0}, {0, 5000, 10000, 15000}},
      {"a 12 s tick", {12000, 100, 100, 0}, {0, 12000, 17000, 22000}},
      {"5 ms late still counts as on time", {5005, 0, 0}, {0, 5005, 10000}},
      {"6 ms late moves the grid", {5006, 0, 0}, {0, 5006, 10006}},
      {"work of exactly one period", {5000, 5000, 0}, {0, 5000, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qlm_core::set_fake_now_ms(kT0);
    std::vector<std::int64_t> runs;
    // The body notes its start and then moves the clock on by the work time, as a slow tick would.
    // The start is noted first, so size() - 1 is the index of the current tick.
    std::function<awaitable<void>()> body = [&]() -> awaitable<void> {
      runs.push_back(qlm_core::now_ms() - kT0);
      qlm_core::advance_fake_now_ms(c.work[runs.size() - 1]);
      co_return;
    };
    // The last argument ends the loop after that many ticks. It equals the number of work times,
    // which keeps the index in the body within range.
    block_on(qlm_box::run_on_schedule(clock, std::move(body), static_cast<int>(c.work.size())));
    EXPECT_EQ(runs, c.runs);
  }
}

TEST_F(PollLoopTest, OneTickRunsItsStepsInOrder) {
  auto app = app_with({"akku", "wr"});
  // Read 31 s ago: the tick's stale marking comes before the steps that read it.
  set_at(*app, kT0 - 31'000, "akku.battery_soc", 80);
  // A value of 1 would record an outage if it still counted as fresh, so the empty decision list
  // further down shows that the marking came first.
  set_at(*app, kT0 - 31'000, "akku.backup_mode", 1);
  app->registry.set("wr.battery_soc", "SoC", "%", "test", 55);
  app->registry.set("wr.battery_min_reserve", "Reserve", "%", "test", 10);
  app->registry.set("wr.backup_mode", "Notstrom", "", "test", 0);

  qlm_box::LoopState state(clock.mono_ms());
  block_on(qlm_box::tick(*app, state, clock));

  EXPECT_EQ(app->registry.get("akku.battery_soc")->quality, qlm_core::Quality::stale);
  EXPECT_FALSE(app->registry.get("akku.battery_soc_usable"));
  EXPECT_TRUE(actions(*app).empty()) << "the stale outage value must not count";
  const auto usable = app->registry.get("wr.battery_soc_usable");
  ASSERT_TRUE(usable);
  // The part above the reserve is set against the range above it: (55 - 10) / (100 - 10) gives 50
  // %. The name, unit and source of the derived value are set by the step itself.
  EXPECT_EQ(usable->value, 50.0);
  EXPECT_EQ(usable->name, "Speicher-Ladestand (nutzbar)");
  EXPECT_EQ(usable->unit, "%");
  EXPECT_EQ(usable->source, "berechnet");

  // The value derived in this tick is sampled by the same tick's history step; stale ones are not.
  ASSERT_TRUE(app->store.flush(kT0 + 60'000));
  // The box's setting datapoints and the prices it knows are published on every tick and
  // sampled with the rest (the spot price is not reachable here, so there is no buy price).
  EXPECT_EQ(minute_rows(),
            "quillmere.battery_reserve|1700000040000|10.0|1\n"
            "quillmere.price_sell|1700000040000|6.0|1\n"
            "quillmere.wallbox_fast|1700000040000|0.0|1\n"
            "quillmere.wallbox_max_current|1700000040000|0.0|1\n"
            "quillmere.wallbox_mode|1700000040000|0.0|1\n"
            "wr.backup_mode|1700000040000|0.0|1\n"
            "wr.battery_min_reserve|1700000040000|10.0|1\n"
            "wr.battery_soc|1700000040000|55.0|1\n"
            "wr.battery_soc_usable|1700000040000|50.0|1\n");
}

TEST_F(PollLoopTest, FirstTickPrunesAndTheFirstFlushComes300sAfterTheStart) {
  auto app = app_with({});
  // A minute row 36 days old, which the first prune removes.
  app->store.sample("alt.p", kT0 - 36LL * 86'400'000, 1);
  // The flush limit lies a day after the sample, so its minute is finished and written. Without
  // this row in the database the prune below would have nothing to remove.
  ASSERT_EQ(app->store.flush(kT0 - 35LL * 86'400'000).value(), 1u);
  app->registry.set("wr.p", "P", "W", "test", 0);

  // The same state serves the scheduled first tick and the ticks called by hand below, so the 300
  // s are counted from this moment.
  qlm_box::LoopState state(clock.mono_ms());
  std::function<awaitable<void>()> body = [&] { return qlm_box::tick(*app, state, clock); };
  block_on(qlm_box::run_on_schedule(clock, body, 1));
  EXPECT_EQ(minute_rows(), "") << "pruned, and nothing flushed at the start";

  // Tick n comes n x 5 s after the start and finds the value n, read just before.
  const auto tick_n = [&](int n) {
    // The value is set after the clock is moved and before the tick runs, so it is fresh and is
    // sampled with this tick's time.
    qlm_core::set_fake_now_ms(kT0 + n * 5'000);
    app->registry.set("wr.p", "P", "W", "test", n);
    block_on(qlm_box::tick(*app, state, clock));
  };
  // Tick 59 comes 295 s after the start, one tick short of the flush.
  for (int n = 1; n <= 59; ++n) tick_n(n);
  EXPECT_EQ(minute_rows(), "") << "295 s after the start";
  // Tick 0 belongs to the first minute, so that holds the values 0 to 11: 66 / 12 = 5.5. The fifth
  // holds 48 to 59, on average 53.5. The value 60 falls into the sixth minute, which is still
  // running.
  tick_n(60);
  // Flushed up to the running minute (the one starting 300 s after the start, left in memory).
  EXPECT_EQ(minute_rows("wr."),
            "wr.p|1700000040000|5.5|12\n"
            "wr.p|1700000100000|17.5|12\n"
            "wr.p|1700000160000|29.5|12\n"
            "wr.p|1700000220000|41.5|12\n"
            "wr.p|1700000280000|53.5|12\n");
}

TEST_F(PollLoopTest, AFailedFlushIsLoggedAndTheLoopGoesOn) {
  auto app = app_with({});
  qlm_box::LoopState state(clock.mono_ms());
  app->registry.set("wr.p", "P", "W", "test", 1);
  // This tick samples the value into the minute that starts at kT0, so the flush 300 s later has a
  // row to write and runs into the missing table.
  block_on(qlm_box::tick(*app, state, clock));
  // The table is dropped by another process while the box has the database open, so the next write
  // to it fails.
  qlm_test::Process drop({"/usr/bin/sqlite3", (dir / "verlauf.db").string(), "DROP TABLE minute"});
  ASSERT_EQ(drop.wait(), 0);

  qlm_core::advance_fake_now_ms(300'000);
  app->registry.set("wr.p", "P", "W", "test", 2);
  block_on(qlm_box::tick(*app, state, clock));
  EXPECT_NE(log_text().find(" WARN qlm_box: Verlauf nicht gespeichert: no such table: minute\n"), std::string::npos)
      << log_text();
  // The time of the last flush moves on even though it failed, so the next tick 5 s later does not
  // try and log again.
  EXPECT_EQ(state.last_flush, kT0 + 300'000);
}

TEST_F(PollLoopTest, SamplesOnlyFreshOkNumbersWithTheirOwnTimeStamps) {
  auto app = app_with({});
  struct Case {
    std::string id;
    // A negative age puts the time stamp ahead of the step's own time.
    std::int64_t age;  // ms before the history step
    nlohmann::json value;
    bool sampled;
  };
  // The age limit is 10 s and is itself too old: 9999 ms is sampled, 10 000 ms is not. A time
  // stamp 20 s ahead still counts as fresh. The largest unsigned 64-bit number is stored as a
  // double. Text, true and null are not numbers and leave no point; true is not taken as 1.
  const Case cases[] = {
      {"zahl.ganz", 0, 42, true},
      {"zahl.komma", 1'000, 2.5, true},
      {"zahl.gross", 0, 18446744073709551615u, true},
      {"zahl.9999ms", 9'999, 7, true},
      {"zahl.zukunft", -20'000, 8, true},
      {"zahl.10000ms", 10'000, 9, false},
      {"text", 0, "an", false},
      {"wahr", 0, true, false},
      {"leer", 0, nullptr, false},
  };
  const std::int64_t now = kT0 + 5'000;  // 9999 ms earlier lies in the minute before
  qlm_core::set_fake_now_ms(now);
  for (const auto& c : cases) set_at(*app, now - c.age, c.id, c.value);
  // An old value gone stale, and a value whose read failed.
  set_at(*app, now - 40'000, "alt", 5);
  // Only "alt" is older than 30 s here. The table's values are at most 10 s old and keep their
  // good quality, so it is their age alone that decides about them.
  app->registry.mark_stale(30'000);
  set_at(*app, now - 1'000, "fehler", 6);
  // The good value set just before is one second old, so its age would let it through; the failed
  // read is what keeps it out.
  app->registry.set_error("fehler", "fehler", "", "test", "Zeitüberschreitung");

  qlm_box::LoopState state(clock.mono_ms());
  block_on(qlm_box::history_step(*app, state, clock));
  // The limit lies beyond the latest time stamp used, kT0 + 25 s, so its minute is finished and
  // written as well.
  ASSERT_TRUE(app->store.flush(kT0 + 120'000));

  // An hour on either side covers both the value from the minute before and the one with a time
  // stamp in the future.
  const auto points_of = [&](const std::string& id) { return app->store.series(id, now - 3'600'000, now + 3'600'000).value(); };
  for (const auto& id : {"alt", "fehler"}) EXPECT_TRUE(points_of(id).empty()) << id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto points = points_of(c.id);
    if (!c.sampled) {
      EXPECT_TRUE(points.empty());
      continue;
    }
    ASSERT_EQ(points.size(), 1u);
    // The value aged 9999 ms was read at kT0 - 4999 and so belongs to the minute before kT0,
    // although the step runs after it.
    EXPECT_EQ(points[0].ts, qlm_store::minute_of(now - c.age)) << "the value's own minute";
    EXPECT_EQ(points[0].value, c.value.get<double>());
  }
}

TEST_F(PollLoopTest, UsableStateOfCharge) {
  struct Case {
    double soc;
    std::optional<double> reserve;     // the device's "battery_min_reserve"
    std::optional<double> soc_min;     // the energy section's soc_min_pct
    double usable;
  };
  // The result is (soc - reserve) / (100 - reserve) in percent, kept within 0 to 100 and rounded
  // to one decimal: (47.3 - 12) / 88 gives 40.1. Counting a reserve of 100 as 99 avoids a division
  // by zero: (99.5 - 99) / 1 gives 50. Without a reserve from the device, soc_min_pct takes its
  // place, so 60 with 20 gives 40 / 80 = 50; with neither, the reserve is 0. A device reserve of 0
  // is a value and still wins over soc_min_pct.
  const Case cases[] = {
      {55, 10, std::nullopt, 50.0},
      {5, 10, std::nullopt, 0.0},
      {99.5, 100, std::nullopt, 50.0},  // the reserve counts as 99
      {47.3, 12, std::nullopt, 40.1},
      {50, -5, std::nullopt, 50.0},  // a negative reserve counts as 0
      {47.34, std::nullopt, std::nullopt, 47.3},
      {60, std::nullopt, 20, 50.0},
      {60, 0, 20, 60.0},  // the device's reserve comes first
      {120, 10, std::nullopt, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.soc << " / " << c.reserve.value_or(-1) << " / " << c.soc_min.value_or(-1));
    // A new app for each case keeps a reserve set by an earlier one out of the registry.
    auto app = app_with({"wr"});
    app->config.lock()->energy.soc_min_pct = c.soc_min;
    app->registry.set("wr.battery_soc", "SoC", "%", "test", c.soc);
    // Without a reserve the datapoint is not created at all, which is not the same as a reserve of
    // 0.
    if (c.reserve) app->registry.set("wr.battery_min_reserve", "Reserve", "%", "test", *c.reserve);
    qlm_box::usable_soc(*app);
    EXPECT_EQ(app->registry.number("wr.battery_soc_usable"), c.usable);
  }
}

TEST_F(PollLoopTest, UsableStateOfChargeNeedsAFreshValue) {
  auto app = app_with({"wr", "wb"});
  app->registry.set_error("wr.battery_soc", "SoC", "%", "test", "Zeitüberschreitung");
  app->registry.set("wb.battery_soc", "SoC", "%", "test", "voll");
  qlm_box::usable_soc(*app);
  // The underscore at the end of the prefix leaves out "battery_soc" itself and matches the
  // derived value. A failed read and a text both leave it unset rather than 0.
  EXPECT_TRUE(app->registry.with_prefix("wr.battery_soc_").empty());
  EXPECT_TRUE(app->registry.with_prefix("wb.battery_soc_").empty());
}

TEST_F(PollLoopTest, BackupWatchRecordsTheOutageAndItsEnd) {
  auto app = app_with({"wr", "wr2"});
  const std::string kOutage = "Stromausfall: Notstrombetrieb aktiv";
  const std::string kBack = "Netz wieder da: Notstrombetrieb beendet";
  struct Step {
    std::string what;
    std::optional<double> wr, wr2;  // none: no fresh value
    std::vector<std::string> new_actions;
  };
  // A decision is written only when the state changes. Missing values do not count as the end of
  // an outage, so after the gap the 0 still brings the "back" row. With two devices one value of 1
  // is enough for an outage, and it ends only when both say 0.
  const Step steps[] = {
      {"first value 0", 0, std::nullopt, {}},
      {"outage", 1, std::nullopt, {kOutage}},
      {"still out", 1, std::nullopt, {}},
      {"values vanish", std::nullopt, std::nullopt, {}},
      {"back", 0, std::nullopt, {kBack}},
      {"0 and 1 count as on", 0, 1, {kOutage}},
      {"both 0", 0, 0, {kBack}},
  };
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& [id, v] : {std::pair{"wr.backup_mode", s.wr}, std::pair{"wr2.backup_mode", s.wr2}}) {
      // A missing value is played as a failed read, which takes away the quality "ok" from a
      // number set in an earlier step.
      if (v) app->registry.set(id, "Notstrom", "", "test", *v);
      else app->registry.set_error(id, "Notstrom", "", "test", "Keine Verbindung");
    }
    qlm_box::backup_watch(*app);
    // The list grows with the steps and is compared as a whole, so a row written twice or too
    // early fails in the step that caused it.
    expected.insert(expected.end(), s.new_actions.begin(), s.new_actions.end());
    EXPECT_EQ(actions(*app), expected);
  }
  // This query gives the newest row first, the other way round from actions(): back() is the first
  // outage and front() the last return to the grid.
  const auto rows = app->store.decisions(10).value();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().module, "energy");
  EXPECT_EQ(rows.back().reason,
            "Der Wechselrichter versorgt das Haus aus PV und Speicher. Netzladen ist nicht möglich; die Wallbox sollte "
            "nicht laden.");
  EXPECT_EQ(rows.front().reason, "Der Wechselrichter arbeitet wieder am Netz.");
}

// A first value of 0 records nothing, but a first value of 1 does, so an outage that was already
// there when the box started is not lost.
TEST_F(PollLoopTest, BackupWatchFirstValueOnRecordsTheOutage) {
  auto app = app_with({"wr"});
  app->registry.set("wr.backup_mode", "Notstrom", "", "test", 1);
  qlm_box::backup_watch(*app);
  EXPECT_EQ(actions(*app), std::vector<std::string>{"Stromausfall: Notstrombetrieb aktiv"});
  EXPECT_NE(log_text().find(" INFO qlm_box: [energy] Stromausfall: Notstrombetrieb aktiv – Der Wechselrichter"),
            std::string::npos);
}

}  // namespace

// The real loop against the built-in devices' peers: three ticks, then the history flush.
// The tick runs on the device thread: while every worker thread is held (as by HTTP handlers
// that are slow on purpose), a tick against a real device still finishes, before the workers
// are let go.
TEST_F(PollLoopTest, TickFinishesWhileEveryWorkerThreadIsHeld) {
  const qlm_test::ModbusPeer wallbox(qlm_test::wallbox_image(), "127.0.114.6", 502);
  qlm_box::Config cfg;
  cfg.devices = {device("wb", "mennekes-amtron-4you", "127.0.114.6")};
  auto app = make_app(std::move(cfg));

  std::mutex m;
  std::condition_variable cv;
  unsigned held = 0;
  bool release = false;
  // One blocking task per worker thread leaves none free. The tasks hold the lock only while they
  // count themselves and check `release`; waiting gives it back, so the others and the test can
  // take it.
  for (unsigned i = 0; i < qlm_core::worker_threads(); ++i)
    boost::asio::post(qlm_core::io(), [&] {
      std::unique_lock lock(m);
      ++held;
      cv.notify_all();
      // The time limit lets the workers go even if the test ends early and never sets `release`.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    });
  {
    std::unique_lock lock(m);
    // The tick may start only when the workers are all held. Otherwise a free one could serve it,
    // and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == qlm_core::worker_threads(); }));
  }

  qlm_box::LoopState state(clock.mono_ms());
  auto tick = boost::asio::co_spawn(qlm_core::device_io(), qlm_box::tick(*app, state, clock), boost::asio::use_future);
  // The 20 s are shorter than the 30 s after which the workers let go by themselves, so a tick
  // that needs a worker cannot finish in time by accident.
  const bool tick_first = tick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(m);
    // The workers are released before the result is checked and fetched. A tick that did wait for
    // them can then end, and get() does not hang.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(tick_first) << "the tick waited for the workers";
  // get() also throws on any error that left the tick, so it would fail the test here.
  tick.get();
  EXPECT_EQ(app->registry.number("wb.charge_power"), 3680);
}

TEST_F(PollLoopTest, ThreeTicksAgainstRealDevicesLeaveTheirHistoryInTheDatabase) {
  // The inverter is played by two peers on one address, Modbus on port 502 and HTTP on port 80.
  const qlm_test::ModbusPeer inverter(qlm_test::inverter_image(), "127.0.114.2", 502);
  const qlm_test::HttpPeer solar_api(qlm_test::inverter_routes(), "127.0.114.2", 80);
  const qlm_test::ModbusPeer wallbox(qlm_test::wallbox_image(), "127.0.114.3", 502);
  const qlm_test::ModbusPeer wallbox_pro(qlm_test::wallbox_image(), "127.0.114.4", 502);
  qlm_box::Config cfg;
  // The last device names a template that does not exist and has no peer. It must be passed over
  // without stopping the others.
  cfg.devices = {device("wr", "fronius-gen24", "127.0.114.2"), device("wb", "mennekes-amtron-4you", "127.0.114.3"),
                 device("wb2", "mennekes-amtron-professional", "127.0.114.4"),
                 device("fremd", "gibt-es-nicht", "127.0.114.5")};
  auto app = make_app(std::move(cfg));

  qlm_box::LoopState state(clock.mono_ms());
  std::vector<std::int64_t> ticks;
  std::function<awaitable<void>()> body = [&]() -> awaitable<void> {
    ticks.push_back(qlm_core::now_ms() - kT0);
    co_await qlm_box::tick(*app, state, clock);
  };
  block_on(qlm_box::run_on_schedule(clock, body, 3));
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{0, 5000, 10000}));

  const auto pv = app->registry.get("wr.pv_power");
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->value, 5230.5);
  // The time stamp is that of the third tick, which shows that the device was read again rather
  // than just once at the start.
  EXPECT_EQ(pv->ts, kT0 + 10'000);
  EXPECT_EQ(app->registry.number("wr.battery_soc_usable"), 50.3);  // (55.3 - 10) / 90
  EXPECT_EQ(app->registry.number("wb.charge_power"), 3680);
  EXPECT_EQ(app->registry.number("wb2.charge_power"), 3680);
  EXPECT_TRUE(app->registry.with_prefix("fremd.").empty());
  {
    // The block gives the lock on the checks back before the next tick runs. The device without a
    // template gets no entry, not even an empty one.
    auto checks = app->checks.lock();
    EXPECT_EQ(checks->size(), 3u);
    EXPECT_FALSE(checks->contains("fremd"));
    EXPECT_EQ(checks->at("wb").at(0).text, "Die Wallbox antwortet per Modbus TCP.");
  }
  EXPECT_EQ(state.devices.size(), 3u);
  EXPECT_EQ(minute_rows(), "") << "no flush in the first 300 s";

  // 300 s after the start the next tick flushes the minute of the first three.
  qlm_core::set_fake_now_ms(kT0 + 300'000);
  // This tick samples before or after the flush within its own minute, which starts at kT0 + 300 s
  // and is not finished, so those samples cannot be among the written rows.
  block_on(qlm_box::tick(*app, state, clock));
  const std::string rows = minute_rows();
  // The count of 3 stands for one sample per tick at 0, 5 and 10 s. The peers answer with the same
  // numbers throughout, so the average equals the single value.
  for (const std::string row : {"wr.pv_power|1700000040000|5230.5|3\n", "wr.battery_soc_usable|1700000040000|50.3|3\n",
                                "wr.grid_power|1700000040000|-1500.0|3\n", "wb.charge_power|1700000040000|3680.0|3\n",
                                "wb2.charge_power|1700000040000|3680.0|3\n"})
    EXPECT_NE(rows.find(row), std::string::npos) << row << " in\n" << rows;
  EXPECT_EQ(rows.find("1700000340000"), std::string::npos) << "the running minute stays in memory";
  EXPECT_EQ(rows.find("fremd."), std::string::npos);
}
