// A backup round trip with the real box and curl: export with history, a change, the check
// that writes nothing, the import that ends the box with 0, and the restore at the next start;
// a restore that cannot be applied and leaves the login in place; crafted histories and
// archives refused; a restore killed at any point of the start finished whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"
#include "qlm_test/zip_maker.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

const std::string kToken(40, 'T');
const std::string kApp = "x-qlm-app: " + kToken;

// The files of the data folder with their bytes, the history's own files left out.
std::map<std::string, std::string> files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && !e.path().filename().string().starts_with("verlauf.db"))
      out[e.path().filename().string()] = qlm_test::read_text(e.path());
  return out;
}

bool has_upload_left(const fs::path& dir) {
  return std::any_of(fs::directory_iterator(dir), fs::directory_iterator(), [](const auto& e) {
    return e.path().filename().string().starts_with("upload-");
  });
}

// Whether the box holds a file of an export open (its name gone or not).
bool holds_export(int pid) {
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).filename().string().starts_with("sicherung-")) return true;
  }
  return false;
}

bool has_export_left(const fs::path& dir) {
  return std::any_of(fs::directory_iterator(dir), fs::directory_iterator(), [](const auto& e) {
    const auto name = e.path().filename().string();
    return name.starts_with("sicherung-") || name.starts_with("verlauf-sicherung");
  });
}

void prepare(const fs::path& d) {
  qlm_box::test::write_login_file(d);
  qlm_test::write_text(d / "app-token", kToken);
  qlm_test::write_text(d / "fahrzeug-zugang.json", R"({"auto":"geheim"})");
  qlm_test::write_text(d / "fahrzeug-zugang.key", std::string(32, 'k'));
  qlm_test::write_text(d / "config.json", R"({"scan_ranges": ["10.0.1.0/24"]})");
}

