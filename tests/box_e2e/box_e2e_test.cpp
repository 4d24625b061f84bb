// "qlm-box start" as a real server: on a free port with a fresh data folder, spoken to with curl,
// its history read back with the sqlite3 program, stopped with signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/knx_fake.hpp"
#include "qlm_test/notify_socket.hpp"
#include "qlm_test/support.hpp"

namespace {

using qlm_box::test::Box;
using qlm_test::curl;
using qlm_test::header;
using qlm_box::test::kLoginType;
using qlm_box::test::read_to_end;
using qlm_test::Reply;
using qlm_box::test::send_read_by_box;
using qlm_box::test::write_login_file;

TEST(BoxServer, StartLineAndOrderlyStopOnSigintAndSigterm) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Box box;
    write_login_file(box.data());
    const auto line = box.serve();
    EXPECT_TRUE(line.ends_with(" INFO qlm_box: KNX Quillmere " QLM_VERSION " läuft auf http://localhost:" +
                               std::to_string(box.port()) + " (Daten: " + box.data().string() + ")"))
        << line;

    // A wrong password is answered after a second: the stop comes while it is in progress.
    const std::string body = R"({"password":"falsch-123"})";
    const int conn = send_read_by_box(box.port(), "POST /api/login HTTP/1.1\r\nHost: x\r\n" + kLoginType +
                                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                                      "\r\n\r\n" + body);
    EXPECT_EQ(box.stop(sig), 0);
    const auto reply = read_to_end(conn);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" R"({"error":"Kennwort falsch."})")) << reply;
    EXPECT_NE(box.output().find(" INFO qlm_box: Beendet, Verlauf gespeichert\n"), std::string::npos) << box.output();
    EXPECT_EQ(box.output().find("Neustart"), std::string::npos);
    EXPECT_EQ(box.errors(), "");
  }
}

