// The desktop app's search of a host without a port (findBox), in real time, inside a network
// namespace of its own: a real box on 8795 that answers the UDP question; a silent 47890 with
// the box on 8799 (the question's 1.5 s, then one round of parallel probes); nothing bound
// anywhere (the refused question and ten refused connections). Prints min, median and max.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "qlm_app/app_delegate.hpp"
#include "qlm_app_platform/platform.hpp"
#include "qlm_bench/timing.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

struct NoUi : qlm_app::Ui {
  void set_status_title(const std::string&) override {}
  void set_main_menu(const std::vector<qlm_app::MenuItem>&) override {}
  void set_status_menu(const std::vector<qlm_app::MenuItem>&) override {}
  void show_alert(const qlm_app::Alert&) override {}
  void bring_to_front() override {}
  void terminate() override {}
};

// A real box on `port` with a data folder of its own.
class RealBox {
 public:
  explicit RealBox(int port)
      : proc_({QLM_BINARY_DIR "/box/qlm-box", "start"},
              {"QLM_DATA=" + data_.path().string(), "QLM_PORT=" + std::to_string(port), "QLM_LOG_FILE=",
               "QLM_SERVICE=", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qlm-bench-no-bus",
               "QLM_UPDATE_MANIFEST=https://127.0.0.1:9/latest.json", "QLM_ENTSOE_URL=https://127.0.0.1:9",
               "QLM_AWATTAR_AT_URL=https://127.0.0.1:9", "QLM_AWATTAR_DE_URL=https://127.0.0.1:9",
               "QLM_OEMAG_URL=https://127.0.0.1:9"}) {
    for (int i = 0; i < 200 && qlm_test::curl(static_cast<std::uint16_t>(port), {"/api/health"}).code != 200; ++i)
      ::usleep(50000);
    ::usleep(300000);  // the UDP responder starts beside the server
  }

 private:
  qlm_test::TempDir data_;
  qlm_test::Process proc_;
};

// UDP 47890 taken and never answered.
class SilentQuestion {
 public:
  SilentQuestion() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(47890);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("47890");
  }
  ~SilentQuestion() { ::close(fd_); }

 private:
  int fd_;
};

struct App {
  qlm_app_platform::GlibDispatcher dispatcher{false};
  qlm_app_platform::CurlHttp http{dispatcher};
  qlm_app_platform::PosixProc proc;
  qlm_app::MemorySettings settings;
  qlm_app_platform::TokenKeepAwake keep_awake;
  qlm_app_platform::RecordingOpener opener;
  NoUi ui;
  qlm_app_platform::Syslog log;
  qlm_app_platform::PosixUdp udp{dispatcher};
  qlm_test::TempDir home;
  std::unique_ptr<qlm_app::AppDelegate> app;
  App() {
    qlm_app::Ports ports{dispatcher, http, proc, settings, keep_awake, opener, ui, log, nullptr, nullptr, nullptr, &udp};
    app = std::make_unique<qlm_app::AppDelegate>(ports, qlm_app::Launch{home.path(), std::nullopt, "0", {"de"}});
  }
  // One search in real time; its milliseconds and the URL found ("" for none).
  std::pair<double, std::string> find() {
    std::string url;
    const double ms = qlm_bench::ms_of([&] {
      dispatcher.post([&] {
        app->findBox("127.0.0.1", std::nullopt, [&](std::optional<qlm_app::BoxEntry> e) {
          url = e ? e->url : "";
          dispatcher.quit();
        });
      });
      dispatcher.run();
    });
    return {ms, url};
  }
};

void report(App& app, const char* what, const char* want, int runs) {
  std::vector<double> ms;
  std::string url;
  for (int i = 0; i < runs; ++i) {
    // The box answers one address at most 3 times a second: the runs are spaced, as a user's are.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto [t, u] = app.find();
    ms.push_back(t);
    url = u;
  }
  std::printf("%-44s min %8.1f ms  median %8.1f ms  max %8.1f ms  (%d runs, found %s)\n", what,
              *std::ranges::min_element(ms), qlm_bench::median(ms), *std::ranges::max_element(ms), runs,
              url.empty() ? "nothing" : url.c_str());
  if (url != want) std::printf("  expected %s\n", *want ? want : "nothing");
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qlm_test::main_in_own_netns(argc, argv)) return *status;
  qlm_test::sh("ip link set lo up");
  App app;
  {
    RealBox box(8795);
    report(app, "box answers the question (8795)", "http://127.0.0.1:8795/", 10);
  }
  {
    SilentQuestion silent;
    RealBox box(8799);
    report(app, "silent 47890, box on 8799", "http://127.0.0.1:8799/", 5);
  }
  report(app, "nothing bound anywhere", "", 10);
  return 0;
}
