// The backup archive read back with Debian's zipinfo and unzip and the sqlite3 program, the
// staging of an import, and the restore at start with its roll-back and pruning.
#include "backup/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>

#include "core/app_fixture.hpp"
#include "qlm_test/netns.hpp"
#include "qlm_core/clock.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlm_box::backup::build;

std::string run(const std::vector<std::string>& argv) {
  qlm_test::Process p(argv);
  EXPECT_EQ(p.wait(), 0);
  return p.output();
}

// Entry names as zipinfo lists them, with their method and date ("defN 80-Jan-01 00:00").
std::vector<std::string> zip_listing(const fs::path& zip) {
  std::vector<std::string> out;
  std::istringstream lines(run({"/usr/bin/zipinfo", "-T", zip.string()}));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("Archive:") || line.starts_with("Zip file size") ||
        std::isdigit(static_cast<unsigned char>(line[0])))
      continue;
    std::istringstream f(line);
    std::string perm, ver, os, size, kind, method, stamp, name;
    f >> perm >> ver >> os >> size >> kind >> method >> stamp >> name;
    out.push_back(name + " " + method + " " + stamp);
  }
  return out;
}

fs::path save(const fs::path& dir, const std::string& name, const std::string& bytes) {
  qlm_test::write_text(dir / name, bytes);
  return dir / name;
}

// A copy of the built archive outside the data folder.
fs::path save(const fs::path& dir, const std::string& name, const qlm_box::backup::Archive& a) {
  fs::copy_file(a.file->path(), dir / name, fs::copy_options::overwrite_existing);
  return dir / name;
}

std::string unzip_entry(const fs::path& zip, const std::string& name) {
  return run({"/usr/bin/unzip", "-p", zip.string(), name});
}

// A ZIP made by libzip from (name, content) pairs, every entry with the given method.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
              zip_int32_t method = ZIP_CM_DEFAULT) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& [name, content] : entries) {
    keep.push_back(content);
    zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << name;
    ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(i), method, 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Makes the entries `names` of a ZIP declare `size` uncompressed bytes, in their local header
// and in the central directory alike, as a damaged or crafted archive does.
void declare_size(const fs::path& zip, const std::vector<std::string>& names, std::uint32_t size) {
  std::string z = qlm_test::read_text(zip);
  const auto u16 = [&](std::size_t at) { return std::size_t(std::uint8_t(z[at])) | std::size_t(std::uint8_t(z[at + 1])) << 8; };
  const auto patch = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  for (std::size_t p = 0; p + 46 < z.size(); ++p) {
    const bool local = z.compare(p, 4, "PK\3\4") == 0, central = z.compare(p, 4, "PK\1\2") == 0;
    if (!local && !central) continue;
    const std::size_t name_at = p + (local ? 30 : 46), name_len = u16(p + (local ? 26 : 28));
    if (std::find(names.begin(), names.end(), z.substr(name_at, name_len)) != names.end()) patch(p + (local ? 22 : 24));
  }
  qlm_test::write_text(zip, z);
}

// A login file as the box writes it.
const std::string kLoginFile = R"({"salt":")" + std::string(22, 'A') + R"(","hash":")" + std::string(43, 'A') +
                               R"(","iterations":1,"secret":")" + std::string(43, 'A') + R"("})";

// The bytes of a small history database, with one key-value row ("herkunft", "sicherung").
std::string history_bytes() {
  qlm_test::TempDir tmp;
  {
    auto store = qlm_store::Store::open(tmp / "v.db");
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->set_kv("herkunft", "sicherung"));
  }
  return qlm_test::read_text(tmp / "v.db");
}

std::string description(const std::string& extra = R"("format":1,"version":"0.39.2")") {
  return R"({"box_id":"BOX-11223344","created":"2026-03-03T09:05:00+01:00","platform":"Linux","product":"knx-quillmere",)" +
         extra + "}";
}

// The log goes to a folder of its own: a log file in the data folder would be archived and moved.
class BackupTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(qlm_core::log::configure({.filter = "info", .file = (aside / "box.log").string(), .color = false}));
    std::filesystem::remove(dir / "box.log");
  }
  std::string log_text() const { return qlm_test::read_text(aside / "box.log"); }
  qlm_test::TempDir aside;
};

