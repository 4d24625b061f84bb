// The restart of the box: a feature sets the exit code and notifies the restart; the box stops
// like on a signal and ends with that code. Run as death tests, since the box ends the process.
#include "main/serve.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/app.hpp"
#include "core/logging.hpp"
#include "qlm_test/support.hpp"

namespace {

// The child of a death test runs the test body again, up to its own statement; it works in
// its parent's folder, named in the environment.
constexpr const char* kFolderVar = "QLM_TEST_SERVE_FOLDER";

void run_box(const std::filesystem::path& data, int code, bool while_starting) {
  ::setenv("QLM_DATA", data.c_str(), 1);
  ::setenv("QLM_PORT", std::to_string(qlm_test::free_port()).c_str(), 1);
  ::setenv("QLM_LOG_FILE", (data / "box.log").c_str(), 1);
  qlm_box::setup_logging();
  const auto restart = [code] {
    qlm_box::EXIT_CODE.store(code);
    qlm_box::RESTART.notify();
  };
  if (while_starting) {
    restart();
  } else {
    std::thread([restart] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      restart();
    }).detach();
  }
  (void)qlm_box::serve();
}

TEST(Serve, RestartEndsWithTheCodeAfterTheHistoryIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int code;
    bool while_starting;
  };
  std::optional<qlm_test::TempDir> own;
  std::filesystem::path folder;
  if (const char* inherited = std::getenv(kFolderVar)) {
    folder = inherited;
  } else {
    own.emplace();
    folder = own->path();
    ::setenv(kFolderVar, folder.c_str(), 1);
  }
  for (const auto c : {Case{75, false}, Case{0, true}}) {
    SCOPED_TRACE(c.code);
    const auto data = folder / ("code-" + std::to_string(c.code));
    EXPECT_EXIT(run_box(data, c.code, c.while_starting), ::testing::ExitedWithCode(c.code), "");

    const auto log = qlm_test::read_text(data / "box.log");
    const auto started = log.find("läuft auf");
    const auto stopped = log.find(" INFO qlm_box: Beendet, Verlauf gespeichert\n");
    const auto restart = log.find(" INFO qlm_box: Neustart (Code " + std::to_string(c.code) + ")\n");
    EXPECT_NE(started, std::string::npos) << log;
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(restart, std::string::npos) << log;
    EXPECT_LT(started, stopped);
    EXPECT_LT(stopped, restart);
  }
  ::unsetenv(kFolderVar);
}

}  // namespace
