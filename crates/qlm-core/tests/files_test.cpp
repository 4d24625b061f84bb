/*
 * Pins down how whole files are written and read, each test in a temporary folder of its own.
 * Writing goes through a sibling named with .tmp that then takes the target's place, so the tests
 * look at the target, its mode and that sibling after success and after failure. Reading is
 * checked for its size cap and for the kinds of file it refuses, down to the German reason texts.
 */
#include "qlm_core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "qlm_test/support.hpp"

namespace fs = std::filesystem;

namespace {

// Keeps only the permission bits, including setuid, setgid and sticky, and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileWhole, ReplacesContentAndLeavesNoTmp) {
  qlm_test::TempDir dir;
  const auto f = dir / "config.json";
  ASSERT_TRUE(qlm_core::write_file_whole(f, "alt"));
  ASSERT_TRUE(qlm_core::write_file_whole(f, "neu\n"));
  EXPECT_EQ(qlm_test::read_text(f), "neu\n");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  EXPECT_EQ(mode_of(f), 0644u);
}

TEST(WriteFileWhole, SecretIsCreatedPrivateAlsoOverALeftoverTmp) {
  qlm_test::TempDir dir;
  const auto f = dir / "auth.json";
  // A leftover from an interrupted write, readable by everyone.
  qlm_test::write_text(dir / "auth.json.tmp", "alt");
  // chmod sets the bits whatever the umask is, so the leftover really is readable by others; its
  // mode must not reach the target.
  ASSERT_EQ(::chmod((dir / "auth.json.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(qlm_core::write_file_whole(f, "{\"geheim\":1}", qlm_core::kSecretMode));
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(qlm_test::read_text(f), "{\"geheim\":1}");
}

TEST(WriteFileWhole, FailureLeavesOldFileIntact) {
  qlm_test::TempDir dir;
  const auto f = dir / "config.json";
  qlm_test::write_text(f, "gut");
  // A folder in the place of the temporary file makes the write fail, also when run as root.
  fs::create_directory(dir / "config.json.tmp");
  const auto r = qlm_core::write_file_whole(f, "neu");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("config.json.tmp"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("fehlgeschlagen"), std::string::npos) << r.error();
  EXPECT_EQ(qlm_test::read_text(f), "gut");
  EXPECT_TRUE(fs::is_directory(dir / "config.json.tmp"));
}

TEST(WriteFileWhole, MissingFolderIsAnError) {
  qlm_test::TempDir dir;
  EXPECT_FALSE(qlm_core::write_file_whole(dir / "fehlt" / "x.json", "x"));
}

TEST(WriteFileWhole, TwoHalvesLeaveTheTargetUntilCommit) {
  qlm_test::TempDir dir;
  const auto f = dir / "config.json";
  qlm_test::write_text(f, "alt");
  // The first half must leave the target alone; only the commit swaps the new text in.
  ASSERT_TRUE(qlm_core::write_tmp_sibling(f, "neu"));
  EXPECT_EQ(qlm_test::read_text(f), "alt");
  EXPECT_EQ(qlm_test::read_text(qlm_core::tmp_sibling(f)), "neu");
  ASSERT_TRUE(qlm_core::commit_tmp_sibling(f));
  EXPECT_EQ(qlm_test::read_text(f), "neu");
  EXPECT_FALSE(fs::exists(qlm_core::tmp_sibling(f)));
}

// Only regular files are read, never waiting on what stands there nor through a link; a long
// file is refused.
TEST(ReadFileWhole, RegularFilesOnlyAndCapped) {
  qlm_test::TempDir dir;
  qlm_test::write_text(dir / "ok", "abc");
  // Eleven bytes: read in full with a limit of 11, refused with 10 in the table below.
  qlm_test::write_text(dir / "long", std::string(11, 'x'));
  // Opening a fifo for reading normally waits for a writer, so an ordinary blocking open would
  // hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "ok", dir / "link");
  // The device behind this link has no end, so the refusal has to come from the link itself and
  // not from reading.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");

  EXPECT_EQ(qlm_core::read_file_whole(dir / "ok", 10).value(), "abc");
  EXPECT_EQ(qlm_core::read_file_whole(dir / "long", 11).value(), std::string(11, 'x'));
  struct Case {
    std::string name;
    bool missing;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", true, "Lesen fehlgeschlagen (No such file or directory)"},
      {"long", false, "Datei größer als 10 Bytes"},
      {"fifo", false, "keine gewöhnliche Datei"},
      {"link", false, "ein Verweis (Link), keine gewöhnliche Datei"},
      {"zero", false, "ein Verweis (Link), keine gewöhnliche Datei"},
      {"folder", false, "Lesen fehlgeschlagen (Is a directory)"},
  };
  for (const auto& c : cases) {
    const auto r = qlm_core::read_file_whole(dir / c.name, 10);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().missing, c.missing) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
  }
}

}  // namespace
