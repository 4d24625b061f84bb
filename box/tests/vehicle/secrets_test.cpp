/*
 * Checks how the car passwords are stored: save_secrets writes them encrypted to one file, with
 * the key in a second file beside it, and secrets reads them back. Each test works in its own
 * directory, which the fixture announces through QLM_DATA, and looks both at the returned map and
 * at the raw files. Old plain files, damaged values, unreadable files and failed writes are
 * produced by changing those files between calls. The log is searched as well, since a password
 * must not turn up there.
 */
#include "vehicle/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "qlm_core/clock.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/log.hpp"
#include "qlm_test/support.hpp"

namespace {
namespace fs = std::filesystem;
namespace vehicle = qlm_box::vehicle;

// Has letters outside ASCII, so the round trip covers multi-byte text. Its first word is
// distinctive enough to search for in files and logs.
constexpr const char* kPassword = "Zündschlüssel#42";

class CarSecrets : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("QLM_DATA", dir.path().c_str(), 1);
    // Logs at the finest level into a file, so that a password in even the most detailed message
    // would be found.
    ASSERT_TRUE(qlm_core::log::configure({.filter = "trace", .file = (dir / "box.log").string(), .color = false}));
    qlm_core::set_fake_now_ms(1700000000123);
  }
  // Clock, log and environment belong to the whole process, so they are reset for the tests that
  // follow. This runs before the directory member is destroyed, hence the log has let go of its
  // file by then.
  void TearDown() override {
    qlm_core::clear_fake_now_ms();
    qlm_core::log::configure({.filter = "info", .file = "", .color = false});
    ::unsetenv("QLM_DATA");
  }
  std::string file() const { return qlm_test::read_text(dir / "fahrzeug-zugang.json"); }
  std::string log_text() const { return qlm_test::read_text(dir / "box.log"); }
  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a file that does not exist gives mode 0 and fails the comparison with 0600.
    // The mask drops the file type bits.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The stored values, car id → value.
  std::map<std::string, std::string> stored() const {
    // Gives the values as they stand in the file, still encrypted; a file of another shape throws
    // here and fails the test.
    return qlm_core::json::read<std::map<std::string, std::string>>(file()).value();
  }

  qlm_test::TempDir dir;
};

