// The update installation of the running box (the build's test-key program): the refusals of
// POST /api/update/now, the host hand-over, and the whole app-bundle install on this system
// with the stand-in tools, against a local HTTPS stand-in for the manifest and the packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/signing.hpp"
#include "qlm_test/support.hpp"
#include "qlm_test/zip_maker.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlm_box::test::Box;
using qlm_box::test::write_login_file;
using qlm_test::curl;

const std::string kInstallAppToken(40, 'a');
constexpr const char* kInstallHost = "127.0.122.10";
const std::string kTestKeyBox = QLM_BINARY_DIR "/box/qlm-box-testkey";

const std::string kManualPrefix = "Diese Box aktualisiert sich nicht selbst. Am Rechner ausführen: ";

// A box started from the build folder of its checkout is brought up to date there.
std::string checkout_command() {
  return "cd " + fs::path(QLM_BINARY_DIR).parent_path().string() + " && git pull && make run";
}

qlm_test::Reply install_now(const Box& box) {
  return curl(box.port(), {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-qlm-app: " + kInstallAppToken,
                           "--data", "{}", "/api/update/now"});
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The time of day of a log line, in µs.
long long stamp_us(const std::string& line) {
  if (line.size() < 26) return -1;
  const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2)), s = std::stoi(line.substr(17, 2));
  return ((h * 60LL + m) * 60 + s) * 1'000'000 + std::stoll(line.substr(20, 6));
}

// A manifest and its packages on the stand-in; packages signed with the build's test key.
class Server {
 public:
  Server() : peer_(qlm_test::HttpPeer::Tls{}, json::object(), kInstallHost) {}
  qlm_test::HttpPeer& peer() { return peer_; }
  // The manifest announces `version`; with `package` its "macos-x86_64" entry points at it
  // (null: a package URL that answers 404; absent: no entry at all).
  void offer(const std::string& version, const std::optional<std::string>& package, bool with_entry = true) {
    json routes = json::object();
    json manifest = {{"version", version}, {"notes_de", "Neu"}};
    if (with_entry) {
      std::string url = peer_.url("/fehlt.zip");
      std::string signature = qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, "");
      if (package) {
        const auto file = dir_ / ("paket-" + std::to_string(++n_) + ".zip");
        qlm_test::write_text(file, *package);
        routes["/paket.zip"] = {{"body_file", file.string()}};
        url = peer_.url("/paket.zip");
        signature = qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, *package);
      }
      manifest["platforms"] = {{"linux-x86_64", {{"url", "x"}, {"signature", "y"}}},
                               {"macos-x86_64", {{"url", url}, {"signature", signature}}}};
    }
    routes["/latest.json"] = {{"body", manifest.dump()}};
    peer_.set_routes(routes);
  }
  void start_box(Box& box) {
    write_login_file(box.data());
    box.set_env("QLM_UPDATE_MANIFEST=" + peer_.url("/latest.json"));
    box.set_env("QLM_CA_FILE=" + peer_.ca_file());
    box.set_env("QLM_APP_TOKEN=" + kInstallAppToken);
  }

 private:
  qlm_test::TempDir dir_;
  qlm_test::HttpPeer peer_;
  int n_ = 0;
};