TEST_F(BackupTest, SelectionOrderDatesAndDescription) {
  const auto d = dir.path();
  for (const char* n : {"config.json", "auth.json", "Z.json", "a.json", "port", "app-token", "fahrzeug-zugang.json",
                        "fahrzeug-zugang.key", "config.json.tmp", "verlauf.db-wal", ".hidden", "mit blank.json"})
    save(d, n, std::string("inhalt von ") + n);
  save(d, std::string(100, 'y'), "100");
  const std::string x99 = "x" + std::string(98, 'y');
  save(d, x99, "99");
  fs::create_symlink(d / "config.json", d / "link.json");
  fs::create_directory(d / "vor-wiederherstellung-2026-01-01-120000");
  auto app = make_app();

  // A finished minute that is still only buffered: the export's own flush writes it.
  const std::int64_t minute = (qlm_core::now_ms() / 60000 - 2) * 60000;
  app->store.sample("wr.pv_power", minute + 1000, 4200);

  auto with = build(*app, true);
  ASSERT_TRUE(with) << with.error();
  const auto zip = save(d / "..", "with-" + std::to_string(::getpid()) + ".zip", *with);
  // The archive lies whole in the data folder under a temporary name of its own until the reply
  // is done with it; nothing else of the build is left.
  const auto built = with->file->path();
  EXPECT_EQ(built.parent_path(), d);
  EXPECT_TRUE(built.filename().string().starts_with("sicherung-") && built.filename().string().ends_with(".zip.tmp"))
      << built;
  with->file.reset();
  for (const auto& e : fs::directory_iterator(d)) EXPECT_FALSE(e.path().filename().string().starts_with("sicherung-"));
  const std::vector<std::string> files = {"Z.json", "a.json", "auth.json", "config.json", x99};
  std::vector<std::string> expect;
  for (const auto& f : files) expect.push_back(f + " defN 19800101.000000");
  expect.push_back("verlauf.db defN 19800101.000000");
  expect.push_back("sicherung.json defN 19800101.000000");
  EXPECT_EQ(zip_listing(zip), expect);
  EXPECT_EQ(unzip_entry(zip, "a.json"), "inhalt von a.json");

  const auto desc = json::parse(unzip_entry(zip, "sicherung.json"));
  auto listed = files;
  listed.push_back("verlauf.db");
  EXPECT_EQ(desc["files"], json(listed));
  EXPECT_EQ(desc["box_id"], "BOX-0A1B2C3D");
  EXPECT_EQ(desc["format"], 1);
  EXPECT_EQ(desc["product"], "knx-quillmere");
  EXPECT_EQ(desc["version"], "0.39.2");
  EXPECT_EQ(desc.dump(2), unzip_entry(zip, "sicherung.json"));  // pretty, keys sorted
  EXPECT_FALSE(fs::exists(d / "verlauf-sicherung.db.tmp"));

  // The archived history opens with the sqlite3 program and holds the buffered minute.
  const auto db = save(d / "..", "copy-" + std::to_string(::getpid()) + ".db", unzip_entry(zip, "verlauf.db"));
  EXPECT_EQ(run({"/usr/bin/sqlite3", db.string(), "SELECT id, ts, avg FROM minute"}),
            "wr.pv_power|" + std::to_string(minute) + "|4200.0\n");

  auto without = build(*app, false);
  ASSERT_TRUE(without) << without.error();
  save(d / "..", "without-" + std::to_string(::getpid()) + ".zip", *without);
  const auto zip2 = d / ".." / ("without-" + std::to_string(::getpid()) + ".zip");
  EXPECT_EQ(zip_listing(zip2).size(), files.size() + 1);
  EXPECT_EQ(json::parse(unzip_entry(zip2, "sicherung.json"))["files"], json(files));
  for (const auto& p : {zip, zip2, db}) fs::remove(p);
}

TEST_F(BackupTest, EmptyFolderWithoutHistoryAndNames) {
  auto app = make_app();
  auto b = build(*app, false);
  ASSERT_TRUE(b) << b.error();
  const auto zip = save(dir.path() / "..", "empty-" + std::to_string(::getpid()) + ".zip", *b);
  // Never saved settings: the archive holds the defaults the box runs with, as it writes them;
  // the data folder stays without a "config.json".
  EXPECT_EQ(zip_listing(zip), (std::vector<std::string>{"config.json defN 19800101.000000",
                                                        "sicherung.json defN 19800101.000000"}));
  EXPECT_EQ(unzip_entry(zip, "config.json"), qlm_box::config_text(qlm_box::Config{}));
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  const auto desc = json::parse(unzip_entry(zip, "sicherung.json"));
  EXPECT_EQ(desc["files"], json::array({"config.json"}));
  // created: local time with a numeric offset, the same instant as the download name.
  const auto created = desc["created"].get<std::string>();
  EXPECT_NE(created.find('T'), std::string::npos);
  EXPECT_TRUE(created.ends_with(":00") || created.ends_with(":30") || created.ends_with(":45")) << created;
  EXPECT_EQ(created.find('Z'), std::string::npos);
  fs::remove(zip);

  std::tm tm{};
  tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 3, tm.tm_hour = 9, tm.tm_min = 5, tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(qlm_box::backup::download_name("BOX-00C0FFEE", at),
            "KNX-Quillmere-Sicherung-BOX-00C0FFEE-2026-03-03-0905.zip");
  for (const auto& [ns, tail] : std::vector<std::pair<long, std::string>>{
           {0, "05:00"}, {120'000'000, "05:00.120"}, {120'500'000, "05:00.120500"}, {1, "05:00.000000001"}}) {
    const auto s = qlm_box::backup::rfc3339_local(at + std::chrono::nanoseconds(ns));
    EXPECT_TRUE(s.starts_with("2026-03-03T09:" + tail)) << s;
  }
  for (const auto& [name, safe, local] : std::vector<std::tuple<std::string, bool, bool>>{
           {"config.json", true, false}, {".hidden", false, false}, {"a/b.json", false, false},
           {std::string(99, 'a'), true, false}, {std::string(100, 'a'), false, false}, {"verlauf.db", true, true},
           {"verlauf.db-wal", true, true}, {"verlauf.d", true, false}, {"x.tmp", true, true}, {"port", true, true},
           {"fahrzeug-zugang.key", true, true}, {"über.json", false, false},
           {"fahrzeug-zugang.json.unlesbar-1765000000000", true, true},
           {"fahrzeug-zugang.key.unlesbar-1765000000000", true, true}, {"app-token.alt", true, true},
           {"fahrzeuge.json", true, false}, {"config.json.unlesbar-1765000000000", true, false},
           {".sperre", false, true}}) {
    EXPECT_EQ(qlm_box::backup::safe_name(name), safe) << name;
    EXPECT_EQ(qlm_box::backup::local_only(name), local) << name;
  }
}

