#include "qlm_core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "qlm_test/support.hpp"

namespace fs = std::filesystem;

namespace {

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
  ASSERT_EQ(::chmod((dir / "auth.json.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(qlm_core::write_file_whole(f, "{\"geheim\":1}", qlm_core::kSecretMode));
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(qlm_test::read_text(f), "{\"geheim\":1}");
}

TEST(WriteFileWhole, FailureLeavesOldFileIntact) {
  qlm_test::TempDir dir;
  const auto f = dir / "config.json";
  qlm_test::write_text(f, "gut");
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
  ASSERT_TRUE(qlm_core::write_tmp_sibling(f, "neu"));
  EXPECT_EQ(qlm_test::read_text(f), "alt");
  EXPECT_EQ(qlm_test::read_text(qlm_core::tmp_sibling(f)), "neu");
  ASSERT_TRUE(qlm_core::commit_tmp_sibling(f));
  EXPECT_EQ(qlm_test::read_text(f), "neu");
  EXPECT_FALSE(fs::exists(qlm_core::tmp_sibling(f)));
}

}  // namespace