TEST(UpdateInstallE2E, RefusalsAndTheHostHandOver) {
  Server server;
  Box box;
  box.use_program(kTestKeyBox);
  server.start_box(box);
  ASSERT_FALSE(box.serve().empty());
  struct Case {
    const char* what;
    std::string version;
    const char* setup;  // "updater", "request-folder", "clear"
    int status;
    std::string body;
    const char* method;  // as GET /api/update names it afterwards
  };
  const Case cases[] = {
      {"running version", "0.39.2", "", 400, R"({"error":"Version 0.39.2 ist schon die neueste."})", "manual"},
      {"manual", "0.40.0", "", 400, json{{"error", kManualPrefix + checkout_command()}}.dump(), "manual"},
      {"request not written", "0.40.0", "request-folder", 400, "", "host"},
      {"host request", "0.40.0", "clear", 200, R"({"ok":true,"result":null})", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.offer(c.version, std::nullopt, false);
    if (std::string(c.setup) == "request-folder") {
      qlm_test::write_text(box.data() / ".updater", "");
      fs::create_directories(box.data() / "update-request" / "x");
    }
    if (std::string(c.setup) == "clear") fs::remove_all(box.data() / "update-request");
    const int before = server.peer().hits("/latest.json");
    const auto r = install_now(box);
    EXPECT_EQ(r.code, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    else EXPECT_TRUE(r.body.starts_with(R"({"error":"Anfrage nicht geschrieben: )")) << r.body;
    EXPECT_EQ(server.peer().hits("/latest.json") - before, 1);  // a fresh check every time
    // A refusal leaves no update running and no error behind; the host request is under way.
    const json state = json::parse(curl(box.port(), {"-H", "x-qlm-app: " + kInstallAppToken, "/api/update"}).body);
    EXPECT_EQ(state["method"], c.method);
    EXPECT_EQ(state["update"]["busy"], c.status == 200);
    EXPECT_EQ(state["update"]["error"], nullptr);
    EXPECT_EQ(state["update"]["step"],
              c.status == 200 ? json("Neues Image wird geladen, die Box startet danach neu …") : json(nullptr));
  }
  const std::string request = qlm_test::read_text(box.data() / "update-request");
  EXPECT_TRUE(request.starts_with(R"({"ts":)")) << request;
  EXPECT_TRUE(request.ends_with(R"(,"version":"0.40.0"})")) << request;
  EXPECT_NE(box.wait_for("Update auf 0.40.0 angefordert"), "");

  // While the host request is pending: refused before any check.
  const int before = server.peer().hits("/latest.json");
  const auto busy = install_now(box);
  EXPECT_EQ(busy.code, 400);
  EXPECT_EQ(busy.body, R"({"error":"Die Aktualisierung läuft bereits."})");
  EXPECT_EQ(server.peer().hits("/latest.json"), before);
}

// Without an updater the advice fits where the box runs: GET /api/update names the command and
// POST /api/update/now refuses with it.
TEST(UpdateInstallE2E, ManualAdviceFitsTheForm) {
#if defined(__aarch64__)
  const std::string arch = "arm64";
#else
  const std::string arch = "amd64";
#endif
  struct Case {
    std::vector<std::string> env;
    std::string command;
  };
  const Case cases[] = {
      {{"QLM_PLATFORM=Docker"}, "docker compose pull && docker compose up -d"},
      {{"QLM_INSTALL=deb"}, "sudo apt install ./qlm-box_0.40.0_" + arch + ".deb"},
      {{"QLM_INSTALL=make-install"}, "git pull && make box && sudo make install && sudo systemctl restart qlm-box"},
      {{}, checkout_command()},
  };
  Server server;
  server.offer("0.40.0", std::nullopt, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Box box;
    box.use_program(kTestKeyBox);
    server.start_box(box);
    for (const auto& e : c.env) box.set_env(e);
    ASSERT_FALSE(box.serve().empty());
    const auto r = install_now(box);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, json({{"error", kManualPrefix + c.command}}).dump());
    const json state = json::parse(curl(box.port(), {"-H", "x-qlm-app: " + kInstallAppToken, "/api/update"}).body);
    EXPECT_EQ(state["method"], "manual");
    EXPECT_EQ(state["command"], c.command);
    EXPECT_EQ(box.stop(SIGINT), 0);
  }
}

// The box as the desktop app carries it: a copy of the test-key program inside an app bundle
// in a folder of the test's own.
class BundleInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources());
    fs::copy_file(kTestKeyBox, resources() / "qlm-box");
    qlm_test::write_text(bundle() / "Contents" / "Info.plist", plist("0.39.2"));
  }
  fs::path bundle() const { return place_ / "KNX Quillmere.app"; }
  fs::path resources() const { return bundle() / "Contents" / "Resources"; }
  fs::path temp() const { return place_ / ".KNX Quillmere-update"; }
  static std::string plist(const std::string& version) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>)" +
           version + "</string></dict></plist>";
  }
  static std::string package(const std::string& app, const std::string& version) {
    return qlm_test::make_zip({{app + "/", ""},
                               {app + "/Contents/Info.plist", plist(version)},
                               {app + "/Contents/Resources/neu.txt", "neu"}});
  }
  void start(Box& box) {
    box.use_program((resources() / "qlm-box").string());
    box.set_env("QLM_PLATFORM=Mac-App");
    server.start_box(box);
    ASSERT_FALSE(box.serve().empty());
  }
  qlm_test::TempDir place_;
  Server server;
};