TEST_F(BackupTest, ChecksRefuseAndCheckModeWritesNothing) {
  const auto d = dir.path();
  const auto zip = d / ".." / ("import-" + std::to_string(::getpid()) + ".zip");
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;  // empty: accepted
  };
  const std::string cfg = R"({"scan_ranges":[]})";
  const std::vector<Case> cases = {
      {{{"config.json", cfg}}, "Das ist keine Sicherung von KNX Quillmere (sicherung.json fehlt)."},
      {{{"sicherung.json", "{kaputt"}, {"config.json", cfg}}, "sicherung.json ist beschädigt."},
      {{{"sicherung.json", R"({"product":"anders"})"}, {"config.json", cfg}}, "Das ist keine Sicherung von KNX Quillmere."},
      {{{"sicherung.json", "[1]"}, {"config.json", cfg}}, "Das ist keine Sicherung von KNX Quillmere."},
      {{{"sicherung.json", description(R"("format":2,"version":"0.50.0")")}, {"config.json", cfg}},
       "Die Sicherung stammt aus einer neueren Version (0.50.0). Bitte zuerst diese Box aktualisieren."},
      {{{"sicherung.json", description(R"("format":2,"version":5)")}, {"config.json", cfg}},
       "Die Sicherung stammt aus einer neueren Version (?). Bitte zuerst diese Box aktualisieren."},
      {{{"sicherung.json", description()}}, "In der Sicherung fehlen die Einstellungen (config.json)."},
      {{{"sicherung.json", description()}, {"config.json", cfg}}, ""},
      {{{"sicherung.json", description(R"("version":"0.39.2")")}, {"config.json", cfg}}, ""},
      {{{"sicherung.json", description(R"("format":1.5,"version":"0.39.2")")}, {"config.json", cfg}}, ""},
  };
  save(d, "config.json", "alt");
  for (const auto& c : cases) {
    make_zip(zip, c.entries);
    auto r = qlm_box::backup::import_file(zip, "BOX-0A1B2C3D", true);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->summary.dump(), R"({"box_id":"BOX-11223344","created":"2026-03-03T09:05:00+01:00","history":false,)"
                           R"("platform":"Linux","same_box":false,"version":"0.39.2"})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  save(zip.parent_path(), zip.filename().string(), "kein zip");
  EXPECT_EQ(qlm_box::backup::import_file(zip, "BOX-0A1B2C3D", false).error(), "Das ist keine zip-Datei.");
  // Nothing was written by any of them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json"}));
  fs::remove(zip);
}

TEST_F(BackupTest, StagingTakesOnlySafeNamesOwnerOnly) {
  const auto d = dir.path();
  const auto zip = d / ".." / ("stage-" + std::to_string(::getpid()) + ".zip");
  make_zip(zip, {{"sicherung.json", description()}, {"config.json", "{}"}, {"a/b.json", "x"}, {".x", "x"},
                 {std::string(100, 'n'), "x"}, {"port", "1"}, {"app-token", "t"}, {"verlauf.db-wal", "w"},
                 {"wiederherstellen", "x"}, {"vor-wiederherstellung-1", "x"}, {"box-id", "BOX-1234"},
                 {"verlauf.db", history_bytes()}, {"auth.json", kLoginFile}});
  auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->summary["same_box"], true);
  EXPECT_EQ(r->summary["history"], true);
  EXPECT_EQ(r->left_out, (std::vector<std::string>{"a/b.json", ".x", std::string(100, 'n'), "wiederherstellen",
                                                   "vor-wiederherstellung-1"}));
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(d / "wiederherstellen")) {
    staged.push_back(e.path().filename().string());
    struct stat st{};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"auth.json", "config.json", "verlauf.db"}));
  EXPECT_FALSE(fs::exists(d / "wiederherstellen.tmp"));

  // A valid id is taken; a second import replaces the first staged set.
  make_zip(zip, {{"sicherung.json", description()}, {"config.json", R"({"name":"zwei"})"}, {"box-id", " BOX-00C0FFEE\n"}});
  ASSERT_TRUE(qlm_box::backup::import_file(zip, "BOX-0A1B2C3D", false));
  EXPECT_EQ(qlm_test::read_text(d / "wiederherstellen" / "config.json"), R"({"name":"zwei"})");
  EXPECT_EQ(qlm_test::read_text(d / "wiederherstellen" / "box-id"), " BOX-00C0FFEE\n");
  EXPECT_FALSE(fs::exists(d / "wiederherstellen" / "auth.json"));
  fs::remove(zip);
}

// A history file made with the sqlite3 program: the store's own, then `sql` run on it.
std::string crafted_history(const std::string& sql) {
  qlm_test::TempDir tmp;
  { EXPECT_TRUE(qlm_store::Store::open(tmp / "v.db")); }
  run({"/usr/bin/sqlite3", (tmp / "v.db").string(), sql});
  return qlm_test::read_text(tmp / "v.db");
}

// A history of the box's schema whose index of the decisions lacks the table's rows (made on an
// empty table and then given to the decisions).
std::string index_lacking_rows() {
  qlm_test::TempDir tmp;
  { EXPECT_TRUE(qlm_store::Store::open(tmp / "v.db")); }
  run({"/usr/bin/sqlite3", (tmp / "v.db").string(),
       "DROP INDEX decision_ts; INSERT INTO decision VALUES(1, 'm', 'a', 'r'), (2, 'm', 'a', 'r');"
       "CREATE TABLE hilf(ts INTEGER); CREATE INDEX decision_ts ON hilf(ts); PRAGMA writable_schema = ON;"
       "UPDATE sqlite_schema SET tbl_name = 'decision', sql = 'CREATE INDEX decision_ts ON decision(ts)'"
       " WHERE name = 'decision_ts';"});
  run({"/usr/bin/sqlite3", (tmp / "v.db").string(), "DROP TABLE hilf;"});
  return qlm_test::read_text(tmp / "v.db");
}

