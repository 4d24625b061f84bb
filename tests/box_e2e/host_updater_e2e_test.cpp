// The host updater program with the running box: the box's request through POST /api/update/now,
// the updater run as its path unit would start it (installing with dpkg into a folder of the
// test's own), and GET /api/update reporting the result; manifest and packages on a local
// HTTPS stand-in, signed with the build's test key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/deb_maker.hpp"
#include "qlm_test/signing.hpp"
#include "qlm_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlm_box::test::Box;
using qlm_box::test::write_login_file;
using qlm_test::curl;

// Sent as the x-qlm-app header and also given to the box as QLM_APP_TOKEN, so both sides hold the
// same 40 characters.
const std::string kHostToken(40, 'h');
#if defined(__aarch64__)
// Key under "platforms" in the manifest, fixed at compile time; a build for any target other than
// aarch64 takes the x86_64 name.
const std::string kPlatform = "linux-aarch64";
#else
const std::string kPlatform = "linux-x86_64";
#endif

// Calls the box with the app token and parses the reply. A POST carries an empty JSON object as
// its body. The HTTP status is not looked at: a reply that is not JSON makes json::parse throw,
// which fails the test.
json api(const Box& box, const std::string& method, const std::string& path) {
  std::vector<std::string> args{"-H", "x-qlm-app: " + kHostToken};
  if (method == "POST") args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}"});
  args.push_back(path);
  return json::parse(curl(box.port(), args).body);
}

TEST(HostUpdaterE2E, RequestInstallAndReport) {
  qlm_test::TempDir d;
  qlm_test::HttpPeer peer(qlm_test::HttpPeer::Tls{}, json::object(), "127.0.122.22");
  const auto deb = qlm_test::make_deb(d.path(), "0.40.0");
  qlm_test::write_text(d / "served.deb", deb);
  // Replaces the peer's routes with a manifest carrying the given signature. Package bytes and
  // size stay the same in both cases, so the signature is the only thing that differs.
  const auto offer = [&](const std::string& signature) {
    const json manifest = {
        {"version", "0.40.0"},
        {"platforms", {{kPlatform, {{"url", peer.url("/qlm-box.deb")}, {"signature", signature}, {"size", deb.size()}}}}}};
    peer.set_routes({{"/latest.json", {{"body", manifest.dump()}}},
                     {"/qlm-box.deb", {{"body_file", (d / "served.deb").string()}}}});
  };
  // The words of the dpkg command, joined with spaces into the one string that QLM_UPDATER_INSTALL
  // takes.
  std::string install;
  for (const auto& w : qlm_test::dpkg_root(d / "root")) install += w + " ";

  Box box;
  box.use_program(QLM_BINARY_DIR "/box/qlm-box-testkey");
  write_login_file(box.data());
  qlm_test::write_text(box.data() / ".updater", "");
  // The environment has to be set before serve(), because a running process does not pick up later
  // changes.
  box.set_env("QLM_UPDATE_MANIFEST=" + peer.url("/latest.json"));
  box.set_env("QLM_CA_FILE=" + peer.ca_file());
  box.set_env("QLM_APP_TOKEN=" + kHostToken);
  ASSERT_FALSE(box.serve().empty());

  // Starts a new updater on the box's own data folder, where the request file lies, and returns
  // its exit status after at most 60 s. /bin/true as the restart command does nothing and
  // succeeds, so the same box process serves both cases.
  const auto run_updater = [&] {
    qlm_test::Process updater({QLM_BINARY_DIR "/box/qlm-box-updater-testkey"},
                              {"QLM_DATA=" + box.data().string(), "QLM_UPDATE_MANIFEST=" + peer.url("/latest.json"),
                               "QLM_CA_FILE=" + peer.ca_file(), "QLM_UPDATER_INSTALL=" + install,
                               "QLM_UPDATER_RESTART=/bin/true", "QLM_UPDATER_WORK=" + (d / "work").string()});
    return updater.wait(60000);
  };
  struct Case {
    std::string signature;
    int status;
    bool ok;
    std::string msg;
  };
  // The second signature is made with the right key but over the package plus one byte, so it is
  // well formed and still does not match. The good case comes first, as the file check at the
  // loop's end needs an installed package.
  const Case cases[] = {
      {qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, deb), 0, true, "Version 0.40.0 installiert."},
      {qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, deb + "x"), 1, false,
       "Signatur des Updates passt nicht – Update verworfen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    offer(c.signature);
    EXPECT_EQ(api(box, "POST", "/api/update/now"), json({{"ok", true}, {"result", nullptr}}));
    const json pending = api(box, "GET", "/api/update");
    EXPECT_EQ(pending["method"], "host");
    EXPECT_EQ(pending["update"]["busy"], true);
    ASSERT_TRUE(fs::exists(box.data() / "update-request"));

    EXPECT_EQ(run_updater(), c.status);
    const json done = api(box, "GET", "/api/update");
    EXPECT_EQ(done["update"]["busy"], false);
    EXPECT_EQ(done["update"]["step"], nullptr);
    // Stays null for the refused package too: the failure shows under "last", with the version
    // that was offered.
    EXPECT_EQ(done["update"]["error"], nullptr);
    EXPECT_EQ(done["last"]["ok"], c.ok);
    EXPECT_EQ(done["last"]["msg"], c.msg);
    EXPECT_EQ(done["last"]["version"], "0.40.0");
    // The request must be gone after a failure as well; a leftover file would let the next round's
    // exists check pass without a new request.
    EXPECT_FALSE(fs::exists(box.data() / "update-request"));
    // The first run installed the package; the forged one changed nothing.
    EXPECT_EQ(qlm_test::read_text(d / "root" / "usr" / "bin" / "qlm-box"), "qlm-box 0.40.0\n");
  }
  EXPECT_EQ(box.stop(SIGINT), 0);
}

}  // namespace
