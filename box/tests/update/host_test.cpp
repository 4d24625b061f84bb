// The host updater against a manifest and packages on a local HTTPS stand-in, installing with
// the real dpkg into a folder of the test's own (`dpkg --root`).
#include "update/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qlm_core/json.hpp"
#include "qlm_test/deb_maker.hpp"
#include "qlm_test/signing.hpp"
#include "qlm_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace update = qlm_box::update;

// A loopback address of its own for this file's server.
constexpr const char* kHostUpdaterHost = "127.0.122.21";
const std::string kKey(update::HOST_PLATFORM_KEY);

// Each test gets a fresh folder, its own HTTPS server and a dpkg root in which version 0.39.2 is
// already installed. A test offers a version, writes a request, runs host_update and then looks at
// the files left behind.
class HostUpdater : public ::testing::Test {
 protected:
  // The CA variable belongs to the whole process, so TearDown takes it away again for the tests
  // that follow.
  void SetUp() override {
    fs::create_directories(data());
    ::setenv("QLM_CA_FILE", peer.ca_file().c_str(), 1);
    s.data = data();
    s.locations = {peer.url("/latest.json")};
    s.work = d / "work";
    s.install = qlm_test::dpkg_root(root());
    // Stands in for the real restart: each run appends one line, which restarts() counts.
    s.restart = {"/bin/sh", "-c", "echo neu >> '" + (d / "restarts").string() + "'"};
    // The running version, installed the same way.
    const auto old = qlm_test::make_deb(d.path(), "0.39.2");
    std::vector<std::string> argv = s.install;
    argv.push_back((d / "qlm-box_0.39.2.deb").string());
    // The command goes through a shell, so each argument is put in single quotes; no argument may
    // contain one itself.
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    ASSERT_EQ(std::system((cmd + ">/dev/null").c_str()), 0);
  }
  void TearDown() override { ::unsetenv("QLM_CA_FILE"); }
  fs::path data() const { return d / "data"; }
  fs::path root() const { return d / "root"; }
  std::string installed() const { return qlm_test::read_text(root() / "usr" / "bin" / "qlm-box"); }
  // No file means that no restart has run yet.
  int restarts() const {
    if (!fs::exists(d / "restarts")) return 0;
    const auto t = qlm_test::read_text(d / "restarts");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  // The manifest offers `version` with `entries` as its platforms; the package is served as
  // /paket.deb.
  void offer(const std::string& version, const json& entries, const std::string& package) {
    // One file holds the served package, so a new offer replaces the one before it, as the new
    // route table does.
    qlm_test::write_text(d / "served.deb", package);
    peer.set_routes({{"/latest.json", {{"body", json{{"version", version}, {"platforms", entries}}.dump()}}},
                     {"/paket.deb", {{"body_file", (d / "served.deb").string()}}}});
  }
  // Size and signature are taken from the bytes given, so the entry is right for them; tests spoil
  // single fields afterwards. Another `path` leads to an address the server does not serve.
  json entry(const std::string& bytes, const std::string& path = "/paket.deb") {
    return {{"url", peer.url(path)}, {"signature", qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, bytes)},
            {"size", bytes.size()}};
  }
  void request(const std::string& text) { qlm_test::write_text(data() / "update-request", text); }
  json result() const { return json::parse(qlm_test::read_text(data() / "update-result")); }

  qlm_test::TempDir d;
  qlm_test::HttpPeer peer{qlm_test::HttpPeer::Tls{}, json::object(), kHostUpdaterHost};
  update::HostSettings s;
};