TEST_F(BundleInstall, FailuresLeaveTheRunningBundle) {
  Box box;
  start(box);
  server.offer("0.40.0", std::nullopt, false);
  const auto none = install_now(box);
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.body, R"({"error":"Für diesen Rechner (macos-x86_64) gibt es kein Paket in Version 0.40.0."})");
  struct Case {
    std::optional<std::string> package;
    std::string error;
  };
  const Case cases[] = {
      {package("KNX Quillmere.app", "0.40.1"), "Das Paket enthält Version 0.40.1 statt 0.40.0."},
      {package("Anderes.app", "0.40.0"), "Im Paket fehlt die App."},
      {std::nullopt, "Download fehlgeschlagen (HTTP 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.offer("0.40.0", c.package);
    const auto r = install_now(box);  // a refusal would mean `busy` stayed set
    EXPECT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"result":null})");
    const auto line = box.wait_for("Update fehlgeschlagen");
    EXPECT_NE(line.find("Update fehlgeschlagen – " + c.error), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(resources() / "qlm-box"));
    EXPECT_FALSE(fs::exists(resources() / "neu.txt"));
    EXPECT_EQ(qlm_test::read_text(bundle() / "Contents" / "Info.plist"), plist("0.39.2"));
  }
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST_F(BundleInstall, WholeInstallThenCleanUpAtTheNextStart) {
  Box box;
  start(box);
  server.offer("0.40.0", package("KNX Quillmere.app", "0.40.0"));
  // Two requests at once start one install.
  auto first = std::async(std::launch::async, [&] { return install_now(box); });
  auto second = std::async(std::launch::async, [&] { return install_now(box); });
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(std::min(a.code, b.code), 200);
  EXPECT_EQ(std::max(a.code, b.code), 400);
  EXPECT_EQ((a.code == 200 ? a : b).body, R"({"ok":true,"result":null})");
  EXPECT_EQ((a.code == 200 ? b : a).body, R"({"error":"Die Aktualisierung läuft bereits."})");

  EXPECT_EQ(box.wait(), 75);
  const std::string& log = box.output();
  EXPECT_EQ(occurrences(log, "Update auf 0.40.0 wird installiert – In der Oberfläche ausgelöst"), 1) << log;
  const auto started = log.find("Update auf 0.40.0 wird installiert");
  const auto done = log.find("Update auf 0.40.0 installiert – App wird neu gestartet.");
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(started, done);
  const auto line_of = [&log](std::size_t at) { return log.substr(log.rfind('\n', at) + 1); };
  const auto restart = log.find("Neustart (Code 75)");
  ASSERT_NE(restart, std::string::npos) << log;
  EXPECT_GE(stamp_us(line_of(restart)) - stamp_us(line_of(done)), 800'000);

  EXPECT_EQ(qlm_test::read_text(resources() / "neu.txt"), "neu");
  EXPECT_EQ(qlm_test::read_text(bundle() / "Contents" / "Info.plist"), plist("0.40.0"));
  EXPECT_TRUE(fs::exists(temp() / "vorher.app" / "Contents" / "Resources" / "qlm-box"));
  EXPECT_FALSE(fs::exists(temp() / "paket.zip"));

  // The next start, from the new bundle, removes the install folder.
  fs::copy_file(kTestKeyBox, resources() / "qlm-box");
  Box next;
  start(next);
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(next.stop(SIGINT), 0);
}

}  // namespace
