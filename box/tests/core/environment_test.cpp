#include "core/environment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "qlm_test/support.hpp"

namespace {

constexpr const char* kVars[] = {"QLM_DATA", "QLM_SERVICE", "HOME", "QLM_PORT", "QLM_PLATFORM"};

// Clears the variables read here and restores them (and the working folder) afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  qlm_test::TempDir dir;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::filesystem::path cwd_;
};

using Opt = std::optional<std::string>;

TEST_F(EnvTest, DataFolder) {
  struct Case {
    Opt data, service, home;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/qlm", "1", "/home/anna", "/srv/qlm"},
      {"", std::nullopt, std::nullopt, "."},  // the working folder itself
      {std::nullopt, "1", "/home/anna", "/home/anna/Library/Application Support/KNX Quillmere/daten"},
      {std::nullopt, "1", std::nullopt, "data"},
      {std::nullopt, "true", "/home/anna", "data"},
      {std::nullopt, " 1", "/home/anna", "data"},
      {"/srv/\xff", std::nullopt, std::nullopt, "data"},  // not UTF-8: as if absent
  };
  for (const auto& c : cases) {
    set("QLM_DATA", c.data);
    set("QLM_SERVICE", c.service);
    set("HOME", c.home);
    EXPECT_EQ(qlm_box::data_dir(), c.want) << c.want;
  }
}

TEST_F(EnvTest, PortFromVariableFileOrDefault) {
  struct Case {
    Opt var;
    Opt file;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"8791", "8000", 8791},
      {" 8791", std::nullopt, 8790},  // the variable is not trimmed
      {" 8791", "8792", 8792},
      {std::nullopt, " 8791 \n", 8791},  // the file is
      {"+8791", std::nullopt, 8791},
      {"0080", std::nullopt, 80},
      {"65535", std::nullopt, 65535},
      {"70000", std::nullopt, 8790},
      {"65536", "+8793", 8793},
      {"+", std::nullopt, 8790},
      {"-", std::nullopt, 8790},
      {"-1", std::nullopt, 8790},
      {"-0", std::nullopt, 8790},
      {"8791x", std::nullopt, 8790},
      {"", std::nullopt, 8790},
      {"\xff", "8794", 8794},
      {std::nullopt, "", 8790},
      {std::nullopt, "acht", 8790},
      {std::nullopt, "87 91", 8790},
      // 0 would bind a random port nobody can find: it counts as not set.
      {"0", "8795", 8795},
      {"+0", std::nullopt, 8790},
      {std::nullopt, "0\n", 8790},
  };
  set("QLM_DATA", dir.path().string());
  for (const auto& c : cases) {
    set("QLM_PORT", c.var);
    std::filesystem::remove(dir / "port");
    if (c.file) qlm_test::write_text(dir / "port", *c.file);
    EXPECT_EQ(qlm_box::port(), c.want) << c.var.value_or("(none)") << " / " << c.file.value_or("(none)");
  }
  // A "port" that cannot be read as a file.
  ::unsetenv("QLM_PORT");
  std::filesystem::remove(dir / "port");
  std::filesystem::create_directory(dir / "port");
  EXPECT_EQ(qlm_box::port(), 8790);
}

TEST_F(EnvTest, PlatformLabel) {
  qlm_test::write_text(dir / "marker", "");
  const auto marker = dir / "marker";
  const auto no_marker = dir / "fehlt";
  struct Case {
    Opt platform, service;
    std::filesystem::path marker;
    std::string want;
  };
  const Case cases[] = {
      {"Mac-App", "1", no_marker, "Mac-App · Dienst"},
      {"Mac-App", "true", no_marker, "Mac-App"},
      {"Mac-App", std::nullopt, no_marker, "Mac-App"},
      {"NAS im Keller", "1", marker, "NAS im Keller"},  // even in a container
      {"", std::nullopt, marker, ""},
      {std::nullopt, "1", marker, "Docker"},
#if defined(__linux__)
      {std::nullopt, std::nullopt, no_marker, "Linux"},  // the build's system, not another one
#endif
  };
  for (const auto& c : cases) {
    set("QLM_PLATFORM", c.platform);
    set("QLM_SERVICE", c.service);
    EXPECT_EQ(qlm_box::detail::platform(c.marker), c.want) << c.platform.value_or("(none)");
  }
  ::unsetenv("QLM_PLATFORM");
  EXPECT_EQ(qlm_box::platform(), qlm_box::detail::platform("/.dockerenv"));
}

