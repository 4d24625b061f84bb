// The car poll pass and `apply` with a scripted fetch on the fake clock.
#include "vehicle/poll.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <stdexcept>

#include "core/app_fixture.hpp"
#include "vehicle/ops.hpp"
#include "vehicle/secrets.hpp"
#include "vehicle/store.hpp"

namespace {

namespace vehicle = qlm_box::vehicle;
namespace fs = std::filesystem;
// One minute in milliseconds. The clock and next_at count in milliseconds, while the intervals in
// the tables are given in minutes.
constexpr std::int64_t kMin = 60'000;

// A car that the pass has to fetch, because its source is the portal. Cars made here differ by id
// alone unless a name is given, so state and password are told apart by id.
vehicle::VehicleConfig portal_car(std::string id, std::string name = "Born") {
  vehicle::VehicleConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.source = vehicle::Source::vw_data_act;
  c.brand = vehicle::Brand::cupra;
  c.vin = "VSSZZZK1ZPP000001";
  c.account = "ana@example.org";
  return c;
}

// Leaves the source at its default, which a pass does not fetch.
vehicle::VehicleConfig manual_car() {
  vehicle::VehicleConfig c;
  c.id = "m";
  c.name = "Hand";
  return c;
}

vehicle::Reading reading(std::optional<std::int64_t> measured, double soc = 50,
                         std::optional<std::string> charging = std::nullopt) {
  vehicle::Reading r;
  r.soc = soc;
  r.measured_at = measured;
  // Derived from the measuring time, not from the clock, so that two calls with the same arguments
  // give equal readings. The tests compare stored readings as a whole and depend on this.
  r.fetched_at = measured.value_or(1);
  r.charging = std::move(charging);
  r.package = "p.zip";
  return r;
}

// Gives each test its own app, an empty call log and helpers to set up cars, script the fetch and
// look at the stored state. GoogleTest builds a new fixture object per test, so asked starts out
// empty.
class CarPoll : public ClockedAppTest {
 public:
  void SetUp() override {
    ClockedAppTest::SetUp();
    app = make_app();
  }

  // Replaces the car list but leaves the state of earlier cars alone. Without passwords the
  // password file is not touched. The function returns void because ASSERT_TRUE needs that, and a
  // failure there leaves this helper, not the calling test.
  void cars(std::vector<vehicle::VehicleConfig> list, const vehicle::Secrets& passwords = {}) {
    if (!passwords.empty()) {
      ASSERT_TRUE(vehicle::save_secrets(passwords));
    }
    vehicle::with([&](vehicle::FileData& d) { d.vehicles = std::move(list); });
  }
  vehicle::VehicleState state(const std::string& id) {
    // Indexing creates an empty state for an id that has none yet. The caller gets a copy, so it
    // has to ask again after a pass.
    return vehicle::with([&](vehicle::FileData& d) { return d.state[id]; });
  }
  // A fetch that answers from a script and notes the cars it was asked for.
  vehicle::Fetcher scripted(std::deque<vehicle::FetchResult> answers) {
    // The answers sit behind a shared pointer so that copies of the fetcher draw from one queue
    // and passes continue the script where the last one stopped. It captures the fixture and must
    // not outlive it.
    return [this, answers = std::make_shared<std::deque<vehicle::FetchResult>>(std::move(answers))](
               const vehicle::VehicleConfig& c, const std::string& pw, const std::optional<vehicle::Reading>&) {
      // Noted before the answer is chosen, so a call that throws is counted too.
      asked.push_back(c.id + ":" + pw);
      // A script that has run out answers "nothing new", which is a success without a reading and
      // not a failure.
      if (answers->empty()) return vehicle::FetchResult(std::nullopt);
      auto r = answers->front();
      answers->pop_front();
      // The error text "throw" is a signal to this helper. The answer has already been taken off
      // the queue, so the next car gets the one after it.
      if (!r && r.error() == "throw") throw std::runtime_error("kaputt");
      return r;
    };
  }
  std::vector<std::string> vehicle_decisions() {
    std::vector<std::string> out;
    for (const auto& row : decision_rows(*app))
      if (row.starts_with("vehicle")) out.push_back(row);
    return out;
  }

