#pragma once
// "qlm-box start" as a child process on a free port with a fresh data folder, for the
// end-to-end tests: its log lines read from standard output, its standard error kept aside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qlm_test/netns.hpp"
#include "qlm_test/support.hpp"

namespace qlm_box::test {

inline const std::string kLoginType = "Content-Type: application/json";

// One run of the box; killed when the test ends without stopping it.
class Box {
 public:
  Box() : port_(qlm_test::free_port()) {}

  const std::filesystem::path& data() const { return shared_data_ ? *shared_data_ : data_.path(); }
  // Starts on this folder (another box's) in place of its own fresh one.
  void use_data(std::filesystem::path p) { shared_data_ = std::move(p); }
  std::uint16_t port() const { return port_; }
  void use_port(std::uint16_t p) { port_ = p; }
  // Environment variables for the next start ("NAME=value"), e.g. the address of a stand-in.
  void set_env(std::string assignment) { env_.push_back(std::move(assignment)); }
  // Starts this program in place of the built box (a copy elsewhere, the test-key box).
  void use_program(std::string path) { program_ = std::move(path); }
  // Starts the box with this soft and hard limit of open files.
  void limit_files(int n) { ulimit_ = "ulimit -n " + std::to_string(n) + "; "; }

  void start() {
    std::vector<std::string> env{"QLM_DATA=" + data().string(), "QLM_PORT=" + std::to_string(port_), "NO_COLOR=1",
                                 "QLM_LOG_FILE=", "QLM_SERVICE=", "QLM_LOG=info",
                                 "QLM_TEST_STDERR=" + (aside_ / "stderr").string(),
                                 // Outside services at a closed local port unless a test sets its stand-in.
                                 "QLM_ENTSOE_URL=https://127.0.0.1:9", "QLM_AWATTAR_AT_URL=https://127.0.0.1:9",
                                 "QLM_AWATTAR_DE_URL=https://127.0.0.1:9", "QLM_OEMAG_URL=https://127.0.0.1:9",
                                 "QLM_UPDATE_MANIFEST=https://127.0.0.1:9/latest.json",
                                 "QLM_CAR_IDENTITY_BASE=https://127.0.0.1:9", "QLM_CAR_PORTAL_CUPRA=https://127.0.0.1:9",
                                 "QLM_CAR_PORTAL_AUDI=https://127.0.0.1:9",
                                 "QLM_OPEN_METEO_URL=https://127.0.0.1:9", "QLM_GEOCODING_URL=https://127.0.0.1:9",
                                 "QLM_GEOSPHERE_URL=https://127.0.0.1:9", "QLM_DWD_OPENDATA_URL=https://127.0.0.1:9",
                                 "QLM_DWD_URL=https://127.0.0.1:9", "QLM_NOMINATIM_URL=https://127.0.0.1:9",
                                 // No system bus, so no mDNS daemon of this machine ever hears of a test box.
                                 "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qlm-test-no-bus"};
    env.insert(env.end(), env_.begin(), env_.end());
    proc_ = std::make_unique<qlm_test::Process>(
        std::vector<std::string>{"/bin/sh", "-c", ulimit_ + "exec \"$0\" start 2>\"$QLM_TEST_STDERR\"",
                                 program_},
        std::move(env));
  }
  // Starts and waits for the start line; returns it.
  std::string serve() {
    start();
    return wait_for("läuft auf");
  }
  // The next log line that contains `text`, or "" after 10 s.
  std::string wait_for(const std::string& text) {
    for (std::string line; !(line = proc_->wait_for_line("")).empty();)
      if (line.find(text) != std::string::npos) return line;
    return "";
  }
  int pid() const { return proc_->pid(); }
  int stop(int sig) { return proc_->signal_and_wait(sig); }
  int wait() { return proc_->wait(20000); }
  const std::string& output() const { return proc_->output(); }
  std::string errors() const { return qlm_test::read_text(aside_ / "stderr"); }
  // The file the next start's standard error goes to, as systemd names the journal's stream in
  // JOURNAL_STREAM ("device:inode").
  std::string errors_stream() {
    qlm_test::write_text(aside_ / "stderr", "");
    struct stat st {};
    EXPECT_EQ(::stat((aside_ / "stderr").c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  qlm_test::TempDir data_;
  std::optional<std::filesystem::path> shared_data_;
  qlm_test::TempDir aside_;
  std::uint16_t port_;
  std::vector<std::string> env_;
  std::string ulimit_;
  std::string program_ = QLM_BINARY_DIR "/box/qlm-box";
  std::unique_ptr<qlm_test::Process> proc_;
};

// Waits until the box holds `connections` connections on its port and has read everything sent
// on them (the first column of ss, the bytes not yet read, is 0 on each): requests sent before
// are then in progress however slow the machine is.
inline void wait_read_by_box(std::uint16_t port, int connections) {
  const std::string filter = "( sport = :" + std::to_string(port) + " )";
  for (int i = 0; i < 500; ++i) {
    qlm_test::Process ss({"/usr/bin/ss", "-Htn", "state", "established", filter});
    ss.wait();
    std::istringstream lines(ss.output());
    int count = 0, unread = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      long n = -1;
      std::istringstream(line) >> n;
      unread += n != 0;
    }
    if (count == connections && unread == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A connection of its own to the box on loopback; -1 when it fails.
inline int connect_to_box(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends one request on a connection of its own and waits until the box has read it. Returns
// the connection.
inline int send_read_by_box(std::uint16_t port, const std::string& request) {
  const int s = connect_to_box(port);
  EXPECT_EQ(::write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  wait_read_by_box(port, 1);
  return s;
}

// Everything the box sends until it closes; the connection is closed then.
inline std::string read_to_end(int s) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

// Runs the named test again inside a network namespace of its own (with `own_mounts` also a
// mount namespace), with lo up and a multicast route on lo; true when the caller is already
// inside one and goes on with the test.
inline bool inside_own_netns(const std::string& test, bool own_mounts = false) {
  return qlm_test::enter_own_netns(test, own_mounts);
}

// A login file with one password; no password sent by the tests fits it.
inline void write_login_file(const std::filesystem::path& data, unsigned iterations = 1) {
  const std::string salt(22, 'A'), key(43, 'A');
  qlm_test::write_text(data / "auth.json", R"({"salt":")" + salt + R"(","hash":")" + key + R"(","iterations":)" +
                                               std::to_string(iterations) + R"(,"secret":")" + key + R"("})");
}

}  // namespace qlm_box::test