TEST_F(CarSecrets, RoundTripEncryptedAndPrivate) {
  // Besides a normal password there is an empty one and one that starts like an encrypted value.
  // The last must be encrypted too and come back unchanged, not be mistaken for a stored value.
  ASSERT_TRUE(vehicle::save_secrets({{"a", kPassword}, {"b", ""}, {"c", "aes256gcm:sieht nur so aus"}}));
  EXPECT_EQ(vehicle::secrets(), (vehicle::Secrets{{"a", kPassword}, {"b", ""}, {"c", "aes256gcm:sieht nur so aus"}}));
  EXPECT_EQ(mode(dir / "fahrzeug-zugang.json"), 0600u);
  EXPECT_EQ(mode(dir / "fahrzeug-zugang.key"), 0600u);
  // 32 bytes are the 256 bits of an AES-256 key.
  EXPECT_EQ(fs::file_size(dir / "fahrzeug-zugang.key"), 32u);
  const std::string text = file();
  EXPECT_EQ(text.find("Zündschlüssel"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(stored().at("a").starts_with("aes256gcm:"));
  EXPECT_EQ(log_text().find("Zündschlüssel"), std::string::npos);

  // Two writes of one password differ (a fresh nonce each time).
  const std::string first = stored().at("a");
  ASSERT_TRUE(vehicle::save_secrets({{"a", kPassword}}));
  EXPECT_NE(stored().at("a"), first);
}

TEST_F(CarSecrets, LegacyPlainFileIsReadAndRewrittenEncrypted) {
  // Contains the member "a" twice, with different passwords.
  qlm_test::write_text(dir / "fahrzeug-zugang.json", std::string(R"({"a":")") + kPassword + R"(","b":"x","a":"spät"})");
  // Reading has a side effect: plain values are replaced by encrypted ones in the file, as the
  // next checks show. The second read below then takes the decrypting path.
  EXPECT_EQ(vehicle::secrets(), (vehicle::Secrets{{"a", "spät"}, {"b", "x"}}));  // the later member wins
  for (const auto& [id, value] : stored()) EXPECT_TRUE(value.starts_with("aes256gcm:")) << id;
  EXPECT_EQ(file().find("spät"), std::string::npos);
  EXPECT_EQ(mode(dir / "fahrzeug-zugang.json"), 0600u);
  EXPECT_EQ(vehicle::secrets(), (vehicle::Secrets{{"a", "spät"}, {"b", "x"}}));
  EXPECT_EQ(log_text().find("spät"), std::string::npos);

  // A rewrite that fails is logged; the read still gives the passwords.
  qlm_test::write_text(dir / "fahrzeug-zugang.json", R"({"a":"klar"})");
  // A directory that is not empty takes the name of the temporary file, so it can neither be
  // opened for writing nor simply replaced, and the write fails.
  fs::create_directory(dir / "fahrzeug-zugang.json.tmp");
  qlm_test::write_text(dir / "fahrzeug-zugang.json.tmp" / "x", "");
  EXPECT_EQ(vehicle::secrets(), (vehicle::Secrets{{"a", "klar"}}));
  EXPECT_NE(log_text().find("Kennwörter nicht verschlüsselt gespeichert"), std::string::npos);
  EXPECT_EQ(log_text().find("klar"), std::string::npos);
}

TEST_F(CarSecrets, ValueOfAnotherCarOrAnotherKeyGivesNoPassword) {
  ASSERT_TRUE(vehicle::save_secrets({{"a", kPassword}, {"b", "zwei"}}));
  auto values = stored();
  // The value itself is intact, yet it must be refused under another id: a stored value is tied to
  // its car.
  values["c"] = values["a"];  // copied to another car id
  // Picks a letter that differs from the present one, so the value is changed whatever it ended
  // with.
  values["b"].back() = values["b"].back() == 'A' ? 'B' : 'A';  // damaged
  qlm_test::write_text(dir / "fahrzeug-zugang.json", qlm_core::json::write(values));
  // One bad value costs that car its password and leaves the others readable.
  EXPECT_EQ(vehicle::secrets(), (vehicle::Secrets{{"a", kPassword}}));
  const std::string log = log_text();
  EXPECT_NE(log.find("Kennwort des Fahrzeugs c nicht lesbar"), std::string::npos);
  EXPECT_NE(log.find("Kennwort des Fahrzeugs b nicht lesbar"), std::string::npos);

  fs::remove(dir / "fahrzeug-zugang.key");  // a restore from another box, say
  // The encrypted file is still there but no longer matches any key, which gives an empty map and
  // not an error.
  EXPECT_EQ(vehicle::secrets(), vehicle::Secrets{});
}

TEST_F(CarSecrets, EmptyOrBadFilesGiveNoPasswords) {
  struct Case {
    std::string text;
    // True if the unreadable file must be moved to a new name, so that its content is not lost.
    bool set_aside;
  };
  // An empty file counts as having no passwords and stays in place. The others are set aside: a
  // value that is no text, extra text after the object, an array, and invalid UTF-8.
  const Case cases[] = {
      {"", false},
      {R"({"a":5})", true},
      {R"({"a":"x"} [])", true},
      {R"(["x"])", true},
      {"{\"a\":\"\xFF\"}", true},
  };
  std::int64_t ms = 1700000000123;
  for (const auto& c : cases) {
    // A new time for each row, because it becomes part of the new file name. The first row runs at
    // 1700000000124, and no two rows share a name.
    qlm_core::set_fake_now_ms(++ms);
    qlm_test::write_text(dir / "fahrzeug-zugang.json", c.text);
    EXPECT_EQ(vehicle::secrets(), vehicle::Secrets{}) << c.text;
    const auto aside = dir / ("fahrzeug-zugang.json.unlesbar-" + std::to_string(ms));
    EXPECT_EQ(fs::exists(aside), c.set_aside) << c.text;
    if (c.set_aside) {
      EXPECT_EQ(qlm_test::read_text(aside), c.text);
    }
  }
  // The last row may already have moved the file away; removing a missing file is no error.
  fs::remove(dir / "fahrzeug-zugang.json");
  EXPECT_EQ(vehicle::secrets(), vehicle::Secrets{});
}

TEST_F(CarSecrets, FailedSaveReturnsTheErrorAndKeepsTheOldFile) {
  ASSERT_TRUE(vehicle::save_secrets({{"a", "alt"}}));
  const std::string before = file();
  // Blocks the temporary file as in the rewrite test, so saving fails before the real file is
  // replaced.
  fs::create_directory(dir / "fahrzeug-zugang.json.tmp");
  qlm_test::write_text(dir / "fahrzeug-zugang.json.tmp" / "x", "");
  const auto r = vehicle::save_secrets({{"a", kPassword}});
  ASSERT_FALSE(r);
  // The message names the path that could not be written but not the password.
  EXPECT_NE(r.error().find("fahrzeug-zugang.json.tmp"), std::string::npos);
  EXPECT_EQ(r.error().find("Zündschlüssel"), std::string::npos);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(vehicle::secrets(), (vehicle::Secrets{{"a", "alt"}}));
}

}  // namespace
