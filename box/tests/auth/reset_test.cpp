// Password reset codes through the box's real route table and server, with a key pair of the
// test's own and a real history database, read back with the sqlite3 program.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "auth/login_file.hpp"
#include "auth/guard.hpp"
#include "auth/password.hpp"
#include "auth/reset.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_core/localtime.hpp"
#include "auth/reset_key.hpp"
#include "main/routes.hpp"
#include "http/server.hpp"

namespace {

using namespace qlm_box::auth;
using qlm_box::auth::test::Issuer;
using qlm_test::curl;
using qlm_test::header;
using qlm_test::Reply;
using qlm_test::session_of;
using Clock = std::chrono::steady_clock;
namespace http = qlm_box::http;

// Compared as a whole body, and also used to tell the loser of two simultaneous resets from the
// winner.
const std::string kUsed =
    R"({"error":"Dieser Rücksetz-Code wurde schon verwendet. Bitte bei BRENNICK einen neuen anfordern."})";
const std::string kInvalidReply = R"({"error":"Der Rücksetz-Code ist ungültig."})";
const std::string kTooMany = R"({"error":"Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal."})";

// Runs each test against its own server on a loopback port, with the router trusting the key of
// this fixture's issuer. Codes from code() are therefore accepted, while those of a second Issuer
// are not.
class Reset : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app = make_app();
    Context ctx;
    ctx.data_dir = dir.path();
    // The callbacks hold a copy of the shared pointer, so they keep the app alive by themselves;
    // ctx.store is a plain pointer into it and does not.
    ctx.box_id = [a = app] { return a->box_id; };
    ctx.store = &app->store;
    ctx.decide = [a = app](const std::string& kind, const std::string& action, const std::string& reason) {
      a->decide(kind, action, reason);
    };
    attach(std::move(ctx));
    server = std::make_unique<http::Server>(qlm_box::build_router(app, issuer.public_key()), middleware);
    // Port 0 lets the system pick a free port, so it has to be read back after the bind.
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    port = server->local_port();
    // The future becomes ready when run() ends, which is what TearDown waits for.
    done = boost::asio::co_spawn(qlm_core::io(), server->run(), boost::asio::use_future);
  }
  void TearDown() override {
    // Stop first, then wait for run() to end before the base class tears down what the server's
    // handlers still use.
    server->stop();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    AppTest::TearDown();
  }

  // Valid for this box with today as its last day, so tests vary just n, the value recorded once
  // the code is used.
  std::string code(const std::string& n) const { return issuer.code(app->box_id, qlm_box::auth::local_today(), n); }
  Reply reset(const std::string& code, const std::string& password) {
    return curl(port, {"-H", "Content-Type: application/json", "--data",
                       R"({"code":")" + code + R"(","new":")" + password + R"("})", "/api/password/reset"});
  }
  Reply login(const std::string& password) {
    return curl(port, {"-H", "Content-Type: application/json", "--data", R"({"password":")" + password + R"("})",
                       "/api/login"});
  }
  std::string role_of(const std::string& cookie) {
    const auto body = curl(port, {"-H", "Cookie: " + cookie, "/api/auth"}).body;
    // The searched text is 8 characters long, so the value starts at at + 8. For {"role":"guest"}
    // at is 1, the closing quote is at 14, and 14 - 1 - 8 = 5 characters are returned.
    const auto at = body.find(R"("role":")");
    return body.substr(at + 8, body.find('"', at + 8) - at - 8);
  }
  // A separate process reads the database file, so this sees what was really written to it. A
  // found row ends in a newline; no row gives an empty string.
  std::string used_codes() const {
    qlm_test::Process p({"/usr/bin/sqlite3", (dir / "verlauf.db").string(), "SELECT v FROM kv WHERE k = 'auth_resets'"});
    EXPECT_EQ(p.wait(), 0);
    return p.output();
  }

  Issuer issuer;
  std::shared_ptr<qlm_box::App> app;
  std::unique_ptr<http::Server> server;
  std::future<void> done;
  std::uint16_t port = 0;
};