TEST_F(EnvTest, BoxIdKeptOrMadeAfresh) {
  const std::regex fresh("BOX-[0-9A-F]{8}");
  struct Case {
    Opt file;
    Opt kept;  // none: a new id replaces the file
  };
  const Case cases[] = {
      {"BOX-12345678\n", "BOX-12345678"},
      {"  BOX-irgendwas \r\n", "BOX-irgendwas"},
      {"BOX-", "BOX-"},
      {"box-12345678", std::nullopt},
      {"BOX", std::nullopt},
      {"", std::nullopt},
      {"BOX-\xff\xfe", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  const auto data = dir / "neu" / "daten";  // created on the first start
  set("QLM_DATA", data.string());
  for (const auto& c : cases) {
    std::filesystem::remove_all(data);
    if (c.file) {
      std::filesystem::create_directories(data);
      qlm_test::write_text(data / "box-id", *c.file);
    }
    const auto id = qlm_box::box_id();
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(qlm_test::read_text(data / "box-id"), *c.file) << "a good file stays as it is";
    } else {
      EXPECT_TRUE(std::regex_match(id, fresh)) << id;
      EXPECT_EQ(qlm_test::read_text(data / "box-id"), id) << "written whole, without a line break";
      EXPECT_EQ(qlm_box::box_id(), id) << "the next start keeps it";
    }
  }
  // A "box-id" that can be neither read nor replaced: a new id for this run, no failure.
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data / "box-id" / "x");
  EXPECT_TRUE(std::regex_match(qlm_box::box_id(), fresh));
}

// A "box-id" that is missing or damaged is taken back from the ids the store holds data under
// when there is exactly one; otherwise a new id is made. A damaged file is kept aside, and
// everything but the first start of an empty box is told to the decision log.
TEST_F(EnvTest, BoxIdTakenBackFromTheStoreOrMadeAndTold) {
  const std::regex fresh("BOX-[0-9A-F]{8}");
  struct Case {
    std::string name;
    Opt file;
    std::vector<std::string> stored;
    Opt id;         // none: a new id
    Opt action;     // the decision, none: nothing to tell
    bool kept_aside;
  };
  const std::vector<std::string> one{"BOX-11111111"}, two{"BOX-11111111", "BOX-22222222"};
  const Case cases[] = {
      {"first start", std::nullopt, {}, std::nullopt, std::nullopt, false},
      {"good file", "BOX-33333333", one, "BOX-33333333", std::nullopt, false},
      {"missing, one stored", std::nullopt, one, "BOX-11111111", "Box-ID wiederhergestellt", false},
      {"damaged, one stored", "\xff\xfe", one, "BOX-11111111", "Box-ID wiederhergestellt", true},
      {"missing, two stored", std::nullopt, two, std::nullopt, "Neue Box-ID erzeugt", false},
      {"damaged, none stored", "box-1", {}, std::nullopt, "Neue Box-ID erzeugt", true},
  };
  set("QLM_DATA", dir.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
    if (c.file) qlm_test::write_text(dir / "box-id", *c.file);
    const auto choice = qlm_box::choose_box_id(c.stored);
    if (c.id) {
      EXPECT_EQ(choice.id, *c.id);
    } else {
      EXPECT_TRUE(std::regex_match(choice.id, fresh)) << choice.id;
    }
    EXPECT_EQ(qlm_test::read_text(dir / "box-id"), c.file && !c.action ? *c.file : choice.id);
    EXPECT_EQ(choice.decision ? std::optional(choice.decision->action) : std::nullopt, c.action);
    if (choice.decision) {
      EXPECT_NE(choice.decision->reason.find(choice.id), std::string::npos) << choice.decision->reason;
    }
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("box-id.unlesbar-")) {
        ++aside;
        EXPECT_EQ(qlm_test::read_text(e.path()), *c.file);
      }
    EXPECT_EQ(aside, c.kept_aside ? 1 : 0);
  }
}

TEST_F(EnvTest, DefaultDataFolderIsRelativeToTheWorkingFolder) {
  std::filesystem::current_path(dir.path());
  qlm_test::write_text(dir / "port", "8795");  // the working folder is not the data folder
  std::filesystem::create_directory(dir / "data");
  qlm_test::write_text(dir / "data" / "port", "8796");
  EXPECT_EQ(qlm_box::port(), 8796);
  ::setenv("QLM_DATA", "", 1);
  EXPECT_EQ(qlm_box::port(), 8795);
}

}  // namespace
