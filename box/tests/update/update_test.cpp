/*
 * Exercises the update code from the manifest reader and version comparison up to the background
 * loop that checks and installs. The tests that fetch use a local HTTPS peer: a manifest goes out
 * as a route body, is fetched by a blocking check, and its outcome is read back from one
 * process-wide state object. Because that state, the environment variables and the fake time
 * outlive a single test, the fixture clears them around each of its tests. Host updater behaviour
 * is played through files in the data directory, and the loop runs on a clock that jumps, so hours
 * pass without waiting.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "core/loop_clock.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_test/support.hpp"
#include "update/manifest.hpp"

namespace {

using nlohmann::json;
namespace update = qlm_box::update;

// A loopback address shared by the peer and the refused port, so both kinds of location stay on
// this machine.
constexpr const char* kUpdateHost = "127.0.122.1";

// Newer than the 0.39.2 the box reports about itself, so a check that reads it finds an update.
// Tests that need "nothing new" build their own manifest with 0.39.2.
const json kManifest040 = {{"version", "0.40.0"},
                           {"notes_de", "Neu"},
                           {"platforms", {{"macos-x86_64", {{"url", "https://x/p.zip"}, {"signature", "s"}}}}}};

// The manifest is put in as dumped text, not as nested JSON, so the peer's route holds the body as
// a string.
json route(const json& body) { return {{"body", body.dump()}}; }

// Errors carry the path of the field and the position where reading stopped, so the texts are
// compared whole and a change in wording or counting fails here.
TEST(UpdateManifest, ReaderTable) {
  struct Case {
    std::string doc;
    bool ok;
    std::string version_or_error;
  };
  // Columns count from 1 and point at the last character read. In the document with only
  // "platforms" the missing version is known at the closing brace, character 16; a second
  // "version" key is noticed at its closing quote, character 29. Unknown fields such as "x" are
  // skipped, "platforms" may be absent, and "size" is optional but must be a number when given.
  const Case cases[] = {
      {R"({"version":"0.40.0","notes_de":"n","platforms":{"macos-x86_64":{"url":"u","signature":"s"}},"x":1})", true,
       "0.40.0"},
      {R"({"version":"0.40.0"})", true, "0.40.0"},
      {R"({"platforms":{}})", false, "missing field `version` at line 1 column 16"},
      {R"({"version":"0.40.0","version":"0.41.0"})", false, "version: duplicate field `version` at line 1 column 29"},
      {R"({"version":"1","platforms":{"a":{"url":"u","url":"v","signature":"s"}}})", false,
       "platforms.a.url: duplicate field `url` at line 1 column 48"},
      {R"({"version":"1","platforms":{"a":{"url":"u"}}})", false,
       "platforms.a: missing field `signature` at line 1 column 43"},
      {R"({"version":1})", false, "version: invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1"} x)", false, "trailing characters at line 1 column 17"},
      {"  {\"version\":\"1\"}\n ", true, "1"},
      {R"({"version":"1","platforms":{"a":{"url":"u","signature":"s","size":12}}})", true, "1"},
      {R"({"version":"1","platforms":{"a":{"url":"u","signature":"s","size":"12"}}})", false,
       "platforms.a.size: invalid type: string \"12\", expected u64 at line 1 column 70"},
  };
  for (const auto& c : cases) {
    const auto m = update::read_manifest(c.doc);
    // Has to stop the test on a mismatch, since the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(m.has_value(), c.ok) << c.doc;
    EXPECT_EQ(c.ok ? m->version : m.error(), c.version_or_error) << c.doc;
  }
  // A platform key given twice: the later entry counts.
  const auto twice = update::read_manifest(
      R"({"version":"1","platforms":{"macos-x86_64":{"url":"a","signature":"1"},"macos-x86_64":{"url":"b","signature":"2"}}})");
  ASSERT_TRUE(twice) << twice.error();
  // Differs from a field repeated inside one entry, which the table above expects to be an error.
  ASSERT_EQ(twice->platforms.size(), 1u);
  EXPECT_EQ(twice->platforms.at("macos-x86_64").url, "b");
  EXPECT_EQ(twice->platforms.at("macos-x86_64").signature, "2");
}

// Pins down how odd version strings compare; a wrong answer would offer an old version or hide a
// new one.
TEST(UpdateNewer, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 0.39.10 beats 0.39.2, and a longer version beats its own prefix,
  // even 0.39.0 against 0.39. One leading small "v", outer spaces and a plus sign are accepted. A
  // part that is no number or exceeds 4294967295 gives no lead: 0.39.2-rc1 does not beat 0.39.0,
  // while 1.0-beta still beats 0.9 through its first part.
  const Case cases[] = {
      {"0.40.0", "0.39.2", true},    {"0.39.2.1", "0.39.2", true}, {"0.39.0", "0.39", true},
      {"0.39.10", "0.39.2", true},   {"v0.40.0", "0.39.2", true},  {"vv0.40.0", "0.40.0", false},
      {"0.39.2", "0.39.2", false},   {"0.39.2-rc1", "0.39.2", false}, {"0.39.2-rc1", "0.39.0", false},
      {"1.0-beta", "1.0", false},    {"1.0-beta", "0.9", true},    {"0.4294967296", "0.0", false},
      {"0.4294967295", "0.0", true}, {" +1.0 ", "1.0", false},     {" +1.0 ", "0.9", true},
      {"V1.0", "0.1", false},        {"0.-1", "0.0", false},       {"", "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// Gives each test an empty update state and a peer to fetch from. Tests that need the app object
// make it themselves.
class UpdateCheck : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The state is global to the process, so something left by an earlier test could otherwise
    // pass for a result of this one.
    update::detail::reset();
  }
  void TearDown() override {
    // Also runs after a failed ASSERT, which leaves the test body early; variables set there would
    // otherwise reach the next test. Unsetting one that was not set does no harm.
    for (const char* v : {"QLM_CA_FILE", "QLM_UPDATE_MANIFEST", "QLM_PLATFORM"}) ::unsetenv(v);
    qlm_core::clear_fake_now_ms();
    update::detail::reset();
    AppTest::TearDown();
  }
  // A stand-in on HTTPS whose certificate the box trusts through its extra CA file.
  std::unique_ptr<qlm_test::HttpPeer> serve(const json& routes) {
    // The peer has to exist first, because the CA file named in the variable is its own. The
    // caller must hold the returned pointer for as long as it sends requests.
    auto peer = std::make_unique<qlm_test::HttpPeer>(qlm_test::HttpPeer::Tls{}, routes, kUpdateHost);
    ::setenv("QLM_CA_FILE", peer->ca_file().c_str(), 1);
    return peer;
  }
  // Runs the coroutine to its end on the calling thread, so the shared state can be read as soon
  // as this returns.
  static std::expected<void, std::string> check(std::vector<std::string> where) {
    return qlm_core::block_on(update::check(std::move(where)));
  }
  // Returns a copy, so the tests compare a snapshot and hold no reference into the shared state
  // after with() has ended.
  static update::UpdateState view() {
    return update::with([](update::Shared& s) { return s.view; });
  }
};

// With several locations the first good manifest wins, and when none is good one message has to
// stand for all failures.
TEST_F(UpdateCheck, LocationsInOrderWithTheirMessages) {
  auto peer = serve({{"/none", json::object()},  // no "version"
                     {"/good", route(kManifest040)},
                     {"/broken", {{"status", 500}}}});
  // Kept as a named object so that the port stays reserved for the whole table and connections to
  // it keep being refused.
  const qlm_test::RefusedPort refused(kUpdateHost);
  const std::string closed = "https://" + std::string(kUpdateHost) + ":" + std::to_string(refused.port()) + "/m";
  struct Case {
    std::vector<std::string> where;
    std::string error;  // empty: success
  };
  // A real failure outranks a missing file in either order: refused then missing, and missing then
  // refused, both report the connection. HTTP 500 also survives a later missing file. The "not
  // there yet" text appears when both locations are merely missing. An unreadable manifest does
  // not end the search, as the last row succeeds through its second location.
  const Case cases[] = {
      {{peer->url("/missing"), peer->url("/missing2")}, "Noch keine Update-Information auf dem Server."},
      {{closed, peer->url("/missing")}, "Server nicht erreichbar (Connection Failed)"},
      {{peer->url("/missing"), closed}, "Server nicht erreichbar (Connection Failed)"},
      {{peer->url("/broken"), peer->url("/missing")}, "Server nicht erreichbar (HTTP 500)"},
      {{peer->url("/none")}, "Update-Information unlesbar"},
      {{peer->url("/none"), peer->url("/good")}, ""},
  };
  for (const auto& c : cases) {
    const auto r = check(c.where);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Must end the test when the check succeeded, because error() may be read only on a failed
      // result.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const auto log = peer->requests();
  ASSERT_FALSE(log.empty());
  // The last row asked for "/none" and then "/good", so the final request shows that the search
  // went on.
  EXPECT_EQ(log.back().path, "/good");
  EXPECT_EQ(log.back().header("User-Agent"), "knx-quillmere/0.39.2");
}

// Checks the limit from both sides, as an error by one would pass a test with a single chain.
TEST_F(UpdateCheck, FiveRedirectsFollowedNotSix) {
  json routes = {{"/m", route(kManifest040)}};
  // Builds a chain in which each stop points to the next and r6 points to the manifest. Starting
  // at r2 takes five redirects, starting at r1 takes six.
  for (int i = 1; i <= 6; ++i)
    routes["/r" + std::to_string(i)] = {{"status", 302},
                                        {"headers", {{"Location", i == 6 ? "/m" : "/r" + std::to_string(i + 1)}}}};
  auto peer = serve(routes);
  EXPECT_TRUE(check({peer->url("/r2")}));  // r2 ... r6, then the manifest: 5 redirects
  const auto six = check({peer->url("/r1")});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "Server nicht erreichbar (Too Many Redirects)");
}

// Runs three checks in a row on the same state, since what matters is what each one keeps or
// clears from the one before.
TEST_F(UpdateCheck, OutcomeInTheState) {
  auto peer = serve({{"/m", route(kManifest040)}});
  // A fixed time makes the "checked" stamp comparable exactly.
  qlm_core::set_fake_now_ms(1'000'000);
  ASSERT_TRUE(check({peer->url("/m")}));
  auto v = view();
  EXPECT_EQ(v.available, "0.40.0");
  EXPECT_EQ(v.notes, "Neu");
  EXPECT_EQ(v.checked, 1'000'000);
  EXPECT_EQ(v.error, std::nullopt);
  // The manifest itself stays in the shared state beside the view, as long as it is newer than the
  // running version.
  EXPECT_TRUE(update::with([](update::Shared& s) { return s.manifest.has_value(); }));

  // A failed check keeps what the last good one found, and says why.
  qlm_core::set_fake_now_ms(2'000'000);
  ASSERT_FALSE(check({peer->url("/gone")}));
  v = view();
  EXPECT_EQ(v.available, "0.40.0");
  EXPECT_EQ(v.notes, "Neu");
  EXPECT_EQ(v.error, "Noch keine Update-Information auf dem Server.");
  // The stamp moves on after a failure too: it tells when the box last looked, not when it last
  // succeeded.
  EXPECT_EQ(v.checked, 2'000'000);
  EXPECT_FALSE(v.busy);

  // The running version itself: nothing available any more, the error cleared.
  peer->set_routes({{"/m", route({{"version", "0.39.2"}, {"notes_de", "Alt"}})}});
  ASSERT_TRUE(check({peer->url("/m")}));
  v = view();
  EXPECT_EQ(v.available, std::nullopt);
  EXPECT_EQ(v.notes, std::nullopt);
  EXPECT_EQ(v.error, std::nullopt);
  // The stored manifest has to go together with the view, or an install could still find a version
  // that is no longer offered.
  EXPECT_FALSE(update::with([](update::Shared& s) { return s.manifest.has_value(); }));
}

// The variable replaces the built-in list instead of being added to it. Nothing is fetched here;
// only the list is compared.
TEST_F(UpdateCheck, OwnManifestLocationAlone) {
  ::setenv("QLM_UPDATE_MANIFEST", "https://127.0.122.1:9/latest.json", 1);
  EXPECT_EQ(update::locations(), std::vector<std::string>{"https://127.0.122.1:9/latest.json"});
  ::unsetenv("QLM_UPDATE_MANIFEST");
  const auto built_in = update::locations();
  // The order is fixed as well: the release page comes first and the download page second.
  ASSERT_EQ(built_in.size(), 2u);
  EXPECT_TRUE(built_in[0].starts_with("https://"));
  EXPECT_TRUE(built_in[0].ends_with("/brennick/knx-quillmere-releases/releases/latest/download/latest.json"));
  EXPECT_TRUE(built_in[1].ends_with("/downloads/knx-quillmere/latest.json"));
}

// Sets a file's modification time to Unix ms.
void set_mtime(const std::filesystem::path& p, std::int64_t ms) {
  // utimes() takes the access time and then the modification time, each as seconds plus
  // microseconds. For 1'700'000'000'010 ms that is 1'700'000'000 s and 10'000 us; without the
  // split the 10 ms that make a result newer would be lost.
  const timeval t[2] = {{ms / 1000, (ms % 1000) * 1000}, {ms / 1000, (ms % 1000) * 1000}};
  // ASSERT needs a function returning void, and it leaves just this helper, not the test that
  // called it.
  ASSERT_EQ(::utimes(p.c_str(), t), 0);
}

// A request to the host updater is answered through files, so state() works out from them and the
// time whether the update is still running.
TEST_F(UpdateCheck, StateWithTheHostUpdatersFiles) {
  const std::int64_t t = 1'700'000'000'000;
  struct Case {
    const char* what;
    bool request_file;
    // Without a value no result file is written, which stands for an updater that has not
    // answered.
    std::optional<std::int64_t> result_at;  // "update-result" written with this time
    const char* result_text;
    std::int64_t now;
    bool busy;
    json step;
    json error;
    json last;
  };
  const json done = {{"ok", true}, {"ts", 5}};
  const std::string silent =
      "Der Update-Dienst am Rechner hat nicht reagiert. Läuft knx-quillmere-update.path? (sudo sh install.sh nochmal "
      "ausführen)";
  // The request counts as done when its file is gone and the result is at least as new as the
  // request, so equal times suffice. While the request file remains, even a newer result leaves it
  // busy. More than 600'000 ms without an answer ends the wait with an error but keeps the step.
  // "last" shows the result file's content whatever its age, or null if it is no JSON.
  const Case cases[] = {
      {"pending, older result", true, t - 1000, R"({"ok":true,"ts":5})", t + 1000, true, "Anfrage", nullptr, done},
      {"newer result, request gone", false, t + 10, R"({"ok":true,"ts":5})", t + 1000, false, nullptr, nullptr, done},
      {"equal time counts", false, t, R"({"ok":true,"ts":5})", t + 1000, false, nullptr, nullptr, done},
      {"result newer but request still there", true, t + 10, R"({"ok":true,"ts":5})", t + 1000, true, "Anfrage",
       nullptr, done},
      {"silent for 600001 ms", true, std::nullopt, "", t + 600'001, false, "Anfrage", silent, nullptr},
      {"600000 ms are not yet too long", true, std::nullopt, "", t + 600'000, true, "Anfrage", nullptr, nullptr},
      {"result no JSON", true, t - 1000, "kaputt", t + 1000, true, "Anfrage", nullptr, nullptr},
  };
  auto app = make_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts without the files of the row before; remove() accepts a file that is not
    // there.
    std::filesystem::remove(dir / "update-request");
    std::filesystem::remove(dir / "update-result");
    if (c.request_file) qlm_test::write_text(dir / "update-request", R"({"ts":1,"version":"0.40.0"})");
    if (c.result_at) {
      qlm_test::write_text(dir / "update-result", c.result_text);
      // Must come after the write, which sets the modification time to the real present.
      set_mtime(dir / "update-result", *c.result_at);
    }
    // Puts the state where it stands just after a request was made at time t, without running an
    // install.
    update::with([&](update::Shared& s) {
      s = {};
      s.view.busy = true;
      s.view.step = "Anfrage";
      s.host_request = t;
    });
    qlm_core::set_fake_now_ms(c.now);
    const json got = update::state(*app);
    EXPECT_EQ(got["update"]["busy"], c.busy);
    EXPECT_EQ(got["update"]["step"], c.step);
    EXPECT_EQ(got["update"]["error"], c.error);
    EXPECT_EQ(got["last"], c.last);
  }
}

// Compares the whole object as text, so an added, renamed or missing key shows up at once.
TEST_F(UpdateCheck, StateObjectAndAutoSwitch) {
  auto app = make_app();
  update::with([](update::Shared& s) {
    s.view.available = "0.40.0";
    s.view.checked = 7;
  });
  ::setenv("QLM_PLATFORM", "Docker", 1);
  // The dump is stable because nlohmann::json keeps object keys sorted. The platform variable
  // makes this a container, which selects the docker command, and without ".updater" the method is
  // "manual".
  EXPECT_EQ(update::state(*app).dump(),
            R"({"auto_update":true,"check_updates":true,"command":"docker compose pull && docker compose up -d",)"
            R"("last":null,"method":"manual","update":{"available":"0.40.0","busy":false,"checked":7,"error":null,)"
            R"("notes":null,"step":null},"version":"0.39.2"})");
  ASSERT_TRUE(update::set_auto(*app, false));
  EXPECT_EQ(update::state(*app)["auto_update"], false);
  EXPECT_NE(qlm_test::read_text(dir / "config.json").find("\"auto_update\": false"), std::string::npos);
  // A save that fails keeps the switch in memory.
  std::filesystem::create_directory(dir / "config.json.tmp");
  // A directory that is not empty now holds the name of the temporary file, so the save cannot
  // write there or simply replace it.
  qlm_test::write_text(dir / "config.json.tmp" / "x", "");
  const auto failed = update::set_auto(*app, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Konfiguration nicht gespeichert: ")) << failed.error();
  EXPECT_EQ(update::state(*app)["auto_update"], true);
}

// The form the box was put in decides the command of a manual update.
TEST(UpdateForm, DecisionAndCommand) {
  using F = update::Form;
  using P = std::optional<std::string>;
  struct Case {
    const char* platform;
    P install;
    F form;
  };
  // "Docker" decides before the install kind is looked at, so "deb" inside a container is still a
  // container. An install kind that is absent or unknown falls back to a checkout.
  const Case cases[] = {
      {"Docker", P("deb"), F::container}, {"Docker", std::nullopt, F::container}, {"Linux", P("deb"), F::deb},
      {"Linux", P("make-install"), F::make_install}, {"Linux", std::nullopt, F::checkout},
      {"Linux", P("anders"), F::checkout},       {"Mac-App", std::nullopt, F::checkout},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::detail::form(c.platform, c.install), c.form) << c.platform << " " << c.install.value_or("-");

  const std::filesystem::path program = "/home/ich/qlm-box/build/box/qlm-box";
#if defined(__aarch64__)
  // The package name follows the processor the test was built for, spelled as Debian does.
  const std::string arch = "arm64";
#else
  const std::string arch = "amd64";
#endif
  struct Command {
    F form;
    std::filesystem::path program;
    P version;
    std::string text;
  };
  // The checkout folder is the program's path without its last three parts:
  // /home/ich/qlm-box/build/box/qlm-box gives /home/ich/qlm-box. A path with a space or an
  // apostrophe is quoted for the shell, and the apostrophe closes the quotes, is escaped and opens
  // them again. With no program path there is no "cd", and a deb command without a version shows a
  // placeholder.
  const Command commands[] = {
      {F::container, program, P("0.40.0"), "docker compose pull && docker compose up -d"},
      {F::deb, program, P("0.40.0"), "sudo apt install ./qlm-box_0.40.0_" + arch + ".deb"},
      {F::deb, program, std::nullopt, "sudo apt install ./qlm-box_<Version>_" + arch + ".deb"},
      {F::make_install, "/usr/local/bin/qlm-box", P("0.40.0"),
       "git pull && make box && sudo make install && sudo systemctl restart qlm-box"},
      {F::checkout, program, P("0.40.0"), "cd /home/ich/qlm-box && git pull && make run"},
      {F::checkout, "/home/ich/mein box/build/box/qlm-box", std::nullopt, "cd '/home/ich/mein box' && git pull && make run"},
      {F::checkout, "/home/it's/b/box/qlm-box", std::nullopt, R"(cd '/home/it'\''s' && git pull && make run)"},
      {F::checkout, "", std::nullopt, "git pull && make run"},
  };
  for (const auto& c : commands) EXPECT_EQ(update::detail::command(c.form, c.program, c.version), c.text);
}

// The method depends on where the program really lies on disk, so the test builds a small app
// bundle and a loose copy.
TEST(UpdateMethod, Table) {
  qlm_test::TempDir d;
  const auto data = d / "data";
  const auto resources = d / "KNX Quillmere.app" / "Contents" / "Resources";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(resources);
  std::filesystem::create_directories(d / "elsewhere");
  // The running test program serves as a ready executable to copy; its content plays no part.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::copy_file(self, resources / "qlm-box");
  std::filesystem::copy_file(self, d / "elsewhere" / "qlm-box");
  std::filesystem::create_symlink(resources / "qlm-box", d / "elsewhere" / "link");
  const auto bundled = resources / "qlm-box";
  const auto loose = d / "elsewhere" / "qlm-box";
  using P = std::optional<std::string>;
  // The bundle is found by the real place of the program, so a link from outside counts as inside.
  // A loose copy, another platform or a program that does not exist gives no bundle.
  EXPECT_EQ(update::detail::mac_bundle(P("Mac-App"), bundled), d / "KNX Quillmere.app");
  EXPECT_EQ(update::detail::mac_bundle(P("Mac-App"), d / "elsewhere" / "link"), d / "KNX Quillmere.app");
  EXPECT_EQ(update::detail::mac_bundle(P("Mac-App"), loose), std::nullopt);
  EXPECT_EQ(update::detail::mac_bundle(P("Docker"), bundled), std::nullopt);
  EXPECT_EQ(update::detail::mac_bundle(P("Mac-App"), d / "KNX Quillmere.app" / "Contents" / "Resources" / "nope"),
            std::nullopt);

  struct Case {
    P platform;
    std::filesystem::path program;
    const char* updater;  // "", "file" or "folder"
    int method;
  };
  // The order of the questions shows in the rows: "Windows-Store" gives 2 even with a bundle and
  // an ".updater" present, and a Mac app in its bundle gives 0 with or without one. For the others
  // ".updater" gives 4, be it file or folder, and its absence 5. A bundle without the platform
  // name does not count.
  const Case cases[] = {
      {"Windows-Store", bundled, "file", 2}, {"Mac-App", bundled, "file", 0}, {"Mac-App", bundled, "", 0},
      {"Mac-App", loose, "", 5},            {"Mac-App", loose, "file", 4},   {"Mac-App", loose, "folder", 4},
      {std::nullopt, bundled, "", 5},        {"Docker", loose, "folder", 4},
  };
  for (const auto& c : cases) {
    // remove_all() because the row before may have left a file, a folder or nothing.
    std::filesystem::remove_all(data / ".updater");
    if (std::string(c.updater) == "file") qlm_test::write_text(data / ".updater", "");
    if (std::string(c.updater) == "folder") std::filesystem::create_directory(data / ".updater");
    EXPECT_EQ(update::detail::method(c.platform, c.program, data), c.method)
        << c.platform.value_or("-") << " " << c.program << " " << c.updater;
  }
}

// The loop's clock: a wait returns at once with the clock moved on to its end.
class JumpClock final : public qlm_box::LoopClock {
 public:
  std::int64_t mono_ms() override { return now; }
  boost::asio::awaitable<void> sleep_until(std::int64_t t) override {
    // Noted before the clock moves, and also when the time has already passed, so the list shows
    // each wait as the loop asked for it.
    waits.push_back(t);
    // The clock must not run backwards when asked for a time gone by.
    if (t > now) now = t;
    co_return;
  }
  // Starts at zero, so the recorded waits read directly as time since the start.
  std::int64_t now = 0;
  std::vector<std::int64_t> waits;
};

TEST_F(UpdateCheck, LoopChecksAt120sThenHourly) {
  auto peer = serve({{"/m", route({{"version", "0.39.2"}})}});
  struct Case {
    bool check_updates;
    int passes;  // at 120 s, 720 s, 1320 s ... after the start
    int requests;
  };
  // Passes come every 600 s from 120 s on, but a request is due only once 3600 s have gone by
  // since the last one. With checks switched off, eight passes send nothing.
  const Case cases[] = {
      {false, 8, 0},
      {true, 1, 1},
      {true, 6, 1},  // the sixth pass, at 3120 s, is less than 3600 s after the first check
      {true, 7, 2},  // the seventh, at 3720 s, is not
  };
  for (const auto& c : cases) {
    qlm_box::Config config;
    config.check_updates = c.check_updates;
    auto app = make_app(config);
    // The peer counts over all rows, so each row looks at the difference.
    const int before = peer->hits("/m");
    JumpClock clock;
    qlm_core::block_on(update::detail::loop(app, clock, std::vector<std::string>{peer->url("/m")}, c.passes));
    EXPECT_EQ(peer->hits("/m") - before, c.requests) << c.check_updates << " " << c.passes;
    // The first pass 120 s after the start, each next one 600 s after the end of the last.
    ASSERT_EQ(clock.waits.size(), static_cast<std::size_t>(c.passes) + 1);
    // The jumping clock stands still during a pass, so its end equals its start and the steps come
    // out exact.
    for (int i = 0; i <= c.passes; ++i) EXPECT_EQ(clock.waits[i], 120'000 + i * 600'000);
  }
}

}  // namespace

namespace {

// A refused install is used to show that the loop tried one, since the refusal leaves a row in the
// decision log and nothing gets installed.
TEST_F(UpdateCheck, LoopInstallsAutomaticallyOrLogsTheRefusal) {
  auto peer = serve({{"/m", route(kManifest040)}});
  ::setenv("QLM_UPDATE_MANIFEST", peer->url("/m").c_str(), 1);
  struct Case {
    bool auto_update;
    bool updater;  // method 4 with ".updater", else 5
    std::vector<std::string> decisions;
  };
  const std::string refused = "system | Automatisches Update nicht möglich | Anfrage nicht geschrieben: ";
  const Case cases[] = {
      {true, false, {}},   // method 5: nothing tried
      {false, true, {}},   // switched off
      {true, true, {refused}},
  };
  for (const auto& c : cases) {
    // Otherwise the version found in the row before would still be in the state.
    update::detail::reset();
    std::filesystem::remove_all(dir / ".updater");
    // The row before may have left a directory with content here, which remove() would not delete.
    std::filesystem::remove_all(dir / "update-request");
    if (c.updater) {
      qlm_test::write_text(dir / ".updater", "");
      std::filesystem::create_directories(dir / "update-request" / "x");  // the request cannot be written
    }
    qlm_box::Config config;
    config.auto_update = c.auto_update;
    auto app = make_app(config);
    JumpClock clock;
    qlm_core::block_on(update::detail::loop(app, clock, std::vector<std::string>{peer->url("/m")}, 1));
    std::vector<std::string> got;
    // Rows of other kinds are passed over. The rest is cut to the length of the expected start,
    // since the system's own error text follows it.
    for (const auto& row : decision_rows(*app))
      if (row.find("Automatisches Update") != std::string::npos) got.push_back(row.substr(0, refused.size()));
    EXPECT_EQ(got, c.decisions) << c.auto_update << c.updater;
    // An attempt that was refused must release the busy flag, or the box would appear to be
    // updating for good.
    EXPECT_FALSE(update::with([](update::Shared& s) { return s.view.busy; }));
  }
}

}  // namespace