// What is staged must read as what the box makes of it at its start, else the import is refused
// with nothing staged and the data folder as it was: the history as an SQLite database of the
// box's own schema, the settings, the login file and the other records as their records (walked
// first without building them, no deeper than the JSON reader goes), the token as a line of
// text; each no larger than its reader takes by the size the archive declares. So are archives
// with a name twice and archives with more entries than a data folder holds.
TEST_F(BackupTest, StagedFilesAreCheckedBeforeTheImportIsTaken) {
  const auto d = dir.path();
  const auto zip = d / ".." / ("checked-" + std::to_string(::getpid()) + ".zip");
  save(d, "config.json", "alt");
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;  // its start
  };
  std::vector<std::pair<std::string, std::string>> crowd{{"sicherung.json", description()}, {"config.json", "{}"}};
  for (int i = 0; i < 1000; ++i) crowd.emplace_back("datei-" + std::to_string(i), "x");
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {{{"verlauf.db", "kein SQLite"}},
       "Der Verlauf (verlauf.db) in der Sicherung ist keine lesbare Datenbank: file is not a database"},
      {{{"verlauf.db", history_bytes().substr(0, 4096)}},
       "Der Verlauf (verlauf.db) in der Sicherung ist keine lesbare Datenbank: "},
      {{{"verlauf.db", crafted_history("CREATE TRIGGER t AFTER INSERT ON decision BEGIN SELECT 1; END;")}},
       "Der Verlauf (verlauf.db) in der Sicherung ist nicht wie der dieser Box aufgebaut: Trigger „t“ gehört nicht dazu"},
      {{{"verlauf.db", index_lacking_rows()}},
       "Der Verlauf (verlauf.db) in der Sicherung ist keine lesbare Datenbank: row 1 missing from index decision_ts"},
      {{{"config.json", R"({"devices": 5})"}}, "Die Einstellungen (config.json) in der Sicherung sind nicht lesbar: "},
      {{{"config.json.bak", R"({"devices": 5})"}},
       "„config.json.bak“ in der Sicherung ist nicht lesbar: "},
      {{{"config.json", deep}}, "„config.json“ in der Sicherung ist zu tief verschachtelt (mehr als 128 Ebenen)."},
      {{{"auth.json", "{}"}}, "Die Zugangsdaten (auth.json) in der Sicherung sind nicht lesbar: "},
      {{{"gas.json", "[kaputt"}}, "„gas.json“ in der Sicherung ist kein gültiges JSON."},
      {{{"gas.json", deep}}, "„gas.json“ in der Sicherung ist zu tief verschachtelt (mehr als 128 Ebenen)."},
      {{{"gas.json", R"([{"name": "ohne Adresse"}])"}}, "„gas.json“ in der Sicherung ist nicht lesbar: "},
      {{{"fahrzeuge.json", R"({"vehicles": 1})"}}, "„fahrzeuge.json“ in der Sicherung ist nicht lesbar: "},
      {{{"fleet.json", "[]"}}, "„fleet.json“ in der Sicherung ist nicht lesbar: "},
      {{{"ets-projekt.json", "[]"}}, "„ets-projekt.json“ in der Sicherung ist nicht lesbar: kein JSON-Objekt"},
      {{{"entsoe-token", noise}},
       "Der ENTSO-E-Schlüssel (entsoe-token) in der Sicherung ist keine Zeile lesbaren Texts."},
      {{{"entsoe-token", "abc\ndef\n"}},
       "Der ENTSO-E-Schlüssel (entsoe-token) in der Sicherung ist keine Zeile lesbaren Texts."},
      {{{"gas.json", "[]"}, {"gaz.json", "[]"}}, "Die Sicherung enthält „gas.json“ mehrfach."},
      {crowd, "Die Sicherung hat zu viele Einträge (1002, höchstens 1000)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto entries = c.entries;
    if (entries.front().first != "sicherung.json") {
      entries.insert(entries.begin(), {"sicherung.json", description()});
      if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.first == "config.json"; }))
        entries.emplace_back("config.json", "{}");
    }
    make_zip(zip, entries);
    // The second name made the same as the first, in the local header and the directory alike.
    if (c.error.find("mehrfach") != std::string::npos) {
      std::string z = qlm_test::read_text(zip);
      for (std::size_t at; (at = z.find("gaz.json")) != std::string::npos;) z.replace(at, 3, "gas");
      qlm_test::write_text(zip, z);
    }
    auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json"}));
    EXPECT_EQ(qlm_test::read_text(d / "config.json"), "alt");
  }
  fs::remove(zip);
}

