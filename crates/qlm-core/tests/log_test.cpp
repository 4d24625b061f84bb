/*
 * Checks how log lines are laid out, how filter directives choose a level for a module, and what
 * reaches a log file. The formatting functions and Filter are called directly with fixed input,
 * while the last test goes through configure, whose settings hold for the whole process. That test
 * therefore switches the destination back before it reads the file.
 */
#include "qlm_core/log.hpp"

#include <gtest/gtest.h>

#include "qlm_test/support.hpp"

namespace {

using qlm_core::log::Filter;
using qlm_core::log::Level;

TEST(Log, LineFormat) {
  // The first argument counts microseconds since 1970, so its last six digits reappear as the
  // fraction. The level is right-aligned to five characters: INFO and WARN get an extra space,
  // ERROR does not.
  EXPECT_EQ(qlm_core::log::format_line(1772349302123456LL, Level::info, "qlm_box", "Beendet, Verlauf gespeichert"),
            "2026-03-01T07:15:02.123456Z  INFO qlm_box: Beendet, Verlauf gespeichert");
  EXPECT_EQ(qlm_core::log::format_line(0, Level::error, "qlm_box", "x"), "1970-01-01T00:00:00.000000Z ERROR qlm_box: x");
  EXPECT_EQ(qlm_core::log::format_line(5, Level::warn, "m", "x"), "1970-01-01T00:00:00.000005Z  WARN m: x");
}

// The journal's lines: the priority journald reads, and no time stamp or level word of their own.
TEST(Log, JournalLineFormat) {
  // Debug and trace share priority 7, the lowest of the syslog scale.
  const std::pair<Level, const char*> cases[] = {{Level::error, "<3>qlm_box: x"}, {Level::warn, "<4>qlm_box: x"},
                                                 {Level::info, "<6>qlm_box: x"}, {Level::debug, "<7>qlm_box: x"},
                                                 {Level::trace, "<7>qlm_box: x"}};
  for (const auto& [level, line] : cases) EXPECT_EQ(qlm_core::log::format_journal_line(level, "qlm_box", "x"), line);
}

TEST(Log, FilterDirectives) {
  struct Case {
    std::string directives;
    bool parses;
    std::string module;
    Level level;
  };
  // The most specific directive wins whatever the general one says. A module name also covers its
  // children after ::, but not a name that merely begins alike, so qlm_boxer falls back to warn.
  const Case cases[] = {
      {"info", true, "qlm_box", Level::info},
      {"warn,qlm_box=debug", true, "qlm_box", Level::debug},
      {"warn,qlm_box=debug", true, "qlm_box::auth", Level::debug},
      {"warn,qlm_box=debug", true, "qlm_boxer", Level::warn},
      {"qlm_box=trace,qlm_box::auth=error", true, "qlm_box::auth", Level::error},
      {"loud", false, "", Level::info},
      {"", false, "", Level::info},
      {"qlm_box=", false, "", Level::info},
  };
  for (const auto& c : cases) {
    Filter f;
    EXPECT_EQ(Filter::parse(c.directives, f), c.parses) << c.directives;
    // After a failed parse the filter has no defined content to compare.
    if (c.parses) {
      EXPECT_EQ(f.level_for(c.module), c.level) << c.directives << " " << c.module;
    }
  }
}

TEST(Log, FileDestinationGetsPlainLinesAndFilterApplies) {
  qlm_test::TempDir d;
  const auto file = (d / "box.log").string();
  ASSERT_TRUE(qlm_core::log::configure({.filter = "warn", .file = file, .color = true}));
  qlm_core::log::info("qlm_box", "leise");
  qlm_core::log::warn("qlm_box", "laut – äöü");
  // Takes the logger off the file before its text is read.
  qlm_core::log::configure({.filter = "info", .file = "", .color = false});
  const auto text = qlm_test::read_text(file);
  EXPECT_EQ(text.find("leise"), std::string::npos);
  EXPECT_NE(text.find(" WARN qlm_box: laut – äöü\n"), std::string::npos);
  // Colour was requested above, yet a file gets no escape sequences.
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
  // Missing directories are not created; the failure is returned.
  EXPECT_FALSE(qlm_core::log::configure({.filter = "info", .file = (d / "no" / "such" / "x.log").string()}));
}

}  // namespace
