// Company-car charging records: "fleet.json", the rate checks, session edits and the rates.
#include "fleet/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/app_fixture.hpp"
#include "fleet/tick.hpp"

namespace {

namespace fleet = qlm_box::fleet;
namespace fs = std::filesystem;
using nlohmann::json;

// The process's zone for one test.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Objects of this class undo their changes in reverse order. In RateFor the UTC zone ends first
  // and brings Vienna back, then the Vienna zone restores what the process had.
  ~Zone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set, so that the destructor removes the variable instead of setting it.
  std::optional<std::string> old_;
};

// Company flag, note, vehicle and meter reading keep their defaults; the tests set them through
// the edits under test.
fleet::Session stored_session(std::string id, std::int64_t start, std::optional<std::int64_t> end, double wh) {
  fleet::Session s;
  s.id = std::move(id);
  s.start = start;
  s.end = end;
  s.energy_wh = wh;
  return s;
}

// The tests reach the store in three ways: a file in the test's directory, the process-wide slot
// in memory, and the public functions. The helpers below keep these apart, so a test can tell a
// change in memory from one on disk.
class FleetStore : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // Empties the slot, so the next access reads "fleet.json" from this test's own directory.
    fleet::reset_for_tests();
  }
  void TearDown() override {
    fleet::reset_for_tests();
    AppTest::TearDown();
  }
  // Goes through loaded(), so an empty slot is first filled from the file. The result is a copy,
  // made while the lock is held, and stays valid after it is released.
  fleet::Store stored() {
    auto slot = fleet::STORE.lock();
    return fleet::loaded(*slot);
  }
  // Changes memory only. No file appears, so a file found later must come from the function under
  // test.
  void put(const fleet::Store& s) {
    auto slot = fleet::STORE.lock();
    *slot = s;
  }
  void country(const std::string& config_json) { qlm_test::write_text(dir / "config.json", config_json); }
  static fleet::FleetConfig rates(std::vector<std::pair<std::string, double>> r) {
    fleet::FleetConfig c;
    // A year that is given twice keeps its last value.
    for (auto& [k, v] : r) c.rates[k] = v;
    return c;
  }
};

TEST_F(FleetStore, RateChecks) {
  struct Case {
    std::vector<std::pair<std::string, double>> rates;
    std::string error;
  };
  // The upper bound of 200 is itself allowed. A year needs four characters that read as a number
  // that isn't negative, which is why "+026" passes and "-026" doesn't. With two bad entries only
  // the first is reported, here 2027.
  const Case cases[] = {
      {{{"2026", 200}}, ""},
      {{{"2026", 200.5}}, "Satz für 2026 muss zwischen 0 und 200 ct/kWh liegen."},
      {{{"2026", -0.1}}, "Satz für 2026 muss zwischen 0 und 200 ct/kWh liegen."},
      {{{"26", 30}}, "Jahr „26“ ist ungültig."},
      {{{"20261", 30}}, "Jahr „20261“ ist ungültig."},
      {{{"abcd", 30}}, "Jahr „abcd“ ist ungültig."},
      {{{"-026", 30}}, "Jahr „-026“ ist ungültig."},
      {{{"+026", 30}}, ""},
      {{{"2027", 300}, {"abcd", 1}}, "Satz für 2027 muss zwischen 0 und 200 ct/kWh liegen."},
  };
  for (const auto& c : cases) {
    // Both the memory and the file are cleared, so the checks on the file speak for this case
    // alone.
    fleet::reset_for_tests();
    fs::remove(dir / "fleet.json");
    const auto r = fleet::set_config(rates(c.rates));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(fs::exists(dir / "fleet.json"));  // created by the first PUT
      EXPECT_EQ(stored().config, rates(c.rates));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // A refused configuration must not leave a file behind, so the check has to come before the
      // save.
      EXPECT_FALSE(fs::exists(dir / "fleet.json"));
    }
  }
  // No rates clears them and keeps the sessions.
  fleet::Store s;
  s.config = rates({{"2026", 30}});
  s.sessions.push_back(stored_session("s1", 1, 2, 100));
  put(s);
  // The new configuration replaces the old one as a whole, but the sessions beside it must
  // survive.
  ASSERT_TRUE(fleet::set_config({}));
  EXPECT_TRUE(stored().config.rates.empty());
  EXPECT_EQ(stored().sessions, s.sessions);
}