TEST_F(Reset, CodeSetsThePasswordOnce) {
  ASSERT_TRUE(save(replace_password("vergessen-1", std::nullopt)));
  // This session is kept to show later that the reset ends it: the same cookie goes from
  // integrator to guest.
  const auto before = session_of(login("vergessen-1"));
  ASSERT_EQ(role_of(before), "integrator");

  // Too short: refused before the code is looked at, and the code stays usable.
  const auto short_pw = reset(code("n-1"), "1234567");
  EXPECT_EQ(short_pw.code, 400);
  EXPECT_EQ(short_pw.body, R"({"error":"Das Kennwort braucht mindestens 8 Zeichen."})");

  const auto ok = reset(code("n-1"), "neu-kennwort");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // 2592000 seconds are 30 days.
  EXPECT_TRUE(header(ok, "Set-Cookie").ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"));
  EXPECT_EQ(role_of(session_of(ok)), "integrator");
  EXPECT_EQ(role_of(before), "guest");
  EXPECT_EQ(login("neu-kennwort").code, 200);
  EXPECT_EQ(used_codes(), "n-1\n");
  EXPECT_NE(stored_rows().find("system|Integrator-Kennwort zurückgesetzt|Mit einem Rücksetz-Code von BRENNICK neu "
                               "festgelegt. Alle bisherigen Anmeldungen sind abgemeldet."),
            std::string::npos);

  // Once only, and not counted as a failure (ten of them and a login still works).
  for (int i = 0; i < 10; ++i) {
    // A different password from the one set above, so a wrongly accepted repeat would also make
    // the login after the loop fail.
    const auto again = reset(code("n-1"), "noch-ein-kennwort");
    EXPECT_EQ(again.code, 401);
    EXPECT_EQ(again.body, kUsed);
  }
  EXPECT_EQ(login("neu-kennwort").code, 200);

  // The same code twice at the same moment: exactly one of them.
  const std::string twin = code("n-2");
  std::vector<std::future<Reply>> both;
  for (int i = 0; i < 2; ++i)
    both.push_back(std::async(std::launch::async, [&, i] { return reset(twin, "zwilling-" + std::to_string(i)); }));
  // Either thread may win, so the outcomes are counted instead of being tied to an index.
  int ok_count = 0, used = 0;
  for (auto& b : both) {
    const auto r = b.get();
    ok_count += r.code == 200;
    used += r.body == kUsed;
  }
  EXPECT_EQ(ok_count, 1);
  EXPECT_EQ(used, 1);
  // Used codes are appended to one comma-separated value; the refused repeats added nothing.
  EXPECT_EQ(used_codes(), "n-1,n-2\n");
}

TEST_F(Reset, BadCodesCountWithTheLogins) {
  // A box on which no password was set: the reset sets one, not managed.
  const auto t0 = Clock::now();
  // The signature's 64 bytes encode to 86 characters, so the extra one makes the signature part
  // malformed. This is the first of the ten failures.
  const auto bad = reset(issuer.code("kein JSON") + "x", "neu-kennwort");
  // A refused code is answered after at least a second, which is why the larger batches below run
  // in parallel.
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(bad.code, 401);
  EXPECT_EQ(bad.body, R"({"error":"Der Rücksetz-Code ist beschädigt."})");
  EXPECT_EQ(reset("QLR1-abc.def", "neu-kennwort").body, R"({"error":"Der Rücksetz-Code ist beschädigt."})");

  Issuer other;
  // Box, date and form are right and just the signing key differs, so the reply is "ungültig" and
  // not "beschädigt". Eight of these after the two damaged codes make ten failures.
  const std::string foreign = other.code(app->box_id, local_today(), "n-9");
  std::vector<std::future<Reply>> all;
  for (int i = 0; i < 8; ++i) all.push_back(std::async(std::launch::async, [&] { return reset(foreign, "neu-kennwort"); }));
  for (auto& a : all) EXPECT_EQ(a.get().body, kInvalidReply);
  // Ten failures: the eleventh attempt is refused before its code is looked at, and so is a login.
  const auto blocked = reset(code("n-3"), "neu-kennwort");
  EXPECT_EQ(blocked.code, 429);
  EXPECT_EQ(blocked.body, kTooMany);
  // Neither a login file nor a used code exists, so the blocked attempt left n-3 unspent.
  EXPECT_FALSE(current());
  EXPECT_EQ(used_codes(), "");
}

TEST_F(Reset, FirstPasswordOfANewBoxAndTheLoginLimit) {
  const auto ok = reset(code("n-4"), "erstes-kennwort");
  EXPECT_EQ(ok.code, 200);
  const auto file = current();
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->managed);
  EXPECT_FALSE(file->customer);
  // Ten wrong logins fill the limit shared with resets: a valid code is then refused, and so is
  // the correct password.
  std::vector<std::future<Reply>> all;
  for (int i = 0; i < 10; ++i) all.push_back(std::async(std::launch::async, [&] { return login("falsch-123"); }));
  for (auto& a : all) EXPECT_EQ(a.get().code, 401);
  EXPECT_EQ(reset(code("n-5"), "neu-kennwort").body, kTooMany);
  EXPECT_EQ(login("erstes-kennwort").code, 429);
}

// Calls the handler directly without the fixture, so no context is attached. The process state is
// reset first because earlier tests in the same process may have attached one. The code's far-off
// date keeps expiry from being the reason for the refusal.
TEST(ResetStartUp, BoxNotReadyYet) {
  qlm_box::test::reset_process_state();
  const Issuer issuer;
  const auto r = qlm_core::block_on(reset_password(ResetReq{issuer.code("BOX-00000000", "2099-01-01", "n"), "kennwort-1"},
                                                   issuer.public_key()));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"Box startet noch."})");
}

}  // namespace
