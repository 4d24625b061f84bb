// The KNX routes served by the box's HTTP server on loopback and spoken to with curl: the
// mapping operations as one table, the ids, the input mark, a failing save and the download
// of the ETS export.
#include "knx/routes.hpp"
#include "knx/gas.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "core/app_fixture.hpp"
#include "http/server.hpp"
#include "qlm_test/curl.hpp"

namespace {

using qlm_box::knx::Mapping;
using qlm_test::curl;
using qlm_test::Reply;

// A test calls serve() first and then talks to the routes through send(), while it reads or
// changes the state behind them directly through `app`. A test that needs no HTTP builds `app`
// itself and leaves `server` null.
class KnxRoutes : public AppTest {
 protected:
  void TearDown() override {
    // The server's coroutine runs on other threads, so it is stopped and awaited before the base
    // class clears up and the members go away. Without the wait, run() could still be using the
    // server while it is destroyed. A test that never called serve() skips this.
    if (server) {
      server->stop();
      EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    AppTest::TearDown();
  }

  // The units given here matter to the mapping tests: the factor of a new mapping without one
  // depends on the datapoint's unit and the chosen type. "quillmere.wallbox_mode" is the one
  // datapoint here that accepts the input mark.
  void serve(qlm_box::Config config = {}) {
    app = make_app(std::move(config));
    app->registry.set("wr.p", "PV-Leistung", "W", "test", 1200);
    app->registry.set("wr.e", "Ertrag", "Wh", "test", 5000);
    app->registry.set("wr.kw", "Leistung", "kW", "test", 1.2);
    app->registry.set("quillmere.wallbox_mode", "Lademodus", "", "test", 1);
    qlm_box::http::Router r;
    qlm_box::knx::add_routes(r, app);
    server = std::make_unique<qlm_box::http::Server>(std::move(r), qlm_box::http::Guard{});
    // Port 0 lets the system choose a free port, so the real number can be read only after the
    // bind.
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    port = server->local_port();
    // The future becomes ready when run() ends, which is what TearDown waits for.
    done = boost::asio::co_spawn(qlm_core::io(), server->run(), boost::asio::use_future);
  }

  Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args{"-X", method};
    // A call without a body carries neither the content type nor a data option, as the DELETE and
    // GET calls need it.
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back(path);
    return curl(port, args);
  }

  // The mappings are copied into a member, so the returned pointer outlives the call without
  // holding the configuration's lock. It is valid until the next stored(), which replaces the
  // copy. An unknown id gives null.
  const Mapping* stored(const std::string& id) {
    mappings = app->config.copy().mappings;
    for (const auto& m : mappings)
      if (m.id == id) return &m;
    return nullptr;
  }