// Only the files the box reads back are restored, each as what it is: the others of an archive
// (a ZIP inside it, stray JSON files, the box's own copies set aside for a person) stay out and
// are named, never written into the data folder.
TEST_F(BackupTest, OnlyTheBoxsOwnFilesAreStaged) {
  const auto d = dir.path();
  const auto zip = d / ".." / ("own-" + std::to_string(::getpid()) + ".zip");
  std::vector<std::pair<std::string, std::string>> entries = {
      {"sicherung.json", description()},
      {"config.json", "{}"},
      {"config.json.bak", "{}"},
      {"config.eigene.json", "{}"},
      {"auth.json", kLoginFile},
      {"entsoe-token", "0123abcd-4567-89ef\n"},
      {"gas.json", R"([{"a": "1/2/3", "name": "Licht"}])"},
      {"ets-projekt.json", R"({"count": 1, "imported": 1, "name": "Haus"})"},
      {"fahrzeuge.json", R"({"vehicles": []})"},
      {"fleet.json", "{}"},
      {"inner.zip", "PK"},
      {"config.json.unlesbar-1765000000000", "kaputt"},
  };
  for (int i = 0; i < 8; ++i) entries.emplace_back("ok" + std::to_string(i) + ".json", "{}");
  make_zip(zip, entries);
  auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(d / "wiederherstellen")) staged.push_back(e.path().filename().string());
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"auth.json", "config.eigene.json", "config.json", "config.json.bak",
                                              "entsoe-token", "ets-projekt.json", "fahrzeuge.json", "fleet.json",
                                              "gas.json"}));
  EXPECT_EQ(r->left_out.size(), 10u);
  EXPECT_EQ(qlm_box::backup::left_out_note(r->left_out),
            "Nicht übernommen (keine Dateien dieser Box): inner.zip, config.json.unlesbar-1765000000000, ok0.json, "
            "ok1.json, ok2.json und 5 weitere.");
  EXPECT_EQ(qlm_box::backup::left_out_note({}), "");
  EXPECT_EQ(qlm_box::backup::left_out_note({"a/b", "über.json"}),
            "Nicht übernommen (keine Dateien dieser Box): a?b, ??ber.json.");
  // While a restore waits to be finished by the next start, no other one is staged beside it.
  save(d, "wiederherstellen.journal", "{}");
  EXPECT_EQ(qlm_box::backup::import_file(zip, "BOX-11223344", false).error(),
            "Eine frühere Wiederherstellung ist nicht abgeschlossen; der nächste Start setzt sie fort.");
  fs::remove(zip);
}

// Entries whose declared size is not what they hold, and archives that declare more than the
// data folder's file system has free: refused with nothing staged.
TEST_F(BackupTest, DeclaredSizesAreHeldToTheContent) {
  const auto d = dir.path();
  const auto zip = d / ".." / ("sizes-" + std::to_string(::getpid()) + ".zip");
  const std::string content = "{\"scan_ranges\":[\"10.0.1.0/24\"]}";
  struct Case {
    const char* what;
    zip_int32_t method;
    std::uint32_t declared;
    std::string error;  // the start of the refusal
  };
  const Case cases[] = {
      {"deflated, declares less", ZIP_CM_DEFLATE, 4, "config.json: Inhalt größer als im Verzeichnis angegeben"},
      {"deflated, declares more", ZIP_CM_DEFLATE, 4000, "config.json: Inhalt kleiner als im Verzeichnis angegeben"},
      {"stored, declares more", ZIP_CM_STORE, 4000, "config.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_zip(zip, {{"sicherung.json", description()}, {"config.json", content}}, c.method);
    declare_size(zip, {"config.json"}, c.declared);
    auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
    EXPECT_FALSE(fs::exists(d / "wiederherstellen.tmp"));
  }

  // A file larger than its reader takes, by the size the archive declares: refused before any
  // of it is written, however much room there is.
  make_zip(zip, {{"sicherung.json", description()}, {"config.json", content}, {"fahrzeuge.json", "{}"}},
           ZIP_CM_STORE);
  declare_size(zip, {"fahrzeuge.json"}, 1536u << 20);
  auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "„fahrzeuge.json“ in der Sicherung ist zu groß (1536 MiB, höchstens 16 MiB).");
  EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
  EXPECT_FALSE(fs::exists(d / "wiederherstellen.tmp"));
  fs::remove(zip);
}

