// The relaunch on the update path: the test-key box as the bundle's box installs a package
// signed with the test key from a loopback manifest server, ends with 75, and the app starts
// again from the same bundle path, now the package's version.
#include <sys/stat.h>

#include "app_harness.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/signing.hpp"
#include "qlm_test/zip_maker.hpp"

namespace qlm_app::test {
namespace {

using qlm_test::curl;

TEST(AppRelaunch, AfterAnInstalledUpdateFromTheSameBundlePath) {
  // Port 8790 is fixed below, so the body runs only where this call returns true.
  if (!inside_own_netns("AppRelaunch.AfterAnInstalledUpdateFromTheSameBundlePath")) return;
  const std::string host = "127.0.122.10";
  qlm_test::HttpPeer server(qlm_test::HttpPeer::Tls{}, json::object(), host);
  const std::string app = "KNX Quillmere.app";
  // S_IFREG | 0755 marks the entry as a regular file with execute permission, which the programs
  // need to start once unpacked.
  const auto exec = [](const std::string& name, const fs::path& from) {
    return qlm_test::ZipFile(name, qlm_test::read_text(from), true, "", S_IFREG | 0755);
  };
  const std::string package = qlm_test::make_zip(
      {{app + "/", ""},
       {app + "/Contents/", ""},
       {app + "/Contents/Info.plist", info_plist("0.40.0")},
       {app + "/Contents/MacOS/", ""},
       exec(app + "/Contents/MacOS/QuillmereMain", QLM_BINARY_DIR "/app/headless/qlm-app-headless"),
       exec(app + "/Contents/MacOS/open", QLM_BINARY_DIR "/app/tools/open/open"),
       {app + "/Contents/Resources/", ""},
       exec(app + "/Contents/Resources/qlm-box", QLM_BINARY_DIR "/box/qlm-box-testkey")});
  qlm_test::TempDir files;
  qlm_test::write_text(files / "paket.zip", package);
  // The signature covers the exact bytes of the package, so the zip has to be complete before this
  // point. The URL needs the running server, which is why it started with no routes.
  const json manifest = {
      {"version", "0.40.0"},
      {"notes_de", "Neu"},
      {"platforms",
       {{"macos-x86_64",
         {{"url", server.url("/paket.zip")}, {"signature", qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, package)}}}}}};
  server.set_routes({{"/latest.json", {{"body", manifest.dump()}}}, {"/paket.zip", {{"body_file", (files / "paket.zip").string()}}}});

  AppBundle bundle;
  fs::remove(bundle.box());
  // copy_file throws when the target exists, hence the removal first.
  fs::copy_file(QLM_BINARY_DIR "/box/qlm-box-testkey", bundle.box());
  AppRun run(bundle, {"QLM_UPDATE_MANIFEST=" + server.url("/latest.json"), "QLM_CA_FILE=" + server.ca_file()});
  // Kept from before the update, to tell the relaunched app from this one.
  const int first = run.pid();
  const int child = run.child_pid();
  ASSERT_NE(child, 0);
  ASSERT_TRUE(AppRun::wait_until([&] { return curl(8790, {"/api/health"}).code == 200; }, 15000));
  // Read only after the health reply, since the POST has to carry this run's token.
  const auto token = qlm_test::read_text(run.data() / "app-token");
  const auto r = curl(8790, {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-qlm-app: " + token,
                             "--data", "{}", "/api/update/now"});
  ASSERT_EQ(r.code, 200) << r.body;
  // Exit 75: the app quits without a question, and its process is gone.
  ASSERT_EQ(run.wait_exit(30000), 0) << run.output();
  EXPECT_FALSE(process_alive(first));
  int second = 0;
  ASSERT_TRUE(AppRun::wait_until(
      [&] {
        // Not const: on a mutable object, a missing "box" reads as null and the wait goes on. The
        // state may still name the first process, so only a different pid counts.
        auto s = run.state();
        if (s.contains("pid") && s["pid"] != first) second = s["pid"];
        return second != 0 && s["box"].is_object() && s["box"]["running"] == true;
      },
      30000));
  const auto s = run.state();
  EXPECT_EQ(s["version"], "0.40.0");
  EXPECT_EQ(s["bundle"], bundle.path().string());
  EXPECT_EQ(qlm_test::read_text(bundle.path() / "Contents/Info.plist"), info_plist("0.40.0"));
  // A reply on the port alone could come from another box. The body has to contain the pid that
  // the relaunched app's state gives for its box.
  ASSERT_TRUE(AppRun::wait_until([&] { return curl(8790, {"/api/health"}).body.find(std::to_string(s["box"]["pid"].get<int>())) != std::string::npos; }, 15000));
}

}  // namespace
}  // namespace qlm_app::test