  std::shared_ptr<qlm_box::App> app;
  std::unique_ptr<qlm_box::http::Server> server;
  std::future<void> done;
  std::uint16_t port = 0;
  std::vector<Mapping> mappings;
};

const std::string kAskType =
    R"({"error":"Für diese Gruppenadresse ist kein Datenpunkttyp bekannt. Bitte angeben, z. B. 9.024."})";
const std::string kUsed = R"({"error":"Diese Gruppenadresse wird bereits von der Box beschrieben."})";

// The rows run in order against one box and build on each other: ids, used addresses and input
// marks left by one row decide the reply to later ones. A row put in between can shift the
// expected ids.
TEST_F(KnxRoutes, Mappings) {
  serve();
  // The first address has a type, so a mapping to it may leave out dpt and gets 9.024 from
  // "DPST-9-24". The second is known but has no type, so it must be asked for, just like an
  // address that is not in the list.
  app->knx.lock()->gas = {{"1/2/9", "PV", "DPST-9-24", ""}, {"1/4/1", "Ohne Typ", std::nullopt, ""}};
  struct Case {
    std::string method, path, body;
    std::string reply;
    // For an added or changed mapping: its ga, dpt, factor and input mark as stored.
    std::optional<Mapping> then = std::nullopt;
  };
  // The minimum change of 0.0 and the cycle of 300 s are the defaults, since no row sends either
  // of them.
  const auto m = [](std::string id, std::string dp, std::string ga, std::string dpt, double factor, bool input) {
    return Mapping{std::move(id), std::move(dp), std::move(ga), std::move(dpt), factor, 0.0, 300, input};
  };
  const std::string add = "/api/knx/mappings";
  // Without a factor in the body, W to 9.024 and Wh to 13.013 give 0.001, while kW to 9.024 and W
  // to 14.056 give 1.0; a factor sent by the caller, such as 2, is kept. Types and addresses are
  // stored in one form: "DPST-13-13" becomes "13.013" and "+01/3/7" becomes "1/3/7". A refused add
  // uses up no number, so m2 follows m1 after six refusals.
  const Case cases[] = {
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/2/9"})", R"({"ok":true,"result":"m1"})",
       m("m1", "wr.p", "1/2/9", "9.024", 0.001, false)},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/3/1"})", kAskType},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/4/1","dpt":null})", kAskType},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/3/1","dpt":"DPT-10"})",
       R"({"error":"Datenpunkttyp 10.xxx wird noch nicht unterstützt."})"},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/3/1","dpt":""})", R"({"error":"Datenpunkttyp nicht lesbar"})"},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/2","dpt":"9.001"})",
       R"({"error":"Bitte eine Gruppenadresse im Format 1/2/3 angeben."})"},
      {"POST", add, R"({"datapoint":"wr.none","ga":"1/3/1","dpt":"9.001"})",
       R"({"error":"Diesen Datenpunkt gibt es nicht."})"},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/3/2","dpt":"14.056"})", R"({"ok":true,"result":"m2"})",
       m("m2", "wr.p", "1/3/2", "14.056", 1.0, false)},
      {"POST", add, R"({"datapoint":"wr.e","ga":"1/3/3","dpt":"DPST-13-13"})", R"({"ok":true,"result":"m3"})",
       m("m3", "wr.e", "1/3/3", "13.013", 0.001, false)},
      {"POST", add, R"({"datapoint":"wr.kw","ga":"1/3/4","dpt":"9.024"})", R"({"ok":true,"result":"m4"})",
       m("m4", "wr.kw", "1/3/4", "9.024", 1.0, false)},
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/3/5","dpt":"9.024","factor":2,"id":"x"})",
       R"({"ok":true,"result":"m5"})", m("m5", "wr.p", "1/3/5", "9.024", 2.0, false)},
      // The input mark asked for a device's value: added without it.
      {"POST", add, R"({"datapoint":"wr.p","ga":"1/3/6","dpt":"9.001","input":true})", R"({"ok":true,"result":"m6"})",
       m("m6", "wr.p", "1/3/6", "9.001", 1.0, false)},
      {"POST", add, R"({"datapoint":"quillmere.wallbox_mode","ga":"+01/3/7","dpt":"5.010","input":true})",
       R"({"ok":true,"result":"m7"})", m("m7", "quillmere.wallbox_mode", "1/3/7", "5.010", 1.0, true)},
      // An address is compared by what it names.
      {"POST", add, R"({"datapoint":"wr.p","ga":"01/2/9","dpt":"9.024"})", kUsed},
      {"POST", add, R"({"datapoint":"wr.p","ga":" 1/3/7 ","dpt":"9.024"})", kUsed},
      // Removed, the number comes back.
      {"DELETE", add + "/m7", "", R"({"ok":true,"result":null})"},
      {"POST", add, R"({"datapoint":"quillmere.wallbox_mode","ga":"1/3/8","dpt":"5.010"})",
       R"({"ok":true,"result":"m7"})", m("m7", "quillmere.wallbox_mode", "1/3/8", "5.010", 1.0, false)},
      // The input mark: only for the box's settings; cleared always; anything but true clears.
      {"POST", add + "/m2/input", R"({"input":true})", R"({"error":"Dieser Wert lässt sich nicht vom KNX aus setzen."})",
       m("m2", "wr.p", "1/3/2", "14.056", 1.0, false)},
      {"POST", add + "/m2/input", R"({"input":false})", R"({"ok":true,"result":{"ok":true}})"},
      {"POST", add + "/m7/input", R"({"input":true})", R"({"ok":true,"result":{"ok":true}})",
       m("m7", "quillmere.wallbox_mode", "1/3/8", "5.010", 1.0, true)},
      {"POST", add + "/m7/input", R"({})", R"({"ok":true,"result":{"ok":true}})",
       m("m7", "quillmere.wallbox_mode", "1/3/8", "5.010", 1.0, false)},
      {"POST", add + "/m7/input", R"({"input":true})", R"({"ok":true,"result":{"ok":true}})"},
      {"POST", add + "/m7/input", R"({"input":"true"})", R"({"ok":true,"result":{"ok":true}})",
       m("m7", "quillmere.wallbox_mode", "1/3/8", "5.010", 1.0, false)},
      {"POST", add + "/m99/input", R"({"input":false})", R"({"error":"Zuordnung nicht gefunden"})"},
  };
  for (const auto& c : cases) {
    const auto r = send(c.method, c.path, c.body);
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
    // The status follows from the reply: a body that starts with the "ok" key goes with 200, an
    // error text with 400.
    EXPECT_EQ(r.code, c.reply.starts_with(R"({"ok")") ? 200 : 400) << c.body;
    // Rows without `then` check the reply alone. The others also look at the stored mapping, which
    // shows for example that a refused input mark left m2 as it was.
    if (c.then) {
      const Mapping* got = stored(c.then->id);
      ASSERT_NE(got, nullptr) << c.body;
      EXPECT_EQ(*got, *c.then) << c.body;
    }
  }

  // An unknown id: nothing saved.
  const std::string file = qlm_test::read_text(dir / "config.json");
  const auto r = send("DELETE", add + "/m99");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.body, R"({"error":"Zuordnung nicht gefunden"})");
  // The file's text is compared with the copy taken just before the call, so a save with changed
  // content would show.
  EXPECT_EQ(qlm_test::read_text(dir / "config.json"), file);
}

