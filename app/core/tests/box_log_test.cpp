// "box.log" from the children's output: the error that names a cause, and a full disk.
#include "qlm_app/box_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "qlm_test/support.hpp"

namespace qlm_app {
namespace {

TEST(BoxLog, ErrorOfALine) {
  const struct {
    std::string line, error;
  } cases[] = {
      {"Error: Verlauf (/d/verlauf.db) lässt sich nicht öffnen: Is a directory",
       "Verlauf (/d/verlauf.db) lässt sich nicht öffnen: Is a directory"},
      {"2026-12-17T20:47:12.014522Z ERROR qlm_box: Datenordner /d nicht beschreibbar", "Datenordner /d nicht beschreibbar"},
      {"2026-12-17T20:47:12.014522Z \x1b[31mERROR\x1b[0m qlm_box: Port belegt", "Port belegt"},
      {"2026-12-17T20:47:12.014522Z  WARN discovery: Bonjour nicht verfügbar", ""},
      {"2026-12-17T20:47:12.014522Z  INFO qlm_box: Error: nur erwähnt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_line(c.line), c.error) << c.line;
}

bool wait_for(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A file that cannot grow (as on a full disk): the output beyond is lost, the reading goes on,
// and the last error is still known. In a process of its own, which alone has the file limit.
TEST(BoxLog, FullDiskLosesOutputAndGoesOn) {
  qlm_test::TempDir dir;
  const auto file = dir.path() / "box.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    BoxLog log(file, 1 << 20);
    const int fd = log.attach();
    const std::string line(99, 'x');
    bool ok = fd >= 0;
    for (int i = 0; ok && i < 1000; ++i) ok = ::write(fd, (line + "\n").data(), 100) == 100;
    ok = ok && ::write(fd, "Error: Platte voll\n", 19) == 19;
    ::close(fd);
    ok = ok && wait_for([&] { return log.lastError() == "Platte voll"; });
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::filesystem::file_size(file), 4096u);
}

}  // namespace
}  // namespace qlm_app
