/*
 * Feeds a table of environments to log_setup_from and compares the resulting file, filter, colour
 * and journal flag. Each environment is a plain map handed in as an argument, so the test neither
 * changes the process's own variables nor has to restore them.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LoggingSetup, DestinationFilterAndColourFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string file;
    std::string filter;
    bool color;
    // Defaults to false, so a row that leaves it out still checks that the journal is not chosen.
    bool journal = false;
  };
  // An explicit log file wins over the other destinations: JOURNAL_STREAM "8:4711" alone gives
  // journal true, but with QLM_LOG_FILE added it gives that file and journal false.
  const Case cases[] = {
      {{}, "", "info", true},
      {{{"QLM_LOG_FILE", "/var/log/box.log"}, {"QLM_SERVICE", "1"}, {"HOME", "/Users/a"}}, "/var/log/box.log", "info", true},
      {{{"QLM_SERVICE", "1"}, {"HOME", "/Users/a"}}, "/Users/a/Library/Logs/KNX Quillmere/box.log", "info", true},
      {{{"QLM_SERVICE", "1"}}, "", "info", true},                        // no HOME: standard output
      {{{"QLM_SERVICE", "true"}, {"HOME", "/Users/a"}}, "", "info", true},  // only exactly "1"
      {{{"QLM_LOG_FILE", ""}}, "", "info", true},                        // empty: standard output
      {{{"QLM_LOG_FILE", "/x/\xff.log"}}, "", "info", true},             // not UTF-8: absent
      {{{"NO_COLOR", "1"}, {"QLM_LOG", "warn,qlm_box=debug"}}, "", "warn,qlm_box=debug", false},
      {{{"NO_COLOR", ""}}, "", "info", true},
      {{{"JOURNAL_STREAM", "8:4711"}}, "", "info", true, true},
      {{{"JOURNAL_STREAM", "8:4711"}, {"QLM_LOG_FILE", "/var/log/box.log"}}, "/var/log/box.log", "info", true, false},
      {{{"JOURNAL_STREAM", ""}}, "", "info", true, false},
  };
  for (const auto& c : cases) {
    const auto s = qlm_box::log_setup_from(c.env);
    EXPECT_EQ(s.file, c.file);
    EXPECT_EQ(s.filter, c.filter);
    EXPECT_EQ(s.color, c.color);
    EXPECT_EQ(s.journal, c.journal);
  }
}

}  // namespace