// Files that together declare more than the free space of the data folder (a small file system
// of its own here): refused before anything is written.
TEST_F(BackupTest, DeclaredSizesAreHeldToTheFreeSpace) {
  if (!qlm_test::enter_own_netns("BackupTest.DeclaredSizesAreHeldToTheFreeSpace", true)) return;
  const auto d = dir.path();
  ASSERT_TRUE(qlm_test::sh("mount -t tmpfs -o size=3m tmpfs '" + d.string() + "'"));
  qlm_test::TempDir elsewhere;
  const auto zip = elsewhere / "platz.zip";
  make_zip(zip, {{"sicherung.json", description()}, {"config.json", "{}"}, {"verlauf.db", "x"}}, ZIP_CM_STORE);
  declare_size(zip, {"verlauf.db"}, 0xFFFF'0000u);
  auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Zu wenig Platz im Datenordner für die Sicherung (")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" MiB frei).")) << r.error();
  EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
  EXPECT_FALSE(fs::exists(d / "wiederherstellen.tmp"));
  // The check mode does not unpack, so it still describes the archive.
  EXPECT_TRUE(qlm_box::backup::import_file(zip, "BOX-11223344", true));
  qlm_test::sh("umount '" + d.string() + "'");
}

// The restore at start, on a data folder with the files a box has.
class RestoreTest : public BackupTest {
 public:
  void SetUp() override {
    BackupTest::SetUp();
    const auto d = dir.path();
    for (const char* n : {"config.json", "auth.json", "box-id", "port", "app-token", "fahrzeug-zugang.json",
                          "fahrzeug-zugang.key", "verlauf.db", "verlauf.db-wal", "alt.json", ".updater", ".sperre"})
      save(d, n, std::string("alt ") + n);
    fs::create_directory(d / "wiederherstellen");
    for (const char* n : {"config.json", "auth.json", "box-id"}) save(d / "wiederherstellen", n, std::string("neu ") + n);
  }
  void TearDown() override {
    qlm_box::backup::detail::set_move({});
    BackupTest::TearDown();
  }
  std::vector<std::string> names(const fs::path& p) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The folder as it was before a refused restore (listed in `all`), the staged set kept aside.
  void expect_as_it_was(std::vector<std::string> all) const {
    auto now = names(dir.path());
    std::erase(now, "wiederherstellen-fehler");
    std::erase(all, "wiederherstellen");
    EXPECT_EQ(now, all);
    for (const char* n : {"auth.json", "box-id", "config.json", "verlauf.db", "verlauf.db-wal"})
      EXPECT_EQ(qlm_test::read_text(dir / n), std::string("alt ") + n) << n;
  }
  fs::path before_folder() const {
    for (const auto& n : names(dir.path()))
      if (n.starts_with("vor-wiederherstellung-")) return dir.path() / n;
    return {};
  }
};

TEST_F(RestoreTest, WithoutHistoryKeepsItAndTheLocalFiles) {
  const auto d = dir.path();
  const auto text = qlm_box::backup::apply_pending(d);
  ASSERT_TRUE(text);
  const auto before = before_folder();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(*text, "Bisheriger Stand liegt in " + before.filename().string() +
                       "; Verlauf beibehalten (nicht in der Sicherung).");
  EXPECT_EQ(qlm_test::read_text(d / "config.json"), "neu config.json");
  EXPECT_EQ(names(before), (std::vector<std::string>{"alt.json", "auth.json", "box-id", "config.json"}));
  for (const char* n : {"port", "app-token", "fahrzeug-zugang.json", "fahrzeug-zugang.key", "verlauf.db",
                        "verlauf.db-wal", ".updater", ".sperre"})
    EXPECT_EQ(qlm_test::read_text(d / n), std::string("alt ") + n) << n;
  EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
  EXPECT_FALSE(qlm_box::backup::apply_pending(d));  // nothing waits any more
}

TEST_F(RestoreTest, WithHistoryMovesTheOldHistoryAside) {
  const auto d = dir.path();
  save(d / "wiederherstellen", "verlauf.db", history_bytes());
  const auto text = qlm_box::backup::apply_pending(d);
  ASSERT_TRUE(text);
  const auto before = before_folder();
  EXPECT_EQ(*text, "Bisheriger Stand liegt in " + before.filename().string() + ".");
  EXPECT_EQ(qlm_store::Store::open(d / "verlauf.db").value().get_kv("herkunft"), "sicherung");
  EXPECT_EQ(qlm_test::read_text(before / "verlauf.db"), "alt verlauf.db");
  EXPECT_EQ(qlm_test::read_text(before / "verlauf.db-wal"), "alt verlauf.db-wal");
  EXPECT_FALSE(fs::exists(d / "verlauf.db-wal"));
}

TEST_F(RestoreTest, AFailureRollsEveryMoveBack) {
  const auto d = dir.path();
  // The sixth move fails: after all five files went aside, on the first one coming in.
  int moves = 0;
  qlm_box::backup::detail::set_move([&moves](const fs::path& from, const fs::path& to) {
    if (++moves == 6) return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  });
  const auto all = names(d);
  const auto text = qlm_box::backup::apply_pending(d);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("FEHLER: ")) << *text;
  EXPECT_TRUE(text->ends_with(" – Sicherung liegt in wiederherstellen-fehler")) << *text;
  EXPECT_GE(moves, 6);
  auto now = names(d);
  std::erase(now, "wiederherstellen-fehler");
  auto was = all;
  std::erase(was, "wiederherstellen");
  EXPECT_EQ(now, was);  // no pre-restore folder left behind either
  EXPECT_EQ(qlm_test::read_text(d / "auth.json"), "alt auth.json");
  EXPECT_EQ(names(d / "wiederherstellen-fehler"), (std::vector<std::string>{"auth.json", "box-id", "config.json"}));
  EXPECT_NE(log_text().find("Sicherung nicht eingespielt: "), std::string::npos);
}

// A restored history that the start cannot open would end every start: the restore rolls back,
// and the box starts with the files it had.
TEST_F(RestoreTest, AHistoryThatDoesNotOpenRollsTheRestoreBack) {
  const auto d = dir.path();
  save(d / "wiederherstellen", "verlauf.db", "neu db");
  const auto all = names(d);
  const auto text = qlm_box::backup::apply_pending(d);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("FEHLER: Verlauf lässt sich nicht öffnen: file is not a database")) << *text;
  expect_as_it_was(all);
  EXPECT_EQ(qlm_test::read_text(d / "wiederherstellen-fehler" / "verlauf.db"), "neu db");
  EXPECT_NE(log_text().find("Sicherung nicht eingespielt: Verlauf lässt sich nicht öffnen"), std::string::npos);
}

TEST_F(RestoreTest, AStagedNameThatIsAFolderHereMovesNothing) {
  const auto d = dir.path();
  fs::create_directory(d / "gas.json");
  save(d / "wiederherstellen", "gas.json", "neu");
  const auto text = qlm_box::backup::apply_pending(d);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("FEHLER: ")) << *text;
  EXPECT_EQ(qlm_test::read_text(d / "config.json"), "alt config.json");
  EXPECT_TRUE(before_folder().empty());
  EXPECT_TRUE(fs::is_directory(d / "wiederherstellen-fehler"));
}