TEST_F(HostUpdater, InstallsTheSignedPackageAndReports) {
  EXPECT_EQ(update::host_update(s), std::nullopt);  // no request: nothing to do
  EXPECT_FALSE(fs::exists(data() / "update-result"));

  const auto deb = qlm_test::make_deb(d.path(), "0.40.0");
  // The entry for the other platform holds values no download could use, so the run succeeds only
  // if it is passed over.
  offer("0.40.0", {{"linux-other", {{"url", "x"}, {"signature", "y"}}}, {kKey, entry(deb)}}, deb);
  request(R"({"ts":1,"version":"0.40.0"})");
  const auto out = update::host_update(s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok) << out->msg;
  // Reads the installed file itself, so the success rests on what dpkg unpacked and not only on
  // the reported text.
  EXPECT_EQ(installed(), "qlm-box 0.40.0\n");
  EXPECT_EQ(restarts(), 1);
  EXPECT_FALSE(fs::exists(data() / "update-request"));
  const json r = result();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["msg"], "Version 0.40.0 installiert.");
  EXPECT_EQ(r["version"], "0.40.0");
  EXPECT_TRUE(r["ts"].is_string());
  EXPECT_EQ(r.begin().key(), "msg");  // parsed back in key order; written as ts, ok, msg
  // Looks at the raw text, because parsing has already lost the order in which the keys were
  // written.
  EXPECT_TRUE(qlm_test::read_text(data() / "update-result").starts_with(R"({"ts":")"));
  EXPECT_TRUE(fs::is_empty(s.work));  // the package is not kept
}

TEST_F(HostUpdater, EveryFailureKeepsTheRunningVersion) {
  const auto deb = qlm_test::make_deb(d.path(), "0.40.0");
  const auto other = qlm_test::make_deb(d.path(), "0.40.1");
  // Gets a folder of its own, since its file name would be the same as that of the good 0.40.0
  // package. Name and version are right, so the refusal comes from dpkg, through the script that
  // exits with 1.
  const auto refused = qlm_test::make_deb(d / "refused", "0.40.0", "#!/bin/sh\necho nein >&2\nexit 1\n");
  const auto stranger = qlm_test::make_deb(d.path(), "0.40.0", "", "anderes");
  // Only the announced size is off, by one byte; the signature still fits the package.
  json cut = entry(deb);
  cut["size"] = deb.size() + 1;
  // A well-formed signature made with the right key, but over one byte more than is served.
  json forged = entry(deb);
  forged["signature"] = qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, deb + "x");
  // `msg` is the start of the expected text, not always the whole of it.
  struct Case {
    std::string request;
    std::string version;
    json platforms;  // null: the manifest answers 404
    std::string served;
    std::string msg;
  };
  const std::string asked = R"({"ts":1,"version":"0.40.0"})";
  // Every row but the ones about the request or the manifest differs from a good update in one
  // point. The packages "0.40.1" and "anderes" are correctly signed, so only a look inside the
  // package can turn them down.
  const Case cases[] = {
      {asked, "0.40.0", {{kKey, forged}}, deb, "Signatur des Updates passt nicht – Update verworfen."},
      {asked, "0.40.0", {{kKey, cut}}, deb,
       "Das Paket hat " + std::to_string(deb.size()) + " Bytes statt " + std::to_string(deb.size() + 1) + "."},
      {asked, "0.40.0", {{"linux-other", entry(deb)}}, deb,
       "Für diesen Rechner (" + kKey + ") gibt es kein Paket in Version 0.40.0."},
      {asked, "0.40.0", {{kKey, entry(deb, "/fehlt.deb")}}, deb, "Download fehlgeschlagen (HTTP 404)"},
      {asked, "0.41.0", {{kKey, entry(deb)}}, deb, "Angefragt war Version 0.40.0, der Server bietet 0.41.0."},
      {asked, "0.40.0", nullptr, deb, "Noch keine Update-Information auf dem Server."},
      {asked, "0.40.0", {{kKey, entry(other)}}, other, "Das Paket enthält Version 0.40.1 statt 0.40.0."},
      {asked, "0.40.0", {{kKey, entry(stranger)}}, stranger, "Das Paket ist kein Paket der Box."},
      {"kein JSON", "0.40.0", {{kKey, entry(deb)}}, deb, "Update-Anfrage unlesbar."},
      {R"({"ts":1})", "0.40.0", {{kKey, entry(deb)}}, deb, "Update-Anfrage unlesbar."},
      {asked, "0.40.0", {{kKey, entry(refused)}}, refused, "Installation fehlgeschlagen: /usr/bin/dpkg: "},
  };
  // All rows share one fixture, so each also relies on the one before having left 0.39.2 in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // With no routes at all the manifest itself is answered with 404.
    if (c.platforms.is_null()) peer.set_routes(json::object());
    else offer(c.version, c.platforms, c.served);
    request(c.request);
    const auto out = update::host_update(s);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->ok);
    // Compares the beginning only, because dpkg's own output follows in the last row. The result
    // file must still hold the full text.
    EXPECT_TRUE(out->msg.starts_with(c.msg)) << out->msg;
    const json r = result();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["msg"], out->msg);
    EXPECT_EQ(installed(), "qlm-box 0.39.2\n");
    EXPECT_EQ(restarts(), 0);
    // The request goes away after a failure too, so the next run does not try the same one again.
    EXPECT_FALSE(fs::exists(data() / "update-request"));
  }
}

