// The datagrams to the service manager, against a notify socket of the test's own.
#include "core/service_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qlm_test/notify_socket.hpp"
#include "qlm_test/support.hpp"

namespace {

using qlm_test::NotifySocket;

TEST(ServiceManager, DatagramsToAPathAndToAnAbstractName) {
  qlm_test::TempDir dir;
  NotifySocket at_path((dir / "notify").string());
  // An abstract name lies outside the file system, so the temporary folder cannot keep it unique;
  // the process id separates test runs going on at once.
  NotifySocket abstract("@qlm-box-test-" + std::to_string(::getpid()));
  for (NotifySocket* s : {&at_path, &abstract}) {
    const qlm_box::service::Manager m{s->name(), std::nullopt};
    EXPECT_TRUE(m.send("READY=1"));
    EXPECT_EQ(s->next(), "READY=1");
  }
  // An empty name, a path where no socket exists and a relative path must each make send return
  // false.
  EXPECT_FALSE((qlm_box::service::Manager{"", std::nullopt}.send("READY=1")));
  EXPECT_FALSE((qlm_box::service::Manager{(dir / "fehlt").string(), std::nullopt}.send("READY=1")));
  EXPECT_FALSE((qlm_box::service::Manager{"relativ/notify", std::nullopt}.send("READY=1")));
}

TEST(ServiceManager, WatchdogFromTheEnvironmentForThisProcessOnly) {
  struct Case {
    const char* usec;
    std::string pid;  // "" for none
    std::optional<std::chrono::microseconds> watchdog;
  };
  // The value counts microseconds, so "60000000" is expected as 60 seconds. "0" and "60s" yield no
  // watchdog at all, not one of zero length or a partly read number.
  const Case cases[] = {
      {"60000000", "", std::chrono::seconds(60)},
      {"60000000", std::to_string(::getpid()), std::chrono::seconds(60)},
      {"60000000", "1", std::nullopt},  // another process's watchdog
      {"0", "", std::nullopt},
      {"60s", "", std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec ? c.usec : "none");
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    // Absent values are not set here, so a row relies on the previous call to
    // init_from_environment having removed its variables; otherwise an old WATCHDOG_PID could
    // decide the next case.
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    qlm_box::service::init_from_environment();
    // The socket is expected in every row, even where the watchdog is refused.
    EXPECT_EQ(qlm_box::service::manager().socket, "/run/systemd/notify");
    EXPECT_EQ(qlm_box::service::manager().watchdog, c.watchdog);
    // Programs the box starts do not inherit them.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
  // The variables are gone by now, so this second call must replace the stored socket with an
  // empty one, which also keeps the path from staying in the process-wide manager after the test.
  qlm_box::service::init_from_environment();
  EXPECT_EQ(qlm_box::service::manager().socket, "");
}

}  // namespace
