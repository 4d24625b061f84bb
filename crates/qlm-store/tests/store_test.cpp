#include "qlm_store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "qlm_test/support.hpp"

using qlm_store::Decision;
using qlm_store::Point;
using qlm_store::Store;

namespace {

// A quarter-hour start (2023-11-14 22:15:00 UTC).
constexpr std::int64_t T = 1'700'000'100'000;
constexpr std::int64_t MIN = 60'000;
constexpr std::int64_t QUARTER = 900'000;

// Runs the sqlite3 command-line tool on the file and gives its output without the last line break.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  qlm_test::Process p({"/usr/bin/sqlite3", db.string(), sql});
  EXPECT_EQ(p.wait(), 0) << sql;
  std::string out = p.output();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(db);
    ASSERT_TRUE(s) << s.error();
    store.emplace(std::move(*s));
  }
  Store& st() { return *store; }

  qlm_test::TempDir dir;
  std::filesystem::path db = dir / "daten" / "verlauf.db";  // the folder does not exist yet
  std::optional<Store> store;
};

TEST_F(StoreTest, OneMinuteOfSamplesReadBackWithTheCommandLineTool) {
  st().sample("wr.pv_power", T + 5'000, 1);
  st().sample("wr.pv_power", T + 20'000, 2);
  st().sample("wr.pv_power", T + 59'000, 3);

  auto n = st().flush(T + MIN + 1);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(cli(db, "SELECT id, ts, avg, min, max, n FROM minute"),
            "wr.pv_power|" + std::to_string(T) + "|2.0|1.0|3.0|3");
  EXPECT_EQ(cli(db, "SELECT id, ts, sum, min, max, n FROM quarter"),
            "wr.pv_power|" + std::to_string(T) + "|6.0|1.0|3.0|3");
  EXPECT_EQ(cli(db, "PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, FlushWritesOnlyMinutesBeforeTheCutOff) {
  st().sample("a", T + 10'000, 4);
  // The minute that contains `until` stays in memory.
  EXPECT_EQ(st().flush(T + 30'000).value(), 0u);
  EXPECT_EQ(cli(db, "SELECT count(*) FROM minute"), "0");
  // The stop sequence passes now + 60000 so that the running minute is written too.
  EXPECT_EQ(st().flush(T + 30'000 + MIN).value(), 1u);
  EXPECT_EQ(st().series("a", T, T + MIN).value(), (std::vector<Point>{{T, 4}}));
  EXPECT_EQ(st().flush(T + 10 * MIN).value(), 0u);
}

TEST_F(StoreTest, LateSamplesMergeIntoStoredRows) {
  for (double v : {1, 2, 3}) st().sample("a", T + 1'000, v);
  st().sample("a", T + 3 * MIN, 7);  // another minute of the same quarter
  ASSERT_EQ(st().flush(T + 5 * MIN).value(), 2u);

  st().sample("a", T + 30'000, 10);  // late: its minute was flushed already
  ASSERT_EQ(st().flush(T + 5 * MIN).value(), 1u);

  EXPECT_EQ(cli(db, "SELECT avg, min, max, n FROM minute WHERE ts = " + std::to_string(T)), "4.0|1.0|10.0|4");
  EXPECT_EQ(cli(db, "SELECT sum, min, max, n FROM quarter"), "23.0|1.0|10.0|5");
}

TEST_F(StoreTest, NonFiniteValuesAreDroppedAndNegativeTimesFloor) {
  st().sample("a", T, std::nan(""));
  st().sample("a", T, std::numeric_limits<double>::infinity());
  st().sample("a", T, -std::numeric_limits<double>::infinity());
  st().sample("b", -1, 5);
  EXPECT_EQ(qlm_store::minute_of(-1), -MIN);
  EXPECT_EQ(qlm_store::quarter_of(-1), -QUARTER);
  EXPECT_EQ(qlm_store::quarter_of(T + QUARTER - 1), T);

  EXPECT_EQ(st().flush(T + MIN).value(), 1u);  // only "b"
  EXPECT_EQ(st().series("b", -QUARTER, 0).value(), (std::vector<Point>{{-MIN, 5}}));
  EXPECT_EQ(st().quarters("b", -QUARTER, 0).value(), (std::vector<Point>{{-QUARTER, 5}}));
}

TEST_F(StoreTest, SeriesSwitchesToQuartersAfterFortyEightHours) {
  st().sample("a", T, 1);
  st().sample("a", T + MIN, 3);
  ASSERT_TRUE(st().flush(T + 2 * MIN));

  EXPECT_EQ(st().series("a", T, T + qlm_store::kMinuteSpanMs).value(), (std::vector<Point>{{T, 1}, {T + MIN, 3}}));
  EXPECT_EQ(st().series("a", T, T + qlm_store::kMinuteSpanMs + 1).value(), (std::vector<Point>{{T, 2}}));
  // The range is half open: a row at `to` is not part of it.
  EXPECT_EQ(st().series("a", T - MIN, T).value(), std::vector<Point>{});
  // Any two numbers from a request give an answer, never an overflow.
  EXPECT_TRUE(st().series("a", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

// A series read in pieces is the series read whole, for minutes and for quarters, also with rows
// another program left behind: a mean that is no number, a time with a fraction or of text.
TEST_F(StoreTest, SeriesInPiecesIsTheWholeSeries) {
  for (int i = 0; i < 10; ++i) {
    st().sample("a", T + i * MIN, i);
    st().sample("a", T + i * QUARTER, 100 + i);
  }
  ASSERT_TRUE(st().flush(T + 11 * QUARTER));
  cli(db, "INSERT INTO minute VALUES('a', " + std::to_string(T + 30 * 1000) + ", 'x', 0, 0, 1);" +
              "INSERT INTO minute VALUES('a', " + std::to_string(T + 2 * MIN) + ".5, 7, 0, 0, 1);" +
              "INSERT INTO minute VALUES('a', 'spät', 7, 0, 0, 1);" +
              "INSERT INTO quarter VALUES('a', " + std::to_string(T + QUARTER + 1) + ".5, 7, 0, 0, 1);");
  for (const std::int64_t to : {T + qlm_store::kMinuteSpanMs, T + 3 * qlm_store::kMinuteSpanMs}) {
    const auto whole = st().series("a", T, to).value();
    ASSERT_GE(whole.size(), 10u);
    for (const std::size_t rows : {1u, 2u, 3u, 100u}) {
      std::vector<Point> joined;
      std::optional<std::int64_t> start = T;
      for (int pieces = 0; start && pieces < 100; ++pieces) {
        auto piece = st().series_piece("a", T, to, *start, rows).value();
        EXPECT_LE(piece.points.size(), rows);
        joined.insert(joined.end(), piece.points.begin(), piece.points.end());
        start = piece.next;
      }
      EXPECT_FALSE(start) << rows;
      EXPECT_EQ(joined, whole) << to << " " << rows;
    }
  }
}

TEST_F(StoreTest, QuarterReadsLeaveOutRowsWithoutAMean) {
  st().sample("a", T, 2);
  st().sample("a", T + QUARTER, 10);
  ASSERT_TRUE(st().flush(T + 2 * QUARTER));
  // Rows another program left behind: no count, no mean.
  cli(db, "INSERT INTO quarter VALUES('a', " + std::to_string(T + 2 * QUARTER) + ", 50, 50, 50, 0);" +
              "INSERT INTO minute VALUES('a', " + std::to_string(T + 2 * MIN) + ", NULL, NULL, NULL, 0)");

  const auto span = T + 3 * QUARTER;
  EXPECT_EQ(st().quarters("a", T, span).value(), (std::vector<Point>{{T, 2}, {T + QUARTER, 10}}));
  EXPECT_EQ(st().series("a", T, T + 3 * qlm_store::kMinuteSpanMs).value(),
            (std::vector<Point>{{T, 2}, {T + QUARTER, 10}}));
  EXPECT_EQ(st().series("a", T, T + QUARTER).value(), (std::vector<Point>{{T, 2}}));

  EXPECT_EQ(st().max_quarter("a", T).value(), 10);
  EXPECT_EQ(st().max_quarter("a", T + QUARTER + 1).value(), std::nullopt);  // only the row without count
  EXPECT_EQ(st().max_quarter("other", 0).value(), std::nullopt);
  EXPECT_EQ(st().first_quarter("a"), T);
  EXPECT_EQ(st().first_quarter("other"), std::nullopt);
}

TEST_F(StoreTest, PruneKeepsRowsOfExactlyTheAgeAndDeletesOlderOnes) {
  st().sample("a", T, 1);
  ASSERT_TRUE(st().flush(T + MIN));
  ASSERT_TRUE(st().log_decision({T, "energy", "Laden", "PV-Überschuss"}));
  const std::string counts =
      "SELECT (SELECT count(*) FROM minute), (SELECT count(*) FROM quarter), (SELECT count(*) FROM decision)";

  struct Case {
    std::int64_t now;
    const char* left;  // minute|quarter|decision rows after the prune
  };
  const Case cases[] = {
      {T + qlm_store::kMinuteKeepMs, "1|1|1"},
      {T + qlm_store::kMinuteKeepMs + 1, "0|1|1"},
      {T + qlm_store::kQuarterKeepMs, "0|1|1"},
      {T + qlm_store::kQuarterKeepMs + 1, "0|0|0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(st().prune(c.now));
    EXPECT_EQ(cli(db, counts), c.left) << c.now - T;
  }
}

TEST_F(StoreTest, DecisionsNewestFirstAndByKindPrefix) {
  const std::vector<Decision> rows = {
      {T, "energy", "Wallbox 11 kW", "PV-Überschuss"},
      {T + 1, "energy (Vorschau)", "Wallbox 6 kW", "Steuerung nicht freigegeben"},
      {T + 2, "plan", "Speicher halten", "teurer Strom"},
      {T + 3, "system", "Programmstart", "Version 0.39.2 mit \"Anführungszeichen\"; DROP TABLE kv;--"},
  };
  for (const auto& d : rows) ASSERT_TRUE(st().log_decision(d));

  EXPECT_EQ(st().decisions(2).value(), (std::vector<Decision>{rows[3], rows[2]}));
  EXPECT_EQ(st().decisions_range("energy", T, T + 10).value(), (std::vector<Decision>{rows[0], rows[1]}));
  EXPECT_EQ(st().decisions_range("", T + 1, T + 3).value(), (std::vector<Decision>{rows[1], rows[2]}));
  // The prefix is text, not a pattern.
  EXPECT_EQ(st().decisions_range("ener%", T, T + 10).value(), std::vector<Decision>{});
  EXPECT_EQ(st().decisions_range("_nergy", T, T + 10).value(), std::vector<Decision>{});

  EXPECT_EQ(qlm_store::to_json(std::vector<Decision>{rows[2]}).dump(),
            R"([{"ts":1700000100002,"module":"plan","action":"Speicher halten","reason":"teurer Strom"}])");
}

TEST_F(StoreTest, KeyValueTable) {
  EXPECT_EQ(st().get_kv("auth:BOX-00000000"), std::nullopt);
  ASSERT_TRUE(st().set_kv("sav1:2024-05-01", "erst"));
  ASSERT_TRUE(st().set_kv("sav1:2024-05-01", "{\"eur\": 1.5, \"x\": \"'\"}"));
  EXPECT_EQ(st().get_kv("sav1:2024-05-01"), "{\"eur\": 1.5, \"x\": \"'\"}");
  EXPECT_EQ(cli(db, "SELECT count(*) FROM kv"), "1");

  ASSERT_TRUE(st().set_kv("auth:BOX-0A1B2C3D", "a"));
  ASSERT_TRUE(st().set_kv("auth:BOX-00000001", "b"));
  ASSERT_TRUE(st().set_kv("auth_x", "c"));
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(st().kv_with_prefix("auth:"), (KV{{"auth:BOX-00000001", "b"}, {"auth:BOX-0A1B2C3D", "a"}}));
  EXPECT_EQ(st().kv_with_prefix("auth_"), (KV{{"auth_x", "c"}}));
  EXPECT_EQ(st().kv_with_prefix("nichts:"), KV{});
}

TEST_F(StoreTest, DatabaseAndCopyAreReadableByTheOwnerOnly) {
  ASSERT_TRUE(st().set_kv("auth:BOX-0A1B2C3D", "{\"hash\":\"...\"}"));
  EXPECT_EQ(mode_of(db), 0600);
  EXPECT_EQ(mode_of(db.string() + "-wal"), 0600);
  EXPECT_EQ(mode_of(db.string() + "-shm"), 0600);

  st().sample("a", T, 1);
  ASSERT_TRUE(st().flush(T + MIN));
  st().sample("a", T + MIN, 2);  // not flushed: not in the copy
  const auto copy = dir / "verlauf-sicherung.db.tmp";
  qlm_test::write_text(copy, "eine alte, kaputte Kopie");
  ASSERT_TRUE(::chmod(copy.c_str(), 0644) == 0);

  auto r = st().backup_to(copy);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode_of(copy), 0600);
  EXPECT_EQ(cli(copy, "SELECT ts FROM minute; SELECT k FROM kv"), std::to_string(T) + "\nauth:BOX-0A1B2C3D");
}

TEST_F(StoreTest, BackupOntoAFolderFailsWithTheLibraryText) {
  std::filesystem::create_directories(dir / "kopie.db" / "inhalt");
  auto r = st().backup_to(dir / "kopie.db");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unable to open"), std::string::npos) << r.error();
}

TEST_F(StoreTest, FailedFlushKeepsItsBucketsForTheNextFlush) {
  for (double v : {1, 2, 3}) st().sample("a", T + 1'000, v);
  st().sample("b", T + MIN, 8);
  st().sample("a", T + 5 * MIN, 100);  // running minute

  // Another program holds the database's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto failed = st().flush(T + 5 * MIN);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "database is locked");
  // Nothing finished to write: no database work, so the lock does not matter.
  EXPECT_EQ(st().flush(T).value(), 0u);
  st().sample("a", T + 2'000, 6);  // arrives while the failed buckets are back in memory

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  EXPECT_EQ(st().flush(T + 5 * MIN).value(), 2u);
  EXPECT_EQ(cli(db, "SELECT id, ts - " + std::to_string(T) + ", avg, min, max, n FROM minute ORDER BY id"),
            "a|0|3.0|1.0|6.0|4\nb|60000|8.0|8.0|8.0|1");
  EXPECT_EQ(st().flush(T + 6 * MIN).value(), 1u);  // the running minute stayed untouched
}

TEST_F(StoreTest, SamplingFromManyThreadsWhileFlushingLosesNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) st().sample("s" + std::to_string(t % 2), T + i * 1'000, 1);
    });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(st().flush(T + i * 100'000));
  for (auto& th : threads) th.join();
  ASSERT_TRUE(st().flush(T + 3'000'000));
  EXPECT_EQ(cli(db, "SELECT sum(n) FROM minute; SELECT sum(n), sum(sum) FROM quarter"), "8000\n8000|8000.0");
}

TEST(StoreOpen, FailuresCarryTheLibraryOrFileSystemText) {
  qlm_test::TempDir dir;
  qlm_test::write_text(dir / "datei", "x");
  qlm_test::write_text(dir / "kaputt.db", std::string(4096, 'k'));
  std::filesystem::create_directories(dir / "ordner.db");
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "null.db");
  std::filesystem::create_symlink(dir / "kaputt.db", dir / "verweis.db");
  struct Case {
    std::filesystem::path path;
    const char* text;
  };
  const Case cases[] = {
      {dir / "datei" / "verlauf.db", "Not a directory"},
      {dir / "ordner.db", "Is a directory"},
      {dir / "kaputt.db", "file is not a database"},
      // Refused at once, never waited on.
      {dir / "fifo.db", "keine gewöhnliche Datei"},
      {dir / "null.db", "ein Verweis (Link), keine gewöhnliche Datei"},
      {dir / "verweis.db", "ein Verweis (Link), keine gewöhnliche Datei"},
  };
  for (const auto& c : cases) {
    auto s = Store::open(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error(), c.text);
  }
  // A folder reached through a link is the data folder of a systemd service with a user of its
  // own (/var/lib/qlm-box -> private/qlm-box); a link in the file's place stays refused.
  std::filesystem::create_directories(dir / "private" / "box");
  std::filesystem::create_directory_symlink("private/box", dir / "box");
  qlm_test::write_text(dir / "private" / "box" / "kaputt.db", std::string(4096, 'k'));
  std::filesystem::create_symlink("kaputt.db", dir / "private" / "box" / "verweis.db");
  {
    auto linked = Store::open(dir / "box" / "verlauf.db");
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(linked->set_kv("k", "v"));
  }
  EXPECT_EQ(qlm_store::check_file(dir / "box" / "verlauf.db"), std::nullopt);
  const auto through = Store::open(dir / "box" / "verweis.db");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "ein Verweis (Link), keine gewöhnliche Datei");
  // A store opened again finds its rows.
  {
    auto s = Store::open(dir / "v.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_kv("k", "v"));
  }
  auto again = Store::open(dir / "v.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_kv("k"), "v");
}

// A folder reached through a link (a data folder moved to another disk, systemd's folder of a
// dynamic user) holds the history like any other; a file that is itself a link stays refused.
TEST(StoreOpen, FolderReachedThroughALink) {
  qlm_test::TempDir dir;
  std::filesystem::create_directories(dir / "private" / "box");
  std::filesystem::create_directory_symlink("private/box", dir / "box");
  {
    auto s = Store::open(dir / "box" / "verlauf.db");
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->set_kv("k", "v"));
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "private" / "box" / "verlauf.db"));
  EXPECT_EQ(qlm_store::check_file(dir / "box" / "verlauf.db"), std::nullopt);
  std::filesystem::create_symlink("verlauf.db", dir / "private" / "box" / "verweis.db");
  for (const auto& p : {dir / "box" / "verweis.db", dir / "private" / "box" / "verweis.db"}) {
    auto s = Store::open(p);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error(), "ein Verweis (Link), keine gewöhnliche Datei");
    EXPECT_EQ(qlm_store::check_file(p), "keine gewöhnliche Datei");
  }
}

// A history brought in from elsewhere with triggers of its own: none of them runs behind the
// store's statements (rows swallowed, rows added, rows deleted), and the minutes are stored.
TEST(StoreOpen, TriggersOfTheFileNeverRun) {
  qlm_test::TempDir dir;
  const auto db = dir / "verlauf.db";
  { ASSERT_TRUE(Store::open(db)); }
  cli(db,
      "CREATE TRIGGER schlucken BEFORE INSERT ON minute BEGIN SELECT RAISE(IGNORE); END;"
      "CREATE TRIGGER mitschreiben AFTER INSERT ON decision BEGIN INSERT INTO kv VALUES('gefeuert', '1'); END;"
      "CREATE TRIGGER leeren AFTER INSERT ON quarter BEGIN DELETE FROM decision; END;");
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->log_decision({T, "system", "a", "b"}));
  s->sample("wr.pv_power", T + 1'000, 5);
  ASSERT_EQ(s->flush(T + MIN), 1u);
  EXPECT_EQ(s->get_kv("gefeuert"), std::nullopt);
  EXPECT_EQ(s->decisions(10)->size(), 1u);
  EXPECT_EQ(cli(db, "SELECT id, avg FROM minute"), "wr.pv_power|5.0");
}

// An opening that takes longer than its limit is given up, with that said.
TEST(StoreOpen, GivenUpAfterItsTimeLimit) {
  qlm_test::TempDir dir;
  auto late = Store::open(dir / "verlauf.db", std::chrono::milliseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "nicht innerhalb von 0 s geöffnet");
  EXPECT_TRUE(Store::open(dir / "verlauf.db", std::chrono::seconds(5)));
}

// The schema of a history file against the store's own: every difference named; an earlier
// history that lacks tables or the index is the store's own.
TEST(StoreSchema, DifferencesAreNamed) {
  qlm_test::TempDir dir;
  const auto own = dir / "eigen.db";
  { ASSERT_TRUE(Store::open(own)); }
  const std::string minute = "CREATE TABLE minute(id TEXT NOT NULL, ts INTEGER NOT NULL, avg REAL, min REAL, max REAL";
  struct Case {
    std::string sql;  // run on a copy of the store's own file, or on an empty file when it begins with "NEU "
    std::optional<std::string> difference;
  };
  const Case cases[] = {
      {"SELECT 1", std::nullopt},
      {"NEU CREATE TABLE decision(ts INTEGER NOT NULL, module TEXT NOT NULL, action TEXT NOT NULL, reason TEXT NOT NULL);",
       std::nullopt},
      {"NEU " + minute + ", PRIMARY KEY(id, ts)) WITHOUT ROWID;",
       "Tabelle „minute“ ohne Spalte „n“"},
      {"NEU " + minute + ", n INTEGER, x TEXT, PRIMARY KEY(id, ts)) WITHOUT ROWID;",
       "Tabelle „minute“ mit fremder Spalte „x“"},
      {"NEU " + minute + ", n INTEGER CHECK(n < 0), PRIMARY KEY(id, ts)) WITHOUT ROWID;",
       "Tabelle „minute“ anders angelegt"},
      {"NEU CREATE VIEW minute AS SELECT 1 AS id;", "„minute“ ist keine Tabelle"},
      {"NEU CREATE TABLE m(id, ts); CREATE VIEW minute AS SELECT * FROM m;",
       "Tabelle „m“ gehört nicht dazu (Abweichungen insgesamt: 2)"},
      {"CREATE INDEX extra ON kv(v); CREATE TRIGGER t AFTER DELETE ON kv BEGIN SELECT 1; END;",
       "Index „extra“ gehört nicht dazu (Abweichungen insgesamt: 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto db = dir / "fall.db";
    std::filesystem::remove(db);
    if (c.sql.starts_with("NEU ")) {
      cli(db, c.sql.substr(4));
    } else {
      std::filesystem::copy_file(own, db);
      cli(db, c.sql);
    }
    EXPECT_EQ(qlm_store::foreign_schema(db), c.difference);
  }
}

}  // namespace