TEST_F(KnxRoutes, NextId) {
  serve();
  // The made-up mappings get addresses 2/0/0, 2/0/1 and so on, which keeps them clear of the 1/1/1
  // that the request adds. Replacing the whole list for the next case also removes the mapping
  // added by the one before.
  const auto with_ids = [](std::vector<std::string> ids) {
    std::vector<Mapping> out;
    int sub = 0;
    for (auto& id : ids) out.push_back(Mapping{id, "wr.p", "2/0/" + std::to_string(sub++), "9.001"});
    return out;
  };
  // The new number is one above the highest found, and gaps are not filled: m1, m2 and m7 give m8,
  // not m3. Ids without a number count as nothing, so the first is m1. "mm+9" is read as 9 and
  // gives m10; "m4x" and "m-3" do not raise that.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"m1", "m2", "m7"}, "m8"},
      {{"m", "abc"}, "m1"},
      {{"mm+9", "m4x", "m-3"}, "m10"},
  };
  for (const auto& [ids, next] : cases) {
    app->config.lock()->mappings = with_ids(ids);
    const auto r = send("POST", "/api/knx/mappings", R"({"datapoint":"wr.p","ga":"1/1/1","dpt":"9.001"})");
    EXPECT_EQ(r.body, R"({"ok":true,"result":")" + next + R"("})") << ids.front();
  }
}