// A staged history that would stall or harm the start is refused there before anything moves:
// one of another schema (its trigger would run behind every decision of the box) and one that
// does not open within the time limit.
TEST_F(RestoreTest, AHistoryThatWouldStallTheStartIsNotTaken) {
  const auto d = dir.path();
  struct Case {
    std::string history;
    std::chrono::milliseconds limit;
    std::string text;
  };
  const Case cases[] = {
      {crafted_history("CREATE VIEW endlos AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
                       "SELECT count(*) FROM r; CREATE TRIGGER t AFTER INSERT ON decision BEGIN SELECT * FROM endlos; "
                       "END;"),
       std::chrono::seconds(5),
       "FEHLER: Verlauf ist nicht wie der dieser Box aufgebaut: Sicht „endlos“ gehört nicht dazu (Abweichungen "
       "insgesamt: 2) – Sicherung liegt in wiederherstellen-fehler"},
      {history_bytes(), std::chrono::milliseconds(0),
       "FEHLER: Verlauf lässt sich nicht öffnen: nicht innerhalb von 0 s geöffnet – Sicherung liegt in "
       "wiederherstellen-fehler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(d / "wiederherstellen-fehler");
    fs::create_directory(d / "wiederherstellen");
    for (const char* n : {"config.json", "auth.json", "box-id"}) save(d / "wiederherstellen", n, std::string("neu ") + n);
    save(d / "wiederherstellen", "verlauf.db", c.history);
    const auto all = names(d);
    qlm_box::backup::detail::set_open_limit(c.limit);
    const auto text = qlm_box::backup::apply_pending(d);
    qlm_box::backup::detail::set_open_limit(std::chrono::seconds(5));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    expect_as_it_was(all);
  }
}

// A history analysed by SQLite (its statistics table) is taken at the import and at the start;
// decisions stamped more than a day ahead are dropped there with a warning, the others stay.
TEST_F(RestoreTest, AnAnalysedHistoryIsTakenWithoutDecisionsFromTheFuture) {
  const auto d = dir.path();
  const std::int64_t now = qlm_core::now_ms(), day = 24 * 3600 * 1000;
  const std::string history = crafted_history(
      "INSERT INTO decision VALUES(" + std::to_string(now - day) + ", 'm', 'gestern', 'r'), (" +
      std::to_string(now + day - 60'000) + ", 'm', 'morgen', 'r'), (" + std::to_string(now + day + 60'000) +
      ", 'm', 'zu spät', 'r'), (100000000000000000, 'm', 'fern', 'r'); ANALYZE;");
  fs::remove_all(d / "wiederherstellen");
  const auto zip = d / ".." / ("analysiert-" + std::to_string(::getpid()) + ".zip");
  make_zip(zip, {{"sicherung.json", description()}, {"config.json", "{}"}, {"verlauf.db", history}});
  auto imported = qlm_box::backup::import_file(zip, "BOX-11223344", false);
  fs::remove(zip);
  ASSERT_TRUE(imported) << imported.error();
  const auto text = qlm_box::backup::apply_pending(d);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Bisheriger Stand liegt in vor-wiederherstellung-")) << *text;
  std::vector<std::string> actions;
  for (const auto& r : qlm_store::Store::open(d / "verlauf.db").value().decisions(10).value()) actions.push_back(r.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"morgen", "gestern"}));
  EXPECT_NE(log_text().find("Verlauf der Sicherung: 2 Entscheidungen mit einem Zeitpunkt mehr als einen Tag in der "
                            "Zukunft verworfen"),
            std::string::npos)
      << log_text();
}

// A journal the box did not write for a restore under way is set aside with a warning, and the
// start goes on with the files where they are: one without files (it would move the settings
// aside and bring none), one whose pre-restore folder is a link out of the data folder, and one
// naming an earlier pre-restore folder (its files would mix, and the journal would stay for good).
TEST_F(BackupTest, AJournalOfNoRestoreUnderWayIsSetAside) {
  const auto d = dir.path();
  qlm_test::TempDir outside;
  const std::string earlier = "vor-wiederherstellung-2026-01-01-000000";
  struct Case {
    std::string what;
    json journal;
    std::string warning;
  };
  const Case cases[] = {
      {"no files", {{"ordner", 1}, {"staged", json::array()}, {"vorher", "vor-wiederherstellung-x"}}, "nennt keine Dateien"},
      {"a link",
       {{"ordner", 1}, {"staged", {"config.json"}}, {"vorher", "vor-wiederherstellung-link"}},
       "nennt keinen eigens angelegten Ordner im Datenordner (vor-wiederherstellung-link)"},
      {"an earlier folder",
       {{"ordner", 1}, {"staged", {"config.json"}}, {"vorher", earlier}},
       "nennt keinen eigens angelegten Ordner im Datenordner (" + earlier + ")"},
      {"the earlier format", {{"staged", {"config.json"}}, {"vorher", earlier}}, "nicht lesbar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(outside.path())) fs::remove_all(e.path());
    for (const char* n : {"config.json", "auth.json", "gas.json"}) save(d, n, std::string("alt ") + n);
    fs::create_directory(d / earlier);
    save(d / earlier, "config.json", "ganz alt");
    fs::create_directory_symlink(outside.path(), d / "vor-wiederherstellung-link");
    save(d, "wiederherstellen.journal", c.journal.dump());
    EXPECT_FALSE(qlm_box::backup::apply_pending(d));
    for (const char* n : {"config.json", "auth.json", "gas.json"})
      EXPECT_EQ(qlm_test::read_text(d / n), std::string("alt ") + n) << n;
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(qlm_test::read_text(d / earlier / "config.json"), "ganz alt");
    EXPECT_FALSE(fs::exists(d / "wiederherstellen.journal"));
    EXPECT_EQ(qlm_test::read_text(d / "wiederherstellen.journal.unlesbar"), c.journal.dump());
    EXPECT_NE(log_text().find("wiederherstellen.journal " + c.warning + ", beiseitegelegt"), std::string::npos)
        << log_text();
    // Imports are taken again.
    const auto zip = outside.path() / "neu.zip";
    make_zip(zip, {{"sicherung.json", description()}, {"config.json", "{}"}});
    auto r = qlm_box::backup::import_file(zip, "BOX-11223344", false);
    EXPECT_TRUE(r) << r.error();
    fs::remove(zip);
  }
}

// A restore cut short at any of its moves (the process gone at once, as at a power cut) is
// finished whole by the next start, never left half done: the data folder then holds exactly
// the backup, the pre-restore folder exactly the earlier files.
TEST_F(BackupTest, ARestoreCutShortAtAnyMoveIsFinishedWhole) {
  const std::string history = history_bytes();
  const std::vector<std::string> local = {"port", "app-token", "fahrzeug-zugang.json", "fahrzeug-zugang.key", ".updater"};
  std::vector<std::string> earlier = {"config.json", "auth.json", "box-id", "verlauf.db", "verlauf.db-wal", "gas.json"};
  for (int i = 0; i < 30; ++i) earlier.push_back("notiz-" + std::to_string(i) + ".txt");
  const std::vector<std::string> restored = {"auth.json", "box-id", "config.json", "entsoe-token", "verlauf.db"};
  const auto fill = [&](const fs::path& d) {
    for (const auto& n : local) save(d, n, "lokal " + n);
    for (const auto& n : earlier) save(d, n, "alt " + n);
    fs::create_directory(d / "wiederherstellen");
    for (const auto& n : restored) save(d / "wiederherstellen", n, n == "verlauf.db" ? history : "neu " + n);
  };
  const auto files = [](const fs::path& p) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(p))
      if (e.is_regular_file()) out[e.path().filename().string()] = qlm_test::read_text(e.path());
    return out;
  };
  std::map<std::string, std::string> after_restore, aside;
  for (const auto& n : local) after_restore[n] = "lokal " + n;
  for (const auto& n : restored) after_restore[n] = n == "verlauf.db" ? history : "neu " + n;
  for (const auto& n : earlier) aside[n] = "alt " + n;

  const std::size_t moves = earlier.size() + restored.size();
  for (std::size_t cut = 1; cut <= moves; ++cut) {
    SCOPED_TRACE("cut before move " + std::to_string(cut));
    qlm_test::TempDir t;
    const fs::path d = t.path();
    fill(d);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t done = 0;
      qlm_box::backup::detail::set_move([&done, cut](const fs::path& from, const fs::path& to) {
        if (++done == cut) ::_exit(0);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      });
      (void)qlm_box::backup::apply_pending(d);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(d / "wiederherstellen.journal"));

    const auto text = qlm_box::backup::apply_pending(d);  // the next start
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Bisheriger Stand liegt in vor-wiederherstellung-")) << *text;
    EXPECT_EQ(files(d), after_restore);
    fs::path before;
    for (const auto& e : fs::directory_iterator(d)) {
      const auto n = e.path().filename().string();
      EXPECT_TRUE(n.starts_with("vor-wiederherstellung-") || e.is_regular_file()) << n;
      if (n.starts_with("vor-wiederherstellung-")) before = e.path();
    }
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(files(before), aside);
    EXPECT_FALSE(qlm_box::backup::apply_pending(d));
  }
}