TEST_F(FleetStore, RateFor) {
  const Zone vienna("Europe/Vienna");
  // The three instants lie in the middle of their years, where the time zone can't change the
  // year.
  const std::int64_t y2025 = 1'750'000'000'000, y2026 = 1'780'000'000'000, y2027 = 1'810'000'000'000;
  struct Case {
    std::optional<std::string> config;  // none: no "config.json"
    fleet::FleetConfig settings;
    std::int64_t at;
    std::optional<double> rate;
  };
  // An own rate comes first, but only for its own year: the 30 ct of 2026 don't reach 2027, which
  // gets the official 32.806. Official rates carry forward into later years and not back into
  // 2025. A missing or non-text country counts as AT, while the text "at" matches no country and
  // gives no rate.
  const Case cases[] = {
      {R"({"country":"AT"})", {}, y2026, 32.806},
      {R"({"country":"AT"})", {}, y2027, 32.806},
      {R"({"country":"AT"})", {}, y2025, std::nullopt},
      {R"({"country":"DE"})", {}, y2026, 34.0},
      {R"({"country":"DE"})", {}, y2027, 34.0},
      {R"({"country":"CH"})", {}, y2027, std::nullopt},
      {R"({"country":"at"})", {}, y2026, std::nullopt},
      {R"({"country":"CH"})", rates({{"2026", 30}}), y2026, 30.0},
      {R"({"country":"AT"})", rates({{"2026", 30}}), y2027, 32.806},
      {std::nullopt, {}, y2026, 32.806},
      {R"({})", {}, y2026, 32.806},
      {R"({"country":5})", {}, y2026, 32.806},
  };
  for (const auto& c : cases) {
    // Removed for each case, so that a case without a configuration doesn't see the file of the
    // one before.
    fs::remove(dir / "config.json");
    if (c.config) country(*c.config);
    EXPECT_EQ(fleet::rate_for(c.settings, c.at), c.rate) << c.config.value_or("(none)") << " " << c.at;
  }
  fs::remove(dir / "config.json");
  EXPECT_EQ(fleet::country(), "AT");
  country(R"({"country":"CH"})");
  EXPECT_EQ(fleet::country(), "CH");
  EXPECT_FALSE(fleet::official_for("2026"));
  country(R"({"country":"AT"})");
  ASSERT_TRUE(fleet::official_for("2026"));
  EXPECT_FALSE(fleet::official_for("2026")->provisional);
  // A year past the last known rate still gets an answer, marked as provisional.
  EXPECT_TRUE(fleet::official_for("2030")->provisional);
  EXPECT_FALSE(fleet::official_for("2025"));

  // 2025-12-31T23:30:00Z: January 2026 in Vienna, December 2025 in UTC.
  const std::int64_t t = 1'767'223'800'000;
  const auto settings = rates({{"2025", 10}, {"2026", 20}});
  EXPECT_EQ(fleet::month_of(t), "2026-01");
  EXPECT_EQ(fleet::rate_for(settings, t), 20);
  // From here on the same instant falls into 2025, so the rate must change from 20 to 10 with the
  // zone alone.
  const Zone utc("UTC");
  EXPECT_EQ(fleet::month_of(t), "2025-12");
  EXPECT_EQ(fleet::rate_for(settings, t), 10);
}

TEST_F(FleetStore, SessionEdits) {
  fleet::Store s;
  s.config.company_enabled = true;
  s.config.company_vehicles = {"firma"};
  s.sessions.push_back(stored_session("s1", 1, std::nullopt, 100));
  put(s);
  // Longer than the 200 characters that are kept; the check after the loop expects the cut.
  const std::string note250(250, 'n');
  using V = fleet::VehicleEdit;
  struct Case {
    const char* what;
    std::optional<bool> company;
    std::optional<std::string> note;
    // This field has two levels: an absent edit leaves the car as it is, while an edit that holds
    // no value clears it.
    V vehicle;
    std::optional<std::string> car;
    bool is_company;
  };
  // The cases build on each other, since the session isn't reset in between: "privat" from the
  // fourth case is still there in the last. Setting a car derives the company flag from the list
  // of company cars, but a flag given in the same edit wins. An edit without a car leaves the flag
  // alone.
  const Case cases[] = {
      {"a company car while billing is on", std::nullopt, std::nullopt, V(std::optional<std::string>("firma")),
       "firma", true},
      {"the car cleared", std::nullopt, std::nullopt, V(std::optional<std::string>()), std::nullopt, false},
      {"a company car and company false", false, std::nullopt, V(std::optional<std::string>("firma")), "firma", false},
      {"another car", std::nullopt, std::nullopt, V(std::optional<std::string>("privat")), "privat", false},
      {"only company true", true, std::nullopt, std::nullopt, "privat", true},
      {"a note", std::nullopt, note250, std::nullopt, "privat", true},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "privat", true},
  };
  for (const auto& c : cases) {
    // Removed before each edit, so finding the file afterwards proves that this very call saved
    // it.
    fs::remove(dir / "fleet.json");
    ASSERT_TRUE(fleet::set_session("s1", c.company, c.note, c.vehicle)) << c.what;
    EXPECT_TRUE(fs::exists(dir / "fleet.json")) << c.what;  // saved even when nothing changed
    const auto got = stored().sessions[0];
    EXPECT_EQ(got.vehicle, c.car) << c.what;
    EXPECT_EQ(got.company, c.is_company) << c.what;
  }
  // The note survives the edit after it, which passed none.
  EXPECT_EQ(stored().sessions[0].note, std::string(200, 'n'));
  // Billing off: only an explicit company flag makes a company session.
  put([&] {
    // The copy is taken and its lock released before put() takes the lock, so the store isn't
    // locked twice.
    auto off = stored();
    off.config.company_enabled = false;
    return off;
  }());
  ASSERT_TRUE(fleet::set_session("s1", std::nullopt, "ä", V(std::optional<std::string>("firma"))));
  // The flag was true before. Setting the car works it out anew, and with billing off even a
  // listed company car gives false.
  EXPECT_FALSE(stored().sessions[0].company);
  EXPECT_EQ(stored().sessions[0].note, "ä");
  ASSERT_TRUE(fleet::set_session("s1", true, std::nullopt, std::nullopt));
  EXPECT_TRUE(stored().sessions[0].company);

  // The file is removed first to show that an edit of an unknown session fails without saving
  // anything.
  fs::remove(dir / "fleet.json");
  const auto missing = fleet::set_session("s9", true, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Ladung nicht gefunden");
  EXPECT_FALSE(fs::exists(dir / "fleet.json"));
}