  std::shared_ptr<qlm_box::App> app;
  std::vector<std::string> asked;
};

TEST_F(CarPoll, NoPortalCarsNoFetchNoFile) {
  // The two lists are no car at all and a car kept by hand. In both cases the pass must leave no
  // file behind.
  for (const auto& list : {std::vector<vehicle::VehicleConfig>{},
                           std::vector<vehicle::VehicleConfig>{manual_car()}}) {
    cars(list);
    vehicle::run_pass(app, scripted({}));
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(fs::exists(dir / "fahrzeuge.json"));
  }
}

TEST_F(CarPoll, NewCarFetchedFailuresBackOffWithOneDecision) {
  cars({portal_car("a")}, {{"a", "geheim"}});
  const vehicle::FetchResult fail = std::unexpected(std::string("Portal bittet um Pause (zu viele Abfragen)."));
  auto fetch = scripted({fail, fail, fail, fail, fail, fail, fail, vehicle::FetchResult(reading(kT0))});
  // The normal 30 minutes double with each failure and stop at 120: 30 * 2 = 60, then 30 * 4 =
  // 120, and from the third failure on the limit holds.
  const std::int64_t steps[] = {60, 120, 120, 120, 120, 120, 120};
  for (std::uint32_t i = 0; i < 7; ++i) {
    vehicle::run_pass(app, fetch);
    const auto st = state("a");
    // The counter stops at 6 as well, so the seventh failure still reads 6.
    EXPECT_EQ(st.fails, std::min<std::uint32_t>(i + 1, 6)) << i;
    EXPECT_EQ(st.next_at, qlm_core::now_ms() + steps[i] * kMin) << i;
    EXPECT_EQ(st.error_at, qlm_core::now_ms());
    // Not due yet: the next pass passes the car by.
    vehicle::run_pass(app, fetch);
    EXPECT_EQ(asked.size(), i + 1);
    // Moves the clock to exactly next_at. The following round expects a fetch, so a car is due at
    // that very moment and not just after it.
    qlm_core::set_fake_now_ms(st.next_at);
  }
  EXPECT_EQ(asked.front(), "a:geheim");
  // Seven failures in a row leave a single decision, the one from the first.
  EXPECT_EQ(vehicle_decisions(),
            std::vector<std::string>{"vehicle | Born: Abruf fehlgeschlagen | Portal bittet um Pause (zu viele Abfragen)."});
  // Taken before the success. The loop has since moved the clock on, so an error_at overwritten by
  // the success would differ from this value.
  const std::int64_t failed_at = state("a").error_at.value();
  vehicle::run_pass(app, fetch);  // the success
  const auto st = state("a");
  EXPECT_FALSE(st.error);
  EXPECT_EQ(st.fails, 0u);
  EXPECT_EQ(st.error_at, failed_at);
  EXPECT_EQ(st.checked_at, qlm_core::now_ms());
  // The reading has no charging text, so the car goes back to the normal interval and not to the
  // shorter one.
  EXPECT_EQ(st.next_at, qlm_core::now_ms() + 30 * kMin);
  EXPECT_EQ(st.last, reading(kT0));
  EXPECT_TRUE(qlm_test::read_text(dir / "fahrzeuge.json").find("\"p.zip\"") != std::string::npos);
}

TEST_F(CarPoll, ApplyReadingsAndIntervals) {
  using R = std::optional<vehicle::Reading>;
  struct Case {
    const char* what;
    R stored;
    vehicle::FetchResult result;
    R kept;
    std::int64_t interval_min;
  };
  const auto at = [](std::int64_t ms, const char* charging = nullptr) {
    return reading(ms, 50, charging ? std::optional<std::string>(charging) : std::nullopt);
  };
  // A fetched reading replaces the stored one unless the stored one has a time and the new one is
  // older or has none. The interval follows the reading that is kept: in the row with the dropped
  // earlier reading the new one says nothing about charging, yet 15 minutes apply because the kept
  // one says "Charging".
  const Case cases[] = {
      {"a first reading", std::nullopt, R(at(5)), at(5), 30},
      {"a newer reading", at(5), R(at(6)), at(6), 30},
      {"an equal time replaces", at(5), R(at(5, "Charging")), at(5, "Charging"), 15},
      {"an earlier one is dropped", at(5, "Charging"), R(at(4)), at(5, "Charging"), 15},
      {"one without a time is dropped", at(5), R(reading(std::nullopt, 99)), at(5), 30},
      {"a stored one without a time is replaced", reading(std::nullopt), R(at(1)), at(1), 30},
      {"nothing new keeps the reading", at(5, "NotReadyForCharging"), R(std::nullopt), at(5, "NotReadyForCharging"), 30},
      {"an unknown charging text", std::nullopt, R(at(5, "Irgendwas")), at(5, "Irgendwas"), 30},
  };
  for (const auto& c : cases) {
    // Starts each row with an old error and two failures, so that clearing them is really put to
    // the test, including for a result that brings nothing new.
    vehicle::with([&](vehicle::FileData& d) {
      d.state.clear();
      if (c.stored) d.state["a"].last = c.stored;
      d.state["a"].error = "alt";
      d.state["a"].fails = 2;
    });
    // Calls apply directly, which bypasses the due time and password checks of a pass.
    vehicle::apply(*app, portal_car("a"), c.result);
    const auto st = state("a");
    EXPECT_EQ(st.last, c.kept) << c.what;
    EXPECT_FALSE(st.error) << c.what;
    EXPECT_EQ(st.fails, 0u) << c.what;
    EXPECT_EQ(st.next_at, kT0 + c.interval_min * kMin) << c.what;
  }
  // A failure while the last reading says charging: 15 min doubled.
  vehicle::with([&](vehicle::FileData& d) { d.state["a"].last = at(5, "Charging"); });
  // The loop left fails at 0, so this is a first failure and the factor is 2.
  vehicle::apply(*app, portal_car("a"), std::unexpected(std::string("x")));
  EXPECT_EQ(state("a").next_at, kT0 + 30 * kMin);
}

TEST_F(CarPoll, MissingPasswordAndThrowingFetch) {
  // Two kinds of missing password: "leer" has an empty one, "ohne" has no entry.
  cars({portal_car("leer"), portal_car("ohne"), portal_car("wirft"), portal_car("gut")},
       {{"leer", ""}, {"wirft", "pw1"}, {"gut", "pw2"}});
  // Two answers for four cars. They reach "wirft" and "gut" only if the cars without a password
  // use up none, and "gut" is served only if the exception before it does not end the pass.
  vehicle::run_pass(app, scripted({std::unexpected(std::string("throw")), vehicle::FetchResult(reading(kT0))}));
  EXPECT_EQ(asked, (std::vector<std::string>{"wirft:pw1", "gut:pw2"}));
  EXPECT_EQ(state("leer").error, "Kennwort für das Herstellerportal fehlt.");
  EXPECT_EQ(state("ohne").error, "Kennwort für das Herstellerportal fehlt.");
  ASSERT_TRUE(state("wirft").error);
  EXPECT_NE(state("wirft").error->find("kaputt"), std::string::npos);
  EXPECT_EQ(state("wirft").fails, 1u);
  EXPECT_EQ(state("gut").last, reading(kT0));
}

TEST_F(CarPoll, RefreshMakesTheCarDueWithoutAWrite) {
  cars({portal_car("a")}, {{"a", "pw"}});
  vehicle::run_pass(app, scripted({std::unexpected(std::string("weg"))}));
  // The clock has not moved since the failure, so this pass must skip the car. That makes the
  // fetch after the refresh meaningful.
  vehicle::run_pass(app, scripted({std::unexpected(std::string("weg"))}));
  ASSERT_EQ(asked.size(), 1u);
  const std::string before = qlm_test::read_text(dir / "fahrzeuge.json");
  // With the file gone, any write by refresh_now would bring it back and be noticed.
  fs::remove(dir / "fahrzeuge.json");
  ASSERT_TRUE(vehicle::refresh_now("a"));
  EXPECT_FALSE(fs::exists(dir / "fahrzeuge.json"));
  EXPECT_EQ(state("a").fails, 0u);
  // The refresh resets the counter but keeps the error text, which stays until a fetch succeeds.
  EXPECT_EQ(state("a").error, "weg");
  vehicle::run_pass(app, scripted({}));
  EXPECT_EQ(asked.size(), 2u);
  // Shows that the first pass did write the file, so its absence after the refresh is not just a
  // file that was missing all along.
  EXPECT_FALSE(before.empty());
}

}  // namespace
