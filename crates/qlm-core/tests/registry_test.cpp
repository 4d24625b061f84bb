/*
 * Follows data points through the registry: set stores a value with the current time, set_error
 * marks it as failed, mark_stale ages it, and number returns it only while it is usable. Time
 * comes from a fake clock that the tests set and advance, which makes time stamps and age limits
 * exact. The clock is shared by the process, so whoever sets it has to clear it again.
 */
#include "qlm_core/registry.hpp"

#include <gtest/gtest.h>

#include "qlm_core/clock.hpp"

using qlm_core::Quality;
using qlm_core::Registry;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // A fixed start makes the time stamps in the expected JSON predictable.
  void SetUp() override { qlm_core::set_fake_now_ms(1'700'000'000'000); }
  void TearDown() override { qlm_core::clear_fake_now_ms(); }
  Registry reg;
};

TEST_F(RegistryTest, StalenessAtTheEdge) {
  struct Case {
    std::int64_t age;
    Quality before;
    Quality after;
  };
  // The limit itself is still fresh; one millisecond more is stale.
  const Case cases[] = {
      {30000, Quality::ok, Quality::ok},
      {30001, Quality::ok, Quality::stale},
      {0, Quality::ok, Quality::ok},
      {999999, Quality::error, Quality::error},  // errors never go stale
  };
  for (const auto& c : cases) {
    Registry r;
    // Earlier rows have moved the clock, so each starts again from the same instant.
    qlm_core::set_fake_now_ms(1'700'000'000'000);
    if (c.before == Quality::error) {
      // The value is stored first so that the point has a real time stamp and could age if errors
      // did.
      r.set("d.x", "x", "W", "src", 5);
      r.set_error("d.x", "x", "W", "src", "kaputt");
    } else {
      r.set("d.x", "x", "W", "src", 5);
    }
    qlm_core::advance_fake_now_ms(c.age);
    r.mark_stale(30000);
    EXPECT_EQ(r.get("d.x")->quality, c.after) << "age " << c.age;
  }
}

TEST_F(RegistryTest, ErrorOnNewIdAndRecovery) {
  reg.set_error("d.p", "P", "W", "src", "Zeitüberschreitung");
  auto dp = reg.get("d.p");
  ASSERT_TRUE(dp);
  // A point that never had a value carries time 0 and a null value.
  EXPECT_EQ(dp->ts, 0);
  EXPECT_EQ(dp->to_json().dump(),
            R"({"error":"Zeitüberschreitung","id":"d.p","name":"P","quality":"error","source":"src","ts":0,"unit":"W","value":null})");

  reg.set("d.p", "P", "W", "src", 7);
  reg.set_states("d.p", "an", {{"1", "an"}});
  // On a known id the error leaves the last value, name and label alone; the differing name passed
  // here is ignored.
  reg.set_error("d.p", "other", "kW", "other", "weg");
  dp = reg.get("d.p");
  EXPECT_EQ(dp->value, 7);
  EXPECT_EQ(dp->name, "P");
  EXPECT_EQ(dp->label, "an");
  EXPECT_EQ(dp->quality, Quality::error);
  // The 7 is still stored, but a failed point yields no number.
  EXPECT_FALSE(reg.number("d.p"));

  // A fresh value also clears the error, label and states left from before.
  reg.set("d.p", "P", "W", "src", 8);
  dp = reg.get("d.p");
  EXPECT_EQ(dp->quality, Quality::ok);
  EXPECT_FALSE(dp->error);
  EXPECT_FALSE(dp->label);
  EXPECT_FALSE(dp->states);
}