// The container form: the new image pulled and the container made anew in the compose folder.
TEST_F(HostUpdater, ContainerFormRunsComposeInItsFolder) {
  fs::create_directories(d / "compose");
  const auto docker = d / "docker";
  // The fake docker logs its working folder and arguments first, and only then fails if the file
  // "refuse" exists. A refused call therefore still shows up in the log.
  qlm_test::write_text(docker, "#!/bin/sh\necho \"$PWD $*\" >> '" + (d / "docker.log").string() +
                                   "'\n[ ! -e '" + (d / "refuse").string() + "' ] || { echo kaputt >&2; exit 1; }\n");
  fs::permissions(docker, fs::perms::owner_all);
  s.docker = docker.string();
  s.compose = d / "compose";
  // The manifest names no platform and the package is empty: this form needs only the version.
  offer("0.40.0", json::object(), "");
  struct Case {
    bool refuse;
    bool ok;
    std::string msg;
    std::string log;
  };
  // The script logs its folder with links resolved, so the expected path must be resolved as well.
  const std::string folder = fs::canonical(d / "compose").string();
  // In the second row the pull fails, and the log must end there: "up -d" may not run after a
  // failed pull.
  const Case cases[] = {
      {false, true, "Version 0.40.0 geladen, Box neu gestartet.", folder + " compose pull\n" + folder + " compose up -d\n"},
      {true, false, "docker compose fehlgeschlagen: " + docker.string() + ": kaputt", folder + " compose pull\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // The script appends, so each row starts with a fresh log.
    fs::remove(d / "docker.log");
    // The file is not removed again, so a refusing row has to come after those that succeed.
    if (c.refuse) qlm_test::write_text(d / "refuse", "");
    request(R"({"ts":1,"version":"0.40.0"})");
    const auto out = update::host_update(s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ok, c.ok);
    EXPECT_EQ(out->msg, c.msg);
    EXPECT_EQ(result()["msg"], c.msg);
    EXPECT_EQ(qlm_test::read_text(d / "docker.log"), c.log);
    EXPECT_FALSE(fs::exists(data() / "update-request"));
  }
  EXPECT_EQ(installed(), "qlm-box 0.39.2\n");  // no package in this form
}

// The box's user owns the data folder; root's writes there never follow a link it planted.
TEST_F(HostUpdater, ResultNeverWrittenThroughALink) {
  qlm_test::write_text(d / "fremd", "unberührt");
  // Both names are planted, the result's and that of the temporary file beside it, since a write
  // through either would reach "fremd".
  fs::create_symlink(d / "fremd", data() / "update-result");
  fs::create_symlink(d / "fremd", data() / "update-result.tmp");
  // A request without a version fails at once, which is the shortest way to a written result: no
  // manifest or package is needed.
  request("{}");
  const auto out = update::host_update(s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->msg, "Update-Anfrage unlesbar.");
  EXPECT_EQ(qlm_test::read_text(d / "fremd"), "unberührt");
  // The link has been replaced by a real file, and its target kept its text.
  EXPECT_FALSE(fs::is_symlink(data() / "update-result"));
  EXPECT_EQ(result()["ok"], false);
}

}  // namespace