TEST(BackupE2E, ExportImportAndRestoreAtTheNextStart) {
  Box box;
  const auto d = box.data();
  prepare(d);
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir out;
  const auto zip = out / "sicherung.zip";

  const auto exported = curl(box.port(), {"-H", kApp, "/api/backup?verlauf=1"});
  ASSERT_EQ(exported.code, 200) << exported.body;
  qlm_test::write_text(zip, exported.body);
  EXPECT_NE(exported.headers.find("Content-Type: application/zip"), std::string::npos) << exported.headers;
  EXPECT_NE(exported.headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(exported.headers.find("attachment; filename=\"KNX-Quillmere-Sicherung-BOX-"), std::string::npos);
  const auto guest = curl(box.port(), {"/api/backup"});
  EXPECT_EQ(guest.code, 401);

  const auto changed = curl(box.port(), {"-H", kApp, "-H", "Content-Type: application/json", "--data",
                                         R"({"ranges":["10.0.2.0/24"]})", "/api/scan_ranges"});
  ASSERT_EQ(changed.code, 200) << changed.body;

  // The check answers the summary and changes no file.
  const auto kept = files(d);
  const auto check = curl(box.port(), {"-H", kApp, "--data-binary", "@" + zip.string(), "/api/backup?pruefen=1"});
  ASSERT_EQ(check.code, 200) << check.body;
  const auto summary = json::parse(check.body);
  EXPECT_EQ(summary["same_box"], true);
  EXPECT_EQ(summary["history"], true);
  EXPECT_EQ(files(d), kept);
  EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
  EXPECT_FALSE(has_upload_left(d));

  // Refusals: no ZIP, a key given twice; nothing staged.
  const auto refused = curl(box.port(), {"-H", kApp, "--data-binary", "kein zip", "/api/backup"});
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body, R"({"error":"Das ist keine zip-Datei."})");
  EXPECT_FALSE(has_upload_left(d));
  EXPECT_EQ(curl(box.port(), {"-H", kApp, "--data-binary", "x", "/api/backup?pruefen=1&pruefen=1"}).code, 400);

  const auto imported = curl(box.port(), {"-H", kApp, "-H", "Content-Type: application/zip", "--data-binary",
                                          "@" + zip.string(), "/api/backup?pruefen=true"});
  ASSERT_EQ(imported.code, 200) << imported.body;
  EXPECT_TRUE(imported.body.starts_with(R"({"info":{"box_id":"BOX-)")) << imported.body;
  EXPECT_TRUE(imported.body.ends_with(R"(},"ok":true,"restart":true})")) << imported.body;
  EXPECT_EQ(box.wait(), 0);
  EXPECT_FALSE(has_upload_left(d));
  EXPECT_TRUE(fs::is_directory(d / "wiederherstellen"));

  // The next start puts the backup in place.
  ASSERT_NE(box.serve(), "");
  EXPECT_NE(box.output().find("Sicherung eingespielt – Bisheriger Stand liegt in vor-wiederherstellung-"),
            std::string::npos)
      << box.output();
  const auto ranges = curl(box.port(), {"-H", kApp, "/api/scan_ranges"});
  EXPECT_NE(ranges.body.find("10.0.1.0/24"), std::string::npos) << ranges.body;
  EXPECT_EQ(qlm_test::read_text(d / "app-token"), kToken);
  EXPECT_EQ(qlm_test::read_text(d / "fahrzeug-zugang.json"), R"({"auto":"geheim"})");
  EXPECT_EQ(qlm_test::read_text(d / "fahrzeug-zugang.key"), std::string(32, 'k'));
  struct stat st{};
  ASSERT_EQ(::stat((d / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::path before;
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().filename().string().starts_with("vor-wiederherstellung-")) before = e.path();
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(fs::exists(before / "verlauf.db"));
  EXPECT_NE(qlm_test::read_text(before / "config.json").find("10.0.2.0/24"), std::string::npos);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// The upload limit of 2 GiB, read from the declared length: one byte more is refused before
// any of the body is taken; exactly the limit is let through to the spool file, which goes
// when the client gives up.
TEST(BackupE2E, UploadLimitFromTheDeclaredLength) {
  Box box;
  const auto d = box.data();
  prepare(d);
  ASSERT_NE(box.serve(), "");
  const auto head = [](const std::string& length) {
    return "POST /api/backup HTTP/1.1\r\nHost: x\r\n" + kApp + "\r\nContent-Type: application/zip\r\nContent-Length: " +
           length + "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  };
  const int over = qlm_box::test::connect_to_box(box.port());
  ASSERT_GE(over, 0);
  const std::string over_head = head("2147483649");
  ASSERT_EQ(::write(over, over_head.data(), over_head.size()), static_cast<ssize_t>(over_head.size()));
  const std::string refused = qlm_box::test::read_to_end(over);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << refused;
  EXPECT_FALSE(has_upload_left(d));

  const int at = qlm_box::test::connect_to_box(box.port());
  ASSERT_GE(at, 0);
  const std::string at_head = head("2147483648");
  ASSERT_EQ(::write(at, at_head.data(), at_head.size()), static_cast<ssize_t>(at_head.size()));
  pollfd pfd{at, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1);
  char buf[64];
  const auto n = ::read(at, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(has_upload_left(d));
  ASSERT_EQ(::write(at, "PK", 2), 2);
  ::close(at);
  for (int i = 0; i < 250 && has_upload_left(d); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(has_upload_left(d));
  EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// The export goes out from a temporary file of the data folder, with its length: the archive
// arrives whole, and the file is gone once the reply has it open; a client that gives up
// half-way leaves neither the file nor its descriptor behind.
TEST(BackupE2E, ExportSentFromAFileThatGoesWithTheReply) {
  Box box;
  const auto d = box.data();
  prepare(d);
  // Incompressible, so the archive is larger than what the sockets buffer.
  std::string noise(24u << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& ch : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  qlm_test::write_text(d / "messwerte.bin", noise);
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir out;

  const auto whole = curl(box.port(), {"-H", kApp, "/api/backup?verlauf=1"});
  ASSERT_EQ(whole.code, 200);
  EXPECT_EQ(qlm_test::header(whole, "Content-Length"), std::to_string(whole.body.size()));
  EXPECT_EQ(qlm_test::header(whole, "Content-Type"), "application/zip");
  qlm_test::write_text(out / "a.zip", whole.body);
  qlm_test::Process test({"/usr/bin/unzip", "-tq", (out / "a.zip").string()});
  EXPECT_EQ(test.wait(20000), 0) << test.output();
  qlm_test::Process entry({"/usr/bin/unzip", "-p", (out / "a.zip").string(), "messwerte.bin"});
  entry.wait(20000);
  EXPECT_TRUE(entry.output() == noise) << entry.output().size();
  EXPECT_FALSE(has_export_left(d));
  EXPECT_FALSE(holds_export(box.pid()));

  {
    qlm_test::Process slow({"/usr/bin/curl", "-s", "--limit-rate", "1M", "-H", kApp, "-o", (out / "b.zip").string(),
                            "http://127.0.0.1:" + std::to_string(box.port()) + "/api/backup?verlauf=1"});
    for (int i = 0; i < 500 && !(holds_export(box.pid()) && fs::exists(out / "b.zip")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(holds_export(box.pid()));
    EXPECT_FALSE(has_export_left(d));
    EXPECT_EQ(slow.signal_and_wait(SIGKILL), 128 + SIGKILL);  // gone half-way
  }
  EXPECT_LT(fs::file_size(out / "b.zip"), whole.body.size());
  for (int i = 0; i < 500 && holds_export(box.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(holds_export(box.pid()));
  EXPECT_FALSE(has_export_left(d));
  EXPECT_EQ(curl(box.port(), {"/api/health"}).code, 200);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// A box that has never saved its settings has no "config.json": its backup holds the defaults
// it runs with, written as it writes them, and its own import takes that backup.
TEST(BackupE2E, ABoxThatNeverSavedItsSettingsTakesItsOwnBackup) {
  Box box;
  const auto d = box.data();
  qlm_box::test::write_login_file(d);
  qlm_test::write_text(d / "app-token", kToken);
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir out;
  const auto zip = out / "sicherung.zip";
  const auto exported = curl(box.port(), {"-H", kApp, "/api/backup?verlauf=0"});
  ASSERT_EQ(exported.code, 200) << exported.body;
  qlm_test::write_text(zip, exported.body);
  EXPECT_FALSE(fs::exists(d / "config.json"));  // the export writes nothing into the data folder
  qlm_test::Process entry({"/usr/bin/unzip", "-p", zip.string(), "config.json"});
  ASSERT_EQ(entry.wait(20000), 0);
  const std::string archived = entry.output();

  const auto imported = curl(box.port(), {"-H", kApp, "--data-binary", "@" + zip.string(), "/api/backup"});
  ASSERT_EQ(imported.code, 200) << imported.body;
  EXPECT_TRUE(imported.body.ends_with(R"(},"ok":true,"restart":true})")) << imported.body;
  EXPECT_EQ(box.wait(), 0);
  ASSERT_NE(box.serve(), "");
  EXPECT_NE(box.output().find("Sicherung eingespielt – Bisheriger Stand liegt in vor-wiederherstellung-"),
            std::string::npos)
      << box.output();
  EXPECT_EQ(qlm_test::read_text(d / "config.json"), archived);
  EXPECT_EQ(box.output().find("Einstellungen nicht lesbar"), std::string::npos) << box.output();
  EXPECT_EQ(box.stop(SIGINT), 0);

  // The defaults as a fresh box writes them when it saves them unchanged.
  Box fresh;
  qlm_box::test::write_login_file(fresh.data());
  qlm_test::write_text(fresh.data() / "app-token", kToken);
  ASSERT_NE(fresh.serve(), "");
  const auto saved = curl(fresh.port(), {"-H", kApp, "-H", "Content-Type: application/json", "--data",
                                         R"({"ranges":[]})", "/api/scan_ranges"});
  ASSERT_EQ(saved.code, 200) << saved.body;
  EXPECT_EQ(qlm_test::read_text(fresh.data() / "config.json"), archived);
  EXPECT_EQ(fresh.stop(SIGINT), 0);
}

// An export or upload cut short by a stopped box leaves its temporary files in the data folder:
// the next start removes them by the names the box gives them, and nothing else.
TEST(BackupE2E, LeftoversOfAStoppedBoxGoAtTheNextStart) {
  Box box;
  const auto d = box.data();
  prepare(d);
  struct Planted {
    std::string name;
    bool folder;
    bool gone;
  };
  const std::vector<Planted> planted = {
      {"sicherung-3735928559-0.tmp", true, true},       // an export's work folder
      {"sicherung-3735928559-1.zip.tmp", false, true},  // a finished archive not yet sent
      {"verlauf-sicherung.db.tmp", false, true},        // the export's copy of the history
      {"upload-0123456789abcdef.tmp", false, true},     // an upload's spool file
      {"sicherung-alt.zip.tmp", false, false},
      {"sicherung-1-2.zip", false, false},
      {"meine-sicherung-1-2.tmp", false, false},
      {"sicherung-1-2.tmp.txt", false, false},
      {"upload-0123456789abcdeg.tmp", false, false},
      {"wiederherstellen.tmp", true, true},  // an import's staging folder
      {"config.json.tmp", false, true},      // saves cut short before their rename
      {"gas.json.tmp", false, true},
      {"config.eigene.json.tmp", false, false},
  };
  for (const auto& p : planted) {
    if (p.folder) {
      fs::create_directory(d / p.name);
      qlm_test::write_text(d / p.name / "archiv.zip", "PK");
    } else {
      qlm_test::write_text(d / p.name, "x");
    }
  }
  ASSERT_NE(box.serve(), "");
  for (const auto& p : planted) EXPECT_EQ(fs::exists(d / p.name), !p.gone) << p.name;
  EXPECT_NE(box.output().find("Reste abgebrochener Sicherungen entfernt: sicherung-3735928559-0.tmp, "
                              "sicherung-3735928559-1.zip.tmp, upload-0123456789abcdef.tmp, "
                              "verlauf-sicherung.db.tmp, wiederherstellen.tmp"),
            std::string::npos)
      << box.output();
  EXPECT_NE(box.output().find("Reste abgebrochener Speichervorgänge entfernt: config.json.tmp, gas.json.tmp"),
            std::string::npos)
      << box.output();
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(BackupE2E, ARestoreThatCannotBeAppliedKeepsTheLogin) {
  Box box;
  const auto d = box.data();
  prepare(d);
  fs::create_directory(d / "wiederherstellen");
  qlm_test::write_text(d / "wiederherstellen" / "config.json", "{}");
  qlm_test::write_text(d / "wiederherstellen" / "gas.json", "[]");
  fs::create_directory(d / "gas.json");  // a staged name standing here as a folder
  ASSERT_NE(box.serve(), "");
  EXPECT_NE(box.output().find("Sicherung eingespielt – FEHLER: "), std::string::npos) << box.output();
  EXPECT_TRUE(fs::is_directory(d / "wiederherstellen-fehler"));
  EXPECT_NE(qlm_test::read_text(d / "config.json").find("10.0.1.0/24"), std::string::npos);
  EXPECT_EQ(curl(box.port(), {"/api/scan_ranges"}).code, 401);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// An unreadable portal-login file is set aside by the box under a longer name, and still holds
// the passwords: that copy stays out of every backup like the file itself. Every entry of the
// archive is only for its owner's eyes (mode 0600) when unpacked.
TEST(BackupE2E, SetAsidePortalLoginsStayOutAndEntriesAreTheOwners) {
  Box box;
  const auto d = box.data();
  prepare(d);
  qlm_test::write_text(d / "fahrzeug-zugang.json", R"(["auto", "geheim"])");  // not an object of texts
  ASSERT_NE(box.serve(), "");
  ASSERT_EQ(curl(box.port(), {"-H", kApp, "/api/vehicles"}).code, 200);
  EXPECT_NE(box.wait_for("fahrzeug-zugang.json.unlesbar-"), "");
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().filename().string().starts_with("fahrzeug-zugang.json.")) aside.push_back(e.path().filename());
  ASSERT_EQ(aside.size(), 1u);
  qlm_test::write_text(d / "fahrzeug-zugang.key.unlesbar-1765000000000", std::string(32, 'k'));

  qlm_test::TempDir out;
  const auto zip = out / "sicherung.zip";
  const auto exported = curl(box.port(), {"-H", kApp, "/api/backup"});
  ASSERT_EQ(exported.code, 200) << exported.body;
  qlm_test::write_text(zip, exported.body);
  qlm_test::Process info({"/usr/bin/zipinfo", zip.string()});
  ASSERT_EQ(info.wait(20000), 0) << info.output();
  std::istringstream lines(info.output());
  std::vector<std::string> entries;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-") && !line.starts_with("d") && !line.starts_with("l")) continue;  // head and foot
    entries.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_TRUE(line.starts_with("-rw-------")) << line;
  }
  EXPECT_FALSE(entries.empty());
  qlm_test::Process desc({"/usr/bin/unzip", "-p", zip.string(), "sicherung.json"});
  ASSERT_EQ(desc.wait(20000), 0);
  const auto described = json::parse(desc.output());
  for (const auto& name : described["files"]) entries.push_back(name);
  for (const auto& name : entries) EXPECT_FALSE(name.starts_with("fahrzeug-zugang")) << name;
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// An archive whose history is no SQLite database is refused at the import with the folder as it
// was. A staged restore whose history still cannot be opened at the start (staged by hand here)
// is rolled back: the box starts with its old login and id.
TEST(BackupE2E, ABadHistoryNeverBricksTheBox) {
  Box box;
  const auto d = box.data();
  prepare(d);
  ASSERT_NE(box.serve(), "");
  const auto id = qlm_test::read_text(d / "box-id");
  qlm_test::TempDir out;
  const auto zip = out / "kaputt.zip";
  qlm_test::write_text(zip, qlm_test::make_zip({{"sicherung.json", R"({"product":"knx-quillmere","format":1})"},
                                                {"config.json", R"({"scan_ranges": ["10.0.9.0/24"]})"},
                                                {"verlauf.db", "kein SQLite"}}));
  const auto kept = files(d);
  const auto refused = curl(box.port(), {"-H", kApp, "--data-binary", "@" + zip.string(), "/api/backup"});
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body,
            R"({"error":"Der Verlauf (verlauf.db) in der Sicherung ist keine lesbare Datenbank: file is not a database"})");
  EXPECT_EQ(files(d), kept);
  EXPECT_FALSE(fs::exists(d / "wiederherstellen"));
  EXPECT_FALSE(fs::exists(d / "wiederherstellen.tmp"));
  EXPECT_EQ(box.stop(SIGINT), 0);

  const auto login = qlm_test::read_text(d / "auth.json");
  fs::create_directory(d / "wiederherstellen");
  qlm_test::write_text(d / "wiederherstellen" / "config.json", R"({"scan_ranges": ["10.0.9.0/24"]})");
  qlm_test::write_text(d / "wiederherstellen" / "box-id", "BOX-22222222");
  qlm_test::write_text(d / "wiederherstellen" / "auth.json", "{}");
  qlm_test::write_text(d / "wiederherstellen" / "verlauf.db", "kein SQLite");
  ASSERT_NE(box.serve(), "") << box.errors();
  EXPECT_NE(box.output().find("Sicherung eingespielt – FEHLER: Verlauf lässt sich nicht öffnen: file is not a database"),
            std::string::npos)
      << box.output();
  EXPECT_EQ(qlm_test::read_text(d / "box-id"), id);
  EXPECT_EQ(qlm_test::read_text(d / "auth.json"), login);
  EXPECT_EQ(curl(box.port(), {"/api/scan_ranges"}).code, 401);
  const auto ranges = curl(box.port(), {"-H", kApp, "/api/scan_ranges"});
  EXPECT_NE(ranges.body.find("10.0.1.0/24"), std::string::npos) << ranges.body;
  EXPECT_TRUE(fs::is_directory(d / "wiederherstellen-fehler"));
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// An upload larger than the free space of the data folder (a small file system of its own here)
// is answered 507 with the reason, and leaves no spool file behind.
TEST(BackupE2E, UploadOnAFullDisk) {
  if (!qlm_box::test::inside_own_netns("BackupE2E.UploadOnAFullDisk", true)) return;
  Box box;
  const auto d = box.data();
  ASSERT_TRUE(qlm_test::sh("mount -t tmpfs -o size=3m tmpfs '" + d.string() + "'"));
  prepare(d);
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir out;
  const auto big = out / "gross.zip";
  qlm_test::write_text(big, std::string(6u << 20, 'x'));
  const auto r = curl(box.port(), {"-H", kApp, "--data-binary", "@" + big.string(), "/api/backup"});
  EXPECT_EQ(r.code, 507) << r.body;
  EXPECT_EQ(r.body, "Zu wenig Speicherplatz für den Upload.");
  EXPECT_FALSE(has_upload_left(d));
  EXPECT_EQ(curl(box.port(), {"/api/health"}).code, 200);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// The sqlite3 program on a file; its output without the last line break.
std::string sqlite(const fs::path& db, const std::string& sql) {
  qlm_test::Process p({"/usr/bin/sqlite3", db.string(), sql});
  EXPECT_EQ(p.wait(20000), 0) << sql << p.output();
  std::string out = p.output();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every entry of the folder tree with its bytes ("" for a folder); the history's own files left
// out, which the running box writes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with("verlauf.db")) continue;
    out[rel] = e.is_regular_file() ? qlm_test::read_text(e.path()) : "";
  }
  return out;
}

std::string archive_with(const std::string& history) {
  return qlm_test::make_zip({{"sicherung.json", R"({"product":"knx-quillmere","format":1,"box_id":"BOX-22222222"})"},
                             {"config.json", R"({"scan_ranges": ["10.0.9.0/24"]})"},
                             {"verlauf.db", history}});
}

// Histories made with the sqlite3 program from the box's own (taken from its export) are
// imported as the integrator: each that is not of the box's own schema is refused with what
// differs and the folder as it was; the box's own and one of an earlier schema (without the
// key-value table and the index) are taken and written to after the restart.
TEST(BackupE2E, CraftedHistoriesAreRefusedWithWhatDiffers) {
  Box box;
  const auto d = box.data();
  prepare(d);
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir out;
  const auto exported = curl(box.port(), {"-H", kApp, "/api/backup?verlauf=1"});
  ASSERT_EQ(exported.code, 200);
  qlm_test::write_text(out / "a.zip", exported.body);
  qlm_test::Process entry({"/usr/bin/unzip", "-p", (out / "a.zip").string(), "verlauf.db"});
  ASSERT_EQ(entry.wait(20000), 0);
  const std::string own = entry.output();
  const auto crafted = [&](const std::string& sql) {
    qlm_test::write_text(out / "v.db", own);
    sqlite(out / "v.db", sql);
    return qlm_test::read_text(out / "v.db");
  };
  const std::string differs = "Der Verlauf (verlauf.db) in der Sicherung ist nicht wie der dieser Box aufgebaut: ";
  struct Case {
    std::string what, sql, error;
  };
  const Case refused[] = {
      {"a trigger over a recursive view",
       "CREATE VIEW endlos AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r;"
       "CREATE TRIGGER t AFTER INSERT ON decision BEGIN SELECT * FROM endlos; END;",
       "Sicht „endlos“ gehört nicht dazu (Abweichungen insgesamt: 2)"},
      {"no column n",
       "DROP TABLE minute; CREATE TABLE minute(id TEXT NOT NULL, ts INTEGER NOT NULL, avg REAL, min REAL, max REAL,"
       " PRIMARY KEY(id, ts)) WITHOUT ROWID;",
       "Tabelle „minute“ ohne Spalte „n“"},
      {"minute as a view", "DROP TABLE minute; CREATE VIEW minute AS SELECT * FROM quarter;",
       "„minute“ ist keine Tabelle"},
      {"rows ignored", "CREATE TRIGGER schlucken BEFORE INSERT ON minute BEGIN SELECT RAISE(IGNORE); END;",
       "Trigger „schlucken“ gehört nicht dazu"},
      {"rows deleted", "CREATE TRIGGER leeren AFTER INSERT ON minute BEGIN DELETE FROM minute WHERE ts < new.ts; END;",
       "Trigger „leeren“ gehört nicht dazu"},
      {"an extra table", "CREATE TABLE extra(x);", "Tabelle „extra“ gehört nicht dazu"},
  };
  const auto before = tree(d);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    qlm_test::write_text(out / "b.zip", archive_with(crafted(c.sql)));
    const auto r = curl(box.port(), {"-H", kApp, "--data-binary", "@" + (out / "b.zip").string(), "/api/backup"});
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, json({{"error", differs + c.error}}).dump());
    EXPECT_EQ(tree(d), before);
  }
  EXPECT_EQ(box.stop(SIGINT), 0);

  const Case taken[] = {{"the box's own", "SELECT 1;", ""},
                        {"an earlier schema", "DROP INDEX decision_ts; DROP TABLE kv;", ""}};
  for (const auto& c : taken) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(box.serve(), "");
    qlm_test::write_text(out / "b.zip", archive_with(crafted(c.sql)));
    const auto r = curl(box.port(), {"-H", kApp, "--data-binary", "@" + (out / "b.zip").string(), "/api/backup"});
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(box.wait(), 0);
    ASSERT_NE(box.serve(), "");
    EXPECT_NE(box.output().find("Sicherung eingespielt – Bisheriger Stand liegt in "), std::string::npos)
        << box.output();
    // The tick samples the box's own prices; the stop's flush writes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(box.stop(SIGINT), 0);
    EXPECT_NE(sqlite(d / "verlauf.db", "SELECT count(*) FROM minute WHERE id = 'quillmere.price_sell'"), "0");
    EXPECT_EQ(sqlite(d / "verlauf.db", "SELECT count(*) FROM decision WHERE action = 'Sicherung eingespielt'"), "1");
    EXPECT_EQ(sqlite(d / "verlauf.db", "SELECT count(*) FROM sqlite_schema"), "6");
  }
}

// Archives that once passed unchecked: a ZIP inside and stray JSON files stay out of the restore
// and are named in the decision; a token of random bytes is refused; 60 MB of nested brackets
// are refused without the box building them (its peak memory, VmHWM, rises by far less than
// the document would take as a tree).
TEST(BackupE2E, StrayFilesStayOutAndDeepJsonIsRefusedInLittleMemory) {
  Box box;
  const auto d = box.data();
  prepare(d);
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir out;
  const auto post = [&](const std::string& zip) {
    qlm_test::write_text(out / "c.zip", zip);
    return curl(box.port(), {"-H", kApp, "--data-binary", "@" + (out / "c.zip").string(), "/api/backup"});
  };
  const auto peak = [&] {
    std::istringstream status(qlm_test::read_text("/proc/" + std::to_string(box.pid()) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
    return -1l;
  };
  const std::string head = R"({"product":"knx-quillmere","format":1})";
  const std::string deep = std::string(30'000'000, '[') + std::string(30'000'000, ']');
  const auto before = tree(d);
  const long idle = peak();
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"gas.json", "„gas.json“ in der Sicherung ist zu tief verschachtelt (mehr als 128 Ebenen)."},
      {"ok1.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(qlm_test::make_zip({{"sicherung.json", head}, {"config.json", "{}"}, {c.name, deep}}));
    EXPECT_LT(peak() - idle, 100l << 20) << "idle " << idle;  // read before the box ends after an import
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 200) << r.body;  // taken without the stray file: the next start restores none of it
      EXPECT_EQ(qlm_test::read_text(d / "wiederherstellen" / "config.json"), "{}");
      EXPECT_FALSE(fs::exists(d / "wiederherstellen" / "ok1.json"));
      fs::remove_all(d / "wiederherstellen");
    } else {
      EXPECT_EQ(r.code, 400);
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
      EXPECT_EQ(tree(d), before);
    }
  }
  EXPECT_EQ(box.wait(), 0);  // the import above ends the box

  std::string noise(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& ch : noise) x ^= x << 13, x ^= x >> 7, x ^= x << 17, ch = static_cast<char>(x);
  std::vector<qlm_test::ZipFile> stray = {{"sicherung.json", head}, {"config.json", R"({"scan_ranges": ["10.0.9.0/24"]})"},
                                          {"inner.zip", qlm_test::make_zip({{"a", "b"}})}};
  for (int i = 0; i < 990; ++i) stray.emplace_back("ok" + std::to_string(i) + ".json", "{}");
  ASSERT_NE(box.serve(), "");
  fs::remove_all(d / "wiederherstellen");
  const auto token = post(qlm_test::make_zip({{"sicherung.json", head}, {"config.json", "{}"}, {"entsoe-token", noise}}));
  EXPECT_EQ(token.code, 400);
  EXPECT_EQ(token.body, json({{"error", "„entsoe-token“ in der Sicherung ist zu groß (1 MiB, höchstens 4 KiB)."}}).dump());
  const auto taken = post(qlm_test::make_zip(stray));
  ASSERT_EQ(taken.code, 200) << taken.body;
  EXPECT_NE(box.wait_for("Nicht übernommen (keine Dateien dieser Box): inner.zip, ok0.json, ok1.json, ok2.json, "
                         "ok3.json und 986 weitere."),
            "")
      << box.output();
  EXPECT_EQ(box.wait(), 0);
  ASSERT_NE(box.serve(), "");
  for (const auto& e : fs::directory_iterator(d)) {
    const auto n = e.path().filename().string();
    EXPECT_FALSE(n == "inner.zip" || (n.starts_with("ok") && n.ends_with(".json"))) << n;
  }
  EXPECT_NE(qlm_test::read_text(d / "config.json").find("10.0.9.0/24"), std::string::npos);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// The box killed (SIGKILL, as at a power cut) at a series of points of its restore at the start,
// counted in the changes it makes to the data folder, then started again: every time the data
// folder holds either the whole backup or the whole earlier state, never a mix, and always
// "config.json".
TEST(BackupE2E, ARestoreKilledAtAnyPointIsWholeAtTheNextStart) {
  qlm_test::TempDir out, snapshot;
  {
    Box source;
    prepare(source.data());
    qlm_test::write_text(source.data() / "config.json", R"({"scan_ranges": ["10.0.2.0/24"]})");
    qlm_test::write_text(source.data() / "gas.json", "[]");
    qlm_test::write_text(source.data() / "entsoe-token", "neu-token\n");
    ASSERT_NE(source.serve(), "");
    const auto exported = curl(source.port(), {"-H", kApp, "/api/backup?verlauf=1"});
    ASSERT_EQ(exported.code, 200);
    qlm_test::write_text(out / "a.zip", exported.body);
    EXPECT_EQ(source.stop(SIGINT), 0);
  }
  Box box;
  const auto d = box.data();
  prepare(d);
  qlm_test::write_text(d / "entsoe-token", "alt-token\n");
  for (int i = 0; i < 2000; ++i) qlm_test::write_text(d / ("notiz-" + std::to_string(i) + ".txt"), std::to_string(i));
  ASSERT_NE(box.serve(), "");
  const auto imported = curl(box.port(), {"-H", kApp, "--data-binary", "@" + (out / "a.zip").string(), "/api/backup"});
  ASSERT_EQ(imported.code, 200) << imported.body;
  ASSERT_EQ(box.wait(), 0);
  fs::copy(d, snapshot.path(), fs::copy_options::recursive);
  const auto put_back = [&] {
    for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    fs::copy(snapshot.path(), d, fs::copy_options::recursive);
  };
  // The top-level files of a folder, the history's own left out (read with sqlite3 instead) and
  // the lock file, which holds the id of the process that has the folder.
  const auto files_of = [](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const auto name = e.path().filename().string();
      if (e.is_regular_file() && !name.starts_with("verlauf.db") && name != ".sperre")
        out[name] = qlm_test::read_text(e.path());
    }
    return out;
  };
  const auto files_now = [&] { return files_of(d); };
  const auto history_is_the_backup = [&] {
    return sqlite(d / "verlauf.db", "SELECT count(*) FROM decision WHERE action = 'Sicherung wird eingespielt'") == "0";
  };
  // The earlier state is the snapshot's files; the backup's is what an uninterrupted start
  // makes of it. The changes of that start to the folder give the points to kill at.
  const auto earlier = files_of(snapshot.path());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const auto changes_until = [&](std::size_t count, std::vector<std::string>* seen) {
    const int w = ::inotify_add_watch(watch, d.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    std::size_t n = 0;
    alignas(inotify_event) char buf[1 << 16];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto last = std::chrono::steady_clock::now();
    while (n < count && std::chrono::steady_clock::now() < end) {
      pollfd pfd{watch, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) {
        if (n > 0 && std::chrono::steady_clock::now() - last > std::chrono::seconds(2)) break;  // quiet again
        continue;
      }
      last = std::chrono::steady_clock::now();
      const auto len = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (seen && ev->len) seen->push_back(std::string(ev->mask & IN_MOVED_TO ? "in " : "") + ev->name);
        ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    ::inotify_rm_watch(watch, w);
    return n;
  };
  put_back();
  std::vector<std::string> changes;
  box.start();
  changes_until(1'000'000, &changes);  // all of them: until the folder has been quiet for 2 s
  ASSERT_NE(box.wait_for("läuft auf"), "");
  EXPECT_EQ(box.stop(SIGINT), 0);
  const auto restored = files_now();
  ASSERT_NE(restored, earlier);
  ASSERT_TRUE(history_is_the_backup());
  // Points among the files moved aside, and every change from the first restored file moved in.
  std::size_t first_in = 0;
  while (first_in < changes.size() && changes[first_in] != "in config.json") ++first_in;
  ASSERT_LT(first_in, changes.size());
  std::vector<std::size_t> points = {1, 3, first_in / 3, 2 * first_in / 3};
  for (std::size_t i = first_in > 3 ? first_in - 3 : 0; i < changes.size() && i < first_in + 24; ++i) points.push_back(i + 1);

  int under_way = 0;
  for (const auto point : points) {
    SCOPED_TRACE("killed after change " + std::to_string(point) + " of " + std::to_string(changes.size()));
    put_back();
    box.start();
    changes_until(point, nullptr);
    EXPECT_EQ(box.stop(SIGKILL), 128 + SIGKILL);
    bool mid = fs::exists(d / "wiederherstellen.journal");
    for (const auto& e : fs::directory_iterator(d))
      mid = mid || (e.path().filename().string().starts_with("vor-") && fs::exists(d / "wiederherstellen"));
    under_way += mid;
    ASSERT_NE(box.serve(), "") << box.errors();
    EXPECT_EQ(box.stop(SIGINT), 0);
    const auto now = files_now();
    EXPECT_TRUE(now == restored || now == earlier) << now.size() << " files";
    EXPECT_TRUE(now.contains("config.json"));
    EXPECT_EQ(history_is_the_backup(), now == restored);
  }
  ::close(watch);
  EXPECT_GT(under_way, 0);
}

}  // namespace