TEST(BoxServer, StartDecisionsInOrder) {
  Box box;
  qlm_test::write_text(box.data() / "config.json", "{\"devices\": [");
  ASSERT_NE(box.serve(), "");
  qlm_test::Process sqlite({"/usr/bin/sqlite3", (box.data() / "verlauf.db").string(),
                            "SELECT module || '|' || action || '|' || reason FROM decision ORDER BY rowid"});
  ASSERT_EQ(sqlite.wait(), 0);
  const auto rows = sqlite.output();
  const std::string first = "system|KNX Quillmere " QLM_VERSION " gestartet|Programmstart\n";
  const std::string second = "system|Einstellungen nicht lesbar|Die Einstellungen (config.json) waren nicht lesbar: ";
  EXPECT_TRUE(rows.starts_with(first + second)) << rows;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// The decision rows in the box's history file, read with the sqlite3 program.
std::string decision_rows(const std::filesystem::path& data) {
  qlm_test::Process sqlite({"/usr/bin/sqlite3", (data / "verlauf.db").string(),
                            "SELECT module || '|' || action || '|' || reason FROM decision ORDER BY rowid"});
  EXPECT_EQ(sqlite.wait(), 0);
  return sqlite.output();
}

TEST(BoxServer, RefusedStarts) {
  {
    SCOPED_TRACE("port taken");
    Box box;
    ASSERT_NE(box.serve(), "");
    ASSERT_EQ(box.stop(SIGINT), 0);
    const auto rows = decision_rows(box.data());
    ASSERT_NE(rows.find("|Programmstart\n"), std::string::npos) << rows;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The kernel picks the port we hold, so no other test can take it between the pick and the bind.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    box.use_port(ntohs(a.sin_port));
    box.start();
    EXPECT_EQ(box.wait(), 1);
    EXPECT_EQ(box.errors(), "Error: Port " + std::to_string(box.port()) +
                                " ist schon belegt (Address already in use): ein anderes Programm, vielleicht eine "
                                "andere Box, nutzt ihn. Einen anderen Port wählt die Einstellung QLM_PORT.\n");
    // Run by the desktop app, which has no such setting: the advice is the app's next start.
    Box in_app;
    in_app.set_env("QLM_PLATFORM=Mac-App");
    in_app.use_port(box.port());
    in_app.start();
    EXPECT_EQ(in_app.wait(), 1);
    EXPECT_TRUE(in_app.errors().ends_with("nutzt ihn. Beim nächsten Start wählt die App einen freien Port.\n"))
        << in_app.errors();
    EXPECT_EQ(box.output().find("läuft auf"), std::string::npos) << box.output();
    // The start that failed left no trace in the history.
    EXPECT_EQ(decision_rows(box.data()), rows);

    // A data folder that is not there yet is not made for a start that is refused. Under the
    // journal the error carries its priority and nothing else.
    Box fresh;
    const auto folder = box.data() / "neu" / "daten";
    fresh.use_data(folder);
    fresh.use_port(box.port());
    fresh.set_env("JOURNAL_STREAM=" + fresh.errors_stream());
    fresh.start();
    EXPECT_EQ(fresh.wait(), 1);
    EXPECT_EQ(fresh.errors(), "<3>Port " + std::to_string(box.port()) +
                                  " ist schon belegt (Address already in use): ein anderes Programm, vielleicht "
                                  "eine andere Box, nutzt ihn. Einen anderen Port wählt die Einstellung QLM_PORT.\n");
    EXPECT_FALSE(std::filesystem::exists(box.data() / "neu"));
    ::close(s);
  }
  {
    SCOPED_TRACE("history not openable");
    Box box;
    std::filesystem::create_directory(box.data() / "verlauf.db");
    box.start();
    EXPECT_EQ(box.wait(), 1);
    const auto err = box.errors();
    const auto expected = "Error: Verlauf (" + (box.data() / "verlauf.db").string() + ") lässt sich nicht öffnen: ";
    EXPECT_TRUE(err.starts_with(expected)) << err;
    EXPECT_GT(err.size(), expected.size() + 1) << err;  // the store's own reason follows
    EXPECT_EQ(box.output().find("läuft auf"), std::string::npos) << box.output();
  }
  {
    SCOPED_TRACE("lock file a second name of another file");
    Box box;
    const auto other = box.data() / "notiz.txt";
    qlm_test::write_text(other, "nicht leeren");
    std::filesystem::create_hard_link(other, box.data() / ".sperre");
    box.start();
    EXPECT_EQ(box.wait(), 1);
    EXPECT_EQ(box.errors(), "Error: Der Datenordner " + box.data().string() +
                                " lässt sich nicht sperren (.sperre): keine eigene gewöhnliche Datei (weiterer Name "
                                "einer anderen Datei). Bitte .sperre entfernen und die Box neu starten.\n");
    EXPECT_EQ(qlm_test::read_text(other), "nicht leeren");
    EXPECT_EQ(box.output().find("läuft auf"), std::string::npos) << box.output();
  }
}

// Under a service manager with a watchdog (the stand-in's notify socket): "READY=1" once the
// box serves, then "WATCHDOG=1" from the control loop, tick after tick. Without NOTIFY_SOCKET
// the box runs as ever (every other test here).
TEST(BoxServer, ReadinessAndWatchdogForTheServiceManager) {
  qlm_test::TempDir dir;
  qlm_test::NotifySocket manager((dir / "notify").string());
  Box box;
  box.set_env("NOTIFY_SOCKET=" + manager.name());
  box.set_env("WATCHDOG_USEC=60000000");
  box.start();
  // The control loop's first tick may come before the box has said it is ready.
  std::string first = manager.next(20000);
  if (first == "WATCHDOG=1") first = manager.next(20000);
  EXPECT_EQ(first, "READY=1");
  EXPECT_EQ(curl(box.port(), {"/api/health"}).code, 200);
  // Ticks come every 5 s: two of them within 15 s.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(manager.next(15000), "WATCHDOG=1");
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

// A second box on the data folder of a running one ends before it touches a device, the bus or
// the history, naming the folder and the process that holds it; the folder is free again once
// that process is gone, however it ended. The first box is held stopped (SIGSTOP) while the
// second starts, so whatever reaches the wallbox or the KNX interface then comes from the second.
TEST(BoxServer, OneBoxPerDataFolder) {
  qlm_test::ModbusPeer wallbox(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image());
  qlm_test::KnxFake knx;
  constexpr std::uint16_t kConnect = 0x0205;
  Box first;
  const nlohmann::json cfg = {
      {"devices",
       {{{"id", "wb"}, {"template", "mennekes-amtron-4you"}, {"host", "127.0.0.1"}, {"port", wallbox.port()},
         {"allow_control", true}}}},
      {"energy", {{"wallbox", "wb"}, {"params", {{"mode", "fast"}}}}},
      {"knx", {{"host", "127.0.0.1"}, {"port", knx.port()}}}};
  qlm_test::write_text(first.data() / "config.json", cfg.dump());
  ASSERT_NE(first.serve(), "");
  // The first box steers the wallbox and holds the KNX tunnel.
  const auto wrote = [&] {
    for (int i = 0; i < 200; ++i) {
      for (const auto& r : wallbox.requests())
        if (r.starts_with("write ")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(wrote());
  ASSERT_TRUE(knx.wait_for(kConnect, 1));

  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a request on its way is carried out
  (void)wallbox.requests();
  const auto rows = decision_rows(first.data());
  const auto connects = knx.of_service(kConnect).size();
  Box second;
  second.use_data(first.data());
  const auto began = std::chrono::steady_clock::now();
  second.start();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(second.errors(), "Error: Der Datenordner " + first.data().string() + " gehört schon einer laufenden Box (Prozess " +
                                 std::to_string(first.pid()) +
                                 "). Eine zweite Box braucht einen eigenen Datenordner (QLM_DATA) und Port (QLM_PORT).\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wallbox.requests(), std::vector<std::string>{});
  EXPECT_EQ(knx.of_service(kConnect).size(), connects);
  EXPECT_EQ(qlm_test::curl(second.port(), {"-m", "1", "/api/health"}).code, 0);
  EXPECT_EQ(decision_rows(first.data()), rows);
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

  // Killed without a chance to let go: the next start takes the folder, named absolute when it
  // was given relative to the working folder.
  ASSERT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  Box third;
  third.use_data(std::filesystem::relative(first.data()));
  const auto line = third.serve();
  EXPECT_TRUE(line.ends_with("(Daten: " + first.data().string() + ")")) << line;
  EXPECT_EQ(third.stop(SIGINT), 0);
}

TEST(BoxServer, RouteTable) {
  Box box;
  ASSERT_NE(box.serve(), "");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string allow;
  };
  const Case cases[] = {
      {{"/api/nichts"}, 404, ""},
      {{"/api/state/"}, 404, ""},          // no trailing slash
      {{"/api/../api/health"}, 404, ""},   // paths are taken as sent
      {{"/API/health"}, 404, ""},          // and case-sensitive
      {{"/api/login"}, 405, "POST"},       // GET on a POST route
      {{"-X", "DELETE", "/api/state"}, 405, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    const auto r = curl(box.port(), c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.body, "") << c.args.back();
    EXPECT_EQ(header(r, "Allow"), c.allow) << c.args.back();
  }
  const auto get = curl(box.port(), {"/api/health"});
  const auto head = curl(box.port(), {"-I", "/api/health"});
  EXPECT_EQ(get.code, 200);
  EXPECT_NE(get.body.find(R"("version":")" QLM_VERSION R"(")"), std::string::npos) << get.body;
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, head.headers);  // curl writes the head where a body would go; nothing follows
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(BoxServer, BodiesTheServerCannotReadAndTheHandlersEnvelope) {
  Box box;
  ASSERT_NE(box.serve(), "");
  qlm_test::TempDir aside;
  // Bodies of exactly the default limit and one byte more: valid JSON padded with blanks.
  const std::string json = R"({"password":"egal-1234"})";
  qlm_test::write_text(aside / "limit", json + std::string(2'097'152 - json.size(), ' '));
  qlm_test::write_text(aside / "over", json + std::string(2'097'153 - json.size(), ' '));
  struct Case {
    std::string type, data;
    int code;
    std::string reply, reply_type;
  };
  const Case cases[] = {
      {"Content-Type: text/plain", json, 415, "Expected request with `Content-Type: application/json`",
       "text/plain; charset=utf-8"},
      {kLoginType, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2",
       "text/plain; charset=utf-8"},
      {kLoginType, R"({"password":"a","password":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: password: duplicate field `password` at line 1 "
       "column 26",
       "text/plain; charset=utf-8"},
      {kLoginType, "@" + (aside / "over").string(), 413, "Failed to buffer the request body: length limit exceeded",
       "text/plain; charset=utf-8"},
      // Within the limit the login handler answers, through the error envelope.
      {kLoginType, "@" + (aside / "limit").string(), 400, R"({"error":"Es ist noch kein Kennwort festgelegt."})",
       "application/json"},
  };
  for (const auto& c : cases) {
    const auto r = curl(box.port(), {"-H", c.type, "--data-binary", c.data, "/api/login"});
    EXPECT_EQ(r.code, c.code) << c.data.substr(0, 40);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(header(r, "Content-Type"), c.reply_type);
  }
  EXPECT_EQ(box.stop(SIGINT), 0);
}

}  // namespace
