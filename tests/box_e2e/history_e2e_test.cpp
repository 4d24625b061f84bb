// The history, decision and savings reads of the running box with curl, on a history file
// prepared with the sqlite3 program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

constexpr std::int64_t kHour = 3'600'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sql(const Box& box, const std::string& statements) {
  const std::string schema =
      "CREATE TABLE IF NOT EXISTS minute(id TEXT NOT NULL, ts INTEGER NOT NULL, avg REAL, min REAL, max REAL,"
      " n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS quarter(id TEXT NOT NULL, ts INTEGER NOT NULL, sum REAL, min REAL, max REAL,"
      " n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS decision(ts INTEGER NOT NULL, module TEXT NOT NULL, action TEXT NOT NULL,"
      " reason TEXT NOT NULL);";
  qlm_test::Process p({"/usr/bin/sqlite3", (box.data() / "verlauf.db").string(), schema + statements});
  ASSERT_EQ(p.wait(), 0) << p.output();
}

json history(const Box& box, const std::string& query) {
  const auto r = curl(box.port(), {"/api/history?" + query});
  EXPECT_EQ(r.code, 200) << query << " " << r.body;
  return r.code == 200 ? json::parse(r.body) : json();
}

TEST(HistoryE2E, IdsHoursResolutionAndRounding) {
  Box box;
  const std::int64_t now = now_ms();
  const std::int64_t minute = (now - 47 * kHour) / 60'000 * 60'000;
  const std::int64_t quarter = (now - 48 * kHour - kHour / 2) / 900'000 * 900'000;
  const std::int64_t recent = (now - kHour / 2) / 60'000 * 60'000;
  sql(box, "INSERT INTO minute VALUES('a'," + std::to_string(minute) + ",0.0625,0,0,1);"
           "INSERT INTO minute VALUES('b'," + std::to_string(minute) + ",-0.0625,0,0,1);"
           "INSERT INTO minute VALUES('a'," + std::to_string(recent) + ",1.5,0,0,1);"
           "INSERT INTO minute VALUES('w'," + std::to_string(minute) + ",5,0,0,1);"
           "INSERT INTO quarter VALUES('a'," + std::to_string(quarter) + ",0.125,0,0,2);");
  ASSERT_NE(box.serve(), "");

  const auto two = history(box, "ids=a,,%20b,%20a&hours=48");
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two["a"], json::parse("[[" + std::to_string(minute) + ".0,0.063],[" + std::to_string(recent) + ".0,1.5]]"));
  EXPECT_EQ(two["b"], json::parse("[[" + std::to_string(minute) + ".0,-0.063]]"));
  // Both numbers of a point are written as floating-point numbers, a whole value too.
  EXPECT_EQ(curl(box.port(), {"/api/history?ids=w&hours=48"}).body,
            R"({"w":[[)" + std::to_string(minute) + ".0,5.0]]}");
  // Beyond 48 h the quarter rows: the mean of the stored quarter.
  EXPECT_EQ(history(box, "ids=a&hours=49")["a"], json::parse("[[" + std::to_string(quarter) + ".0,0.063]]"));
  // 0 counts as one hour; without hours 24.
  EXPECT_EQ(history(box, "ids=a&hours=0")["a"].size(), 1u);
  EXPECT_EQ(history(box, "ids=a")["a"].size(), 1u);
  EXPECT_EQ(history(box, "ids=a&hours=100000")["a"].size(), 1u);  // 9600 h: quarter rows
  EXPECT_EQ(history(box, "ids="), json::object());
  EXPECT_EQ(history(box, "ids=nie")["nie"], json::array());
  EXPECT_EQ(curl(box.port(), {"/api/history"}).code, 400);
  EXPECT_EQ(curl(box.port(), {"/api/history?ids=a&hours=-1"}).code, 400);
  EXPECT_EQ(curl(box.port(), {"/api/history?ids=a&ids=b"}).code, 400);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

TEST(HistoryE2E, AMinuteThatHasJustEndedIsThereAtOnce) {
  Box box;  // the box publishes its feed-in price every tick, and the history samples it
  ASSERT_NE(box.serve(), "");
  // Wait into the next minute: the control loop flushes only every 300 s.
  const std::int64_t start_minute = now_ms() / 60'000;
  while (now_ms() / 60'000 == start_minute) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto h = history(box, "ids=quillmere.price_sell&hours=1");
  ASSERT_EQ(h["quillmere.price_sell"].size(), 1u);
  EXPECT_EQ(h["quillmere.price_sell"][0][1], 6.0);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

TEST(HistoryE2E, TheNewest200DecisionsForALogin) {
  Box box;
  std::string rows;
  const std::int64_t t0 = now_ms() - 10 * kHour;
  for (int i = 1; i <= 250; ++i)
    rows += "INSERT INTO decision VALUES(" + std::to_string(t0 + i * 1000) + ",'energy','Schritt " + std::to_string(i) +
            "','Grund');";
  sql(box, rows);
  const std::string token(40, 'T');
  qlm_box::test::write_login_file(box.data());
  box.set_env("QLM_APP_TOKEN=" + token);
  ASSERT_NE(box.serve(), "");
  EXPECT_EQ(curl(box.port(), {"/api/decisions"}).code, 401);
  const auto r = curl(box.port(), {"-H", "x-qlm-app: " + token, "/api/decisions"});
  ASSERT_EQ(r.code, 200);
  const auto list = json::parse(r.body);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["reason"], "Programmstart");  // the newest: this start
  // Then the stored ones, newest first, as far as 200 reach.
  std::size_t own = 0;
  while (own < list.size() && list[own]["module"] != "energy") ++own;
  ASSERT_LT(own, 10u);
  EXPECT_EQ(list[own], json({{"action", "Schritt 250"}, {"module", "energy"}, {"reason", "Grund"}, {"ts", t0 + 250'000}}));
  EXPECT_EQ(list[199]["action"], "Schritt " + std::to_string(250 - (199 - static_cast<int>(own))));
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

TEST(HistoryE2E, SavingsWithoutInverter) {
  Box box;
  ASSERT_NE(box.serve(), "");
  const auto r = curl(box.port(), {"/api/savings"});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"available":false})");
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

}  // namespace