// The exact text a save must produce, compared byte for byte. Fields absent from the input appear
// with their defaults, whole numbers in decimal fields get a ".0", and there is no line break at
// the end.
constexpr const char* kGolden = R"({
  "config": {
    "enabled": true,
    "company_enabled": true,
    "company_vehicles": [
      "a",
      "a"
    ],
    "default_vehicle": null,
    "vehicle": "W-123 \"AB\"",
    "employee": "Ana",
    "employer": "",
    "rates": {
      "2025": 0.0,
      "2026": 34.0
    }
  },
  "sessions": [
    {
      "id": "s1767225600000",
      "start": 1767225600000,
      "end": null,
      "energy_wh": 0.0,
      "company": false,
      "note": "",
      "vehicle": null,
      "meter_start": null
    },
    {
      "id": "s2",
      "start": 2,
      "end": 3,
      "energy_wh": 987.6,
      "company": true,
      "note": "n",
      "vehicle": "a",
      "meter_start": 1000.0
    }
  ]
})";

TEST_F(FleetStore, FileFormatAndDamagedFiles) {
  // The input holds several oddities at once: keys that the store doesn't know, which are gone
  // after the save; the year 2026 twice, where the last value, 34, wins; years out of order, which
  // come out sorted; and a car listed twice, which stays twice.
  qlm_test::write_text(dir / "fleet.json",
                       R"({"config":{"enabled":true,"company_enabled":true,"company_vehicles":["a","a"],)"
                       R"("vehicle":"W-123 \"AB\"","employee":"Ana","default_company":true,"eigenes":1,)"
                       R"("rates":{"2026":1,"2025":0,"2026":34}},"sessions":[)"
                       R"({"id":"s1767225600000","start":1767225600000,"energy_wh":0,"company":false},)"
                       R"({"id":"s2","start":2,"end":3,"energy_wh":987.6,"company":true,"note":"n",)"
                       R"("vehicle":"a","meter_start":1000}],"mein":"x"})");
  const auto s = stored();
  EXPECT_TRUE(s.config.enabled);
  // Saves what was just read, so the comparison covers reading and writing together.
  ASSERT_TRUE(fleet::save(s));
  EXPECT_EQ(qlm_test::read_text(dir / "fleet.json"), kGolden);

  // A session without `company`: the file is set aside, the default store used.
  fleet::reset_for_tests();
  const std::string damaged = R"({"config":{"enabled":true},"sessions":[{"id":"s1","start":1,"energy_wh":0}]})";
  qlm_test::write_text(dir / "fleet.json", damaged);
  // The whole file is given up, not only the bad session: "enabled" is true in it, yet the default
  // store comes back.
  EXPECT_EQ(stored(), fleet::Store{});
  EXPECT_FALSE(fs::exists(dir / "fleet.json"));
  // The name is matched by its front because the rest varies. Exactly one such file with the
  // unchanged text shows that the data was moved and not lost.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("fleet.json.unlesbar-")) {
      ++aside;
      EXPECT_EQ(qlm_test::read_text(e.path()), damaged);
    }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(log_text().find("fleet.json nicht lesbar"), std::string::npos) << log_text();

  // A save that fails: the message with the system's text, the change in memory, a warning.
  fs::create_directory(dir / "fleet.json.tmp");
  // A directory now occupies the name of the temporary file, so the save can't write there and has
  // to fail.
  fleet::FleetConfig on;
  on.enabled = true;
  const auto r = fleet::set_config(on);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Dienstwagen-Daten nicht gespeichert: ")) << r.error();
  // The setting stays active in memory although it didn't reach the disk; the caller learns of the
  // failure from the returned error.
  EXPECT_TRUE(stored().config.enabled);
  EXPECT_NE(log_text().find("Dienstwagen-Daten nicht gespeichert"), std::string::npos);
}

}  // namespace
