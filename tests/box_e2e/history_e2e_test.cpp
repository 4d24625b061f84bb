// The history, decision and savings reads of the running box with curl, on a history file
// prepared with the sqlite3 program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A figure of /proc/<pid>/status in KiB ("VmHWM": the most the process has held).
long status_kib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// 40 guests ask for 400 days of 30 series at once (some 31 MB each): the box goes on in bounded
// memory and answers health within a second meanwhile; every reply is complete and the same.
TEST(HistoryE2E, ManyLongWindowsAtOnceInBoundedMemory) {
  Box box;
  const std::int64_t first = (now_ms() - 9599 * kHour) / 900'000 * 900'000;
  sql(box, "WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM q WHERE i < 38000),"
           " k(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM k WHERE k < 29)"
           " INSERT INTO quarter SELECT 'serie' || k, " + std::to_string(first) +
           " + i * 900000, (i % 1000) * 0.437 + k, 0, 0, 1 FROM q, k;");
  ASSERT_NE(box.serve(), "");
  std::string ids;
  for (int k = 0; k < 30; ++k) ids += (k ? ",serie" : "serie") + std::to_string(k);
  const std::string url = "http://127.0.0.1:" + std::to_string(box.port()) + "/api/history?hours=9600&ids=" + ids;

  // Each guest's reply as its checksum.
  std::vector<std::unique_ptr<qlm_test::Process>> guests;
  for (int i = 0; i < 40; ++i)
    guests.push_back(std::make_unique<qlm_test::Process>(
        std::vector<std::string>{"/bin/sh", "-c", "curl -sf '" + url + "' | sha256sum"}));
  const auto done = [](const qlm_test::Process& p) {
    std::ifstream stat("/proc/" + std::to_string(p.pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return !stat || state == "Z";
  };
  int slow = 0, probes = 0;
  for (;;) {
    bool running = false;
    for (const auto& g : guests) running = running || !done(*g);
    if (!running) break;
    const auto start = std::chrono::steady_clock::now();
    slow += curl(box.port(), {"-m", "1", "/api/health"}).code != 200;
    ++probes;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
  }
  EXPECT_EQ(slow, 0) << probes << " probes";
  EXPECT_LT(status_kib(box.pid(), "VmHWM"), 100 * 1024);

  // One more read, alone, taken apart: every guest got these bytes.
  qlm_test::TempDir tmp;
  qlm_test::Process alone({"/usr/bin/curl", "-sf", "-o", (tmp / "reply").string(), url});
  ASSERT_EQ(alone.wait(60000), 0);
  qlm_test::Process sum({"/usr/bin/sha256sum", (tmp / "reply").string()});
  ASSERT_EQ(sum.wait(), 0);
  const std::string hash = sum.output().substr(0, 64);
  for (const auto& g : guests) {
    EXPECT_EQ(g->wait(60000), 0);
    EXPECT_EQ(g->output().substr(0, 64), hash);
  }
  const auto parsed = json::parse(qlm_test::read_text(tmp / "reply"));
  ASSERT_EQ(parsed.size(), 30u);
  for (int k = 0; k < 30; ++k) {
    const auto& series = parsed["serie" + std::to_string(k)];
    ASSERT_EQ(series.size(), 38001u) << k;
    EXPECT_EQ(series[999], json::parse("[" + std::to_string(first + 999 * 900'000) + ".0," +
                                       std::to_string(999 * 437 / 1000 + k) + ".563]"));
  }
  // The same bytes as one series at a time.
  const auto one = curl(box.port(), {"/api/history?hours=9600&ids=serie7"});
  EXPECT_EQ(json::parse(one.body)["serie7"], parsed["serie7"]);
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