// A folder where the configuration's temporary file goes: the change stays in memory, the
// caller gets the save text, and nothing after the save happens.
TEST_F(KnxRoutes, FailingSave) {
  serve();
  // A file cannot be opened for writing where a folder has the same name, so the save fails here
  // whatever rights the test's user has.
  std::filesystem::create_directory(dir / "config.json.tmp");
  const auto added = send("POST", "/api/knx/mappings", R"({"datapoint":"wr.p","ga":"1/1/1","dpt":"9.001"})");
  EXPECT_EQ(added.code, 400);
  EXPECT_TRUE(added.body.starts_with(R"({"error":"Konfiguration nicht gespeichert: )")) << added.body;
  // The reply is an error, yet the mapping is in the configuration in memory: the change is made
  // before the save and not taken back.
  EXPECT_NE(stored("m1"), nullptr);

  const auto iface = send("POST", "/api/knx/interface", R"({"host":"127.0.0.1"})");
  EXPECT_EQ(iface.code, 400);
  EXPECT_TRUE(iface.body.starts_with(R"({"error":"Konfiguration nicht gespeichert: )")) << iface.body;
  // The host alone was sent, so the port is the default 3671. The interface is set in memory, but
  // the link start comes after the save and so does not happen.
  EXPECT_EQ(app->config.copy().knx, (qlm_box::knx::KnxConfig{"127.0.0.1", 3671}));
  EXPECT_FALSE(app->knx.lock()->link.has_value());

  const auto allow = send("POST", "/api/knx/allow_send", R"({"allow":false})");
  EXPECT_EQ(allow.code, 400);
  // The decision row for the switch is written after the save, so a failed save leaves none.
  EXPECT_TRUE(decision_rows(*app).empty());
}

// The download: the three headers in order, the file named after the local date.
TEST_F(KnxRoutes, EtsDownload) {
  serve();
  const char* old = std::getenv("TZ");
  // The old value is copied because setenv may change or free the text that getenv points to.
  // After that `old` serves only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  qlm_core::set_fake_now_ms(1'772'667'000'000);  // 2026-03-04 23:30 UTC, 00:30 in Berlin
  const auto r = send("GET", "/api/knx/ets-export");
  // Clock and time zone are put back before the first check, because a failing ASSERT leaves the
  // test at once and would pass the changed settings on to later tests in the process.
  qlm_core::clear_fake_now_ms();
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(r.code, 200);
  const std::string expected_headers[] = {
      "Content-Type: application/xml; charset=utf-8\r\n",
      "Content-Disposition: attachment; filename=\"KNX-Quillmere-Gruppenadressen-2026-03-05.xml\"\r\n",
      "Cache-Control: no-store\r\n"};
  // `at` holds the place of the header found last, and the next one must lie behind it. The first
  // header passes against 0 because the status line comes before it.
  std::size_t at = 0;
  for (const auto& h : expected_headers) {
    const auto found = r.headers.find(h);
    ASSERT_NE(found, std::string::npos) << h << r.headers;
    EXPECT_GT(found, at) << h << r.headers;
    at = found;
  }
  EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\"")) << r.body;
}

// The project summary is written whole (a new file put in place), never rewritten in place: a
// reader of the old file still sees all of it, as the box after a kill in the middle would.
TEST_F(KnxRoutes, ProjectSummaryWrittenWhole) {
  // No server is started: set_gas is called directly, and TearDown finds `server` null.
  app = make_app({});
  qlm_test::write_text(dir / "ets-projekt.json", R"({"name":"Alt","imported":5,"count":2})");
  // An open descriptor stays with the file it was opened on, even when another file takes over the
  // name. If the summary were rewritten in place, the read further down would show the new or a
  // half-written text.
  const int old = ::open((dir / "ets-projekt.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(qlm_box::knx::set_gas(*app, {{"1/1/1", "Licht", std::nullopt, ""}}, "Neu"));
  char buf[256];
  const auto n = ::pread(old, buf, sizeof buf, 0);
  ::close(old);
  // pread gives -1 on failure. Raising that to 0 yields an empty text and a failed comparison
  // instead of a huge length.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), R"({"name":"Alt","imported":5,"count":2})");
  // The name now leads to the new file, and the temporary one is gone because it was moved into
  // place rather than copied.
  EXPECT_NE(qlm_test::read_text(dir / "ets-projekt.json").find(R"("name":"Neu")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "ets-projekt.json.tmp"));
}

}  // namespace