TEST_F(RegistryTest, NumberOnlyForFreshNumbers) {
  reg.set("a", "", "", "", 7);
  reg.set("b", "", "", "", "7");
  reg.set("c", "", "", "", true);
  reg.set("d", "", "", "", nullptr);
  reg.set("e", "", "", "", 2.5);
  // Above the signed 64-bit range, so it has to be converted as unsigned.
  reg.set("f", "", "", "", std::uint64_t{18446744073709551615ULL});
  EXPECT_EQ(reg.number("a"), 7.0);
  EXPECT_FALSE(reg.number("b"));
  EXPECT_FALSE(reg.number("c"));
  EXPECT_FALSE(reg.number("d"));
  EXPECT_EQ(reg.number("e"), 2.5);
  EXPECT_EQ(reg.number("f"), 18446744073709551615.0);
  EXPECT_FALSE(reg.number("missing"));
  qlm_core::advance_fake_now_ms(30001);
  reg.mark_stale(30000);
  EXPECT_FALSE(reg.number("a"));
}

TEST_F(RegistryTest, PrefixesAreByteWise) {
  // The point character sorts before the digit 0, which puts dev1.pv_power ahead of
  // dev10.pv_power.
  for (const char* id : {"dev10.pv_power", "dev1.pv_power", "dev1.grid_power", "dev2.x", "quillmere.soc"}) {
    reg.set(id, "", "", "", 1);
  }
  std::vector<std::string> ids;
  for (const auto& dp : reg.with_prefix("")) ids.push_back(dp.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dev1.grid_power", "dev1.pv_power", "dev10.pv_power", "dev2.x",
                                           "quillmere.soc"}));
  // The final point is what keeps dev10 out; without it three ids match.
  EXPECT_EQ(reg.with_prefix("dev1.").size(), 2u);
  EXPECT_EQ(reg.with_prefix("dev1").size(), 3u);

  reg.remove_prefix("dev1.");
  EXPECT_FALSE(reg.get("dev1.pv_power"));
  EXPECT_FALSE(reg.get("dev1.grid_power"));
  EXPECT_TRUE(reg.get("dev10.pv_power"));
}

TEST_F(RegistryTest, StatesAndLabelsOnMissingIdCreateNothing) {
  reg.set_states("nope", "x", {});
  reg.set_label("nope", "x");
  EXPECT_TRUE(reg.with_prefix("").empty());
}

TEST_F(RegistryTest, JsonKeysInByteOrder) {
  reg.set("w.state", "Status", "", "Vorlage", 2);
  EXPECT_EQ(reg.get("w.state")->to_json().dump(),
            R"({"error":null,"id":"w.state","name":"Status","quality":"ok","source":"Vorlage","ts":1700000000000,"unit":"","value":2})");
  reg.set_states("w.state", "Lädt", {{"2", "Lädt"}, {"1", "Bereit"}});
  EXPECT_EQ(reg.get("w.state")->to_json().dump(),
            R"({"error":null,"id":"w.state","label":"Lädt","name":"Status","quality":"ok","source":"Vorlage","states":{"1":"Bereit","2":"Lädt"},"ts":1700000000000,"unit":"","value":2})");
  // An empty table stays in the JSON as {}, distinct from a point that never had states, whose key
  // is absent. Setting a label later does not change that.
  reg.set_states("w.state", std::nullopt, {});
  EXPECT_EQ(reg.get("w.state")->to_json()["states"].dump(), "{}");
  reg.set_label("w.state", "x");
  EXPECT_EQ(reg.get("w.state")->to_json()["states"].dump(), "{}");
}

TEST(Clock, BeforeEpochIsZero) {
  qlm_core::set_fake_now_ms(-5);
  EXPECT_EQ(qlm_core::now_ms(), 0);
  Registry r;
  r.set("x", "", "", "", 1);
  EXPECT_EQ(r.get("x")->ts, 0);
  // This test has no fixture to clear the clock, and the last check below needs the real time.
  qlm_core::clear_fake_now_ms();
  EXPECT_EQ(qlm_core::ms_from_system(std::chrono::system_clock::time_point{} - std::chrono::seconds(3)), 0);
  // Parts of a millisecond are cut off, not rounded: 1999 microseconds give 1.
  EXPECT_EQ(qlm_core::ms_from_system(std::chrono::system_clock::time_point{} + std::chrono::microseconds(1999)), 1);
  EXPECT_GT(qlm_core::now_ms(), 1'700'000'000'000);
}

}  // namespace