// What a stopped box leaves behind goes at the next start, by the names the box gives it: an
// import's staging folder and the temporary siblings of files written whole. The settings' own
// copy stays for the settings' check, and so do files of other names.
TEST_F(BackupTest, TheLeftoversOfImportsAndSavesGoAtTheStart) {
  const auto d = dir.path();
  fs::create_directory(d / "wiederherstellen.tmp");
  save(d / "wiederherstellen.tmp", "config.json", "{}");
  const std::vector<std::pair<std::string, bool>> planted = {
      {"config.json.tmp", true},          {"gas.json.tmp", true},
      {"fahrzeuge.json.tmp", true},       {"auth.json.tmp", true},
      {"fahrzeug-zugang.json.tmp", true}, {"config.json.eigene-1765000000000.tmp", true},
      {"config.eigene.json.tmp", false},  {"notiz.tmp", false},
      {"app-token.tmp", false},           {"config.json.eigene-17x.tmp", false},
  };
  for (const auto& [name, gone] : planted) save(d, name, "x");
  fs::create_directory(d / "fleet.json.tmp");  // not what a save leaves
  qlm_box::backup::remove_leftovers(d);
  EXPECT_TRUE(fs::is_directory(d / "fleet.json.tmp"));
  EXPECT_FALSE(fs::exists(d / "wiederherstellen.tmp"));
  for (const auto& [name, gone] : planted) EXPECT_EQ(fs::exists(d / name), !gone) << name;
  save(d, "wiederherstellen.journal.tmp", "{");
  qlm_box::backup::remove_leftovers(d);
  EXPECT_FALSE(fs::exists(d / "wiederherstellen.journal.tmp"));
  EXPECT_NE(log_text().find("Reste abgebrochener Sicherungen entfernt: wiederherstellen.tmp"), std::string::npos);
  EXPECT_NE(log_text().find("Reste abgebrochener Speichervorgänge entfernt: auth.json.tmp, config.json.eigene-"
                            "1765000000000.tmp, config.json.tmp, fahrzeug-zugang.json.tmp, fahrzeuge.json.tmp, "
                            "gas.json.tmp"),
            std::string::npos)
      << log_text();
}

TEST_F(RestoreTest, KeepsTheThreeNewestPreRestoreFolders) {
  const auto d = dir.path();
  for (const char* n : {"vor-wiederherstellung-2020-01-01-000000", "vor-wiederherstellung-2021-01-01-000000",
                        "vor-wiederherstellung-2022-01-01-000000", "vor-wiederherstellung-2023-01-01-000000"})
    fs::create_directory(d / n);
  ASSERT_TRUE(qlm_box::backup::apply_pending(d));
  std::vector<std::string> kept;
  for (const auto& n : names(d))
    if (n.starts_with("vor-wiederherstellung-")) kept.push_back(n);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "vor-wiederherstellung-2022-01-01-000000");
  EXPECT_EQ(kept[1], "vor-wiederherstellung-2023-01-01-000000");
}

}  // namespace
