/*
 * Sends real HTTP requests with curl to a server on loopback and checks what the login routes and
 * the guard answer. The fixture starts the box; a test then saves, removes or damages the password
 * file around a call to serve(), which puts the login routes and two counting routes behind the
 * middleware. The counters tell whether a request got past the guard to a handler, which a status
 * code alone would not prove. Failed logins add up within a test, so the order and number of
 * login() calls matter.
 */
#include "auth/login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>

#include "auth/auth_fixture.hpp"
#include "auth/guard.hpp"
#include "http/server.hpp"
#include "qlm_test/curl.hpp"

namespace {

using namespace qlm_box::auth;
using qlm_box::auth::test::Box;
using qlm_test::curl;
using qlm_test::header;
using qlm_test::Reply;
using qlm_test::session_of;
namespace http = qlm_box::http;

// Serves as QLM_APP_TOKEN and as the value of the x-qlm-app header, which makes a request count as
// coming from the desktop app.
const std::string kLoginApp(64, 'f');

// The login routes, the guard and two protected routes on a real server on loopback.
class AuthLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QLM_APP_TOKEN", kLoginApp.c_str(), 1);
    box.start();
  }
  void TearDown() override {
    // The pointer is still null when an assertion ended the test before serve().
    if (server) {
      server->stop();
      // The handlers refer to the counters in this fixture, so run() must have ended before the
      // members are destroyed.
      EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    ::unsetenv("QLM_APP_TOKEN");
  }
  void serve() {
    http::Router r;
    add_routes(r, builtin_reset_key());
    // Makes a handler that raises its counter once a request reaches it. The counter is held by
    // reference and must outlive the server.
    const auto count = [](std::atomic<int>& n) {
      return [&n](http::Request) -> qlm_core::awaitable<http::Response> {
        ++n;
        co_return http::Response::json(200, R"({"ok":true})");
      };
    };
    r.add("GET", "/api/decisions", count(decisions_calls));
    r.add("PUT", "/api/access", count(access_calls));
    server = std::make_unique<http::Server>(std::move(r), middleware);
    // Port 0 lets the system pick a free port, so the real number is known only after bind().
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    port = server->local_port();
    // The future becomes ready when run() returns; TearDown() waits on it.
    done = boost::asio::co_spawn(qlm_core::io(), server->run(), boost::asio::use_future);
  }
  // The password is put into the JSON without escaping, so it must not contain quotes or
  // backslashes. With --data curl sends a POST.
  Reply login(const std::string& password, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"-H", "Content-Type: application/json", "--data", R"({"password":")" + password + "\"}"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("/api/login");
    return curl(port, a);
  }
  // The password file of a box in customer mode with real credentials.
  static AuthFile file(bool customer_edit = false) {
    AuthFile f;
    const auto c = make_cred("kennwort-1");
    f.salt = c.salt;
    f.hash = c.hash;
    f.iterations = c.iterations;
    f.secret = qlm_box::auth::b64url(qlm_box::auth::random(32));
    // Customer mode: with managed off, the customer password is refused even though the customer
    // entry is still there.
    f.managed = true;
    f.customer_edit = customer_edit;
    f.customer = make_cred("kunde-123");
    return f;
  }

  // Members are destroyed in reverse order, so the server goes before the box.
  Box box;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::future<void> done;
  std::atomic<int> decisions_calls{0};
  std::atomic<int> access_calls{0};
};


TEST_F(AuthLogin, LoginSetsTheCookieAndStatusTellsTheRole) {
  serve();
  // Without a password there is nothing to compare, hence 400 and not 401. In this state /api/auth
  // reports the integrator role with edit rights to a request without any cookie.
  const auto none = login("egal");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.body, R"({"error":"Es ist noch kein Kennwort festgelegt."})");
  EXPECT_EQ(curl(port, {"/api/auth"}).body,
            R"({"configured":false,"customer_edit":false,"customer_password":false,"edit":true,"integrator":true,)"
            R"("managed":false,"role":"integrator","this_device":false})");

  // The server is already running; the new password counts from the next request on.
  ASSERT_TRUE(save(file()));
  const auto in = login("kennwort-1");
  EXPECT_EQ(in.code, 200);
  EXPECT_EQ(in.body, R"({"ok":true,"role":"integrator"})");
  const auto cookie = header(in, "Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("qlm_session=")) << cookie;
  // 2592000 seconds are 30 days, the same span that new_token() writes into the token.
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000")) << cookie;
  EXPECT_EQ(curl(port, {"-H", "Cookie: " + session_of(in), "/api/decisions"}).code, 200);
  const auto refused = curl(port, {"/api/decisions"});
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.body, R"({"error":"Bitte anmelden.","login":true})");
  // One and not two: the refused request never reached the handler.
  EXPECT_EQ(decisions_calls.load(), 1);

  // The request names no role; which of the two passwords matches decides it.
  const auto customer = login("kunde-123");
  EXPECT_EQ(customer.body, R"({"ok":true,"role":"customer"})");
  EXPECT_EQ(curl(port, {"-H", "Cookie: " + session_of(customer), "/api/auth"}).body,
            R"({"configured":true,"customer_edit":false,"customer_password":true,"edit":false,"integrator":false,)"
            R"("managed":true,"role":"customer","this_device":false})");
  // The desktop app's header, unless a password session hides it.
  EXPECT_NE(curl(port, {"-H", "x-qlm-app: " + kLoginApp, "/api/auth"}).body.find(R"("this_device":true)"), std::string::npos);
  EXPECT_NE(curl(port, {"-H", "x-qlm-app: " + kLoginApp, "-H", "Cookie: " + session_of(in), "/api/auth"})
                .body.find(R"("role":"integrator","this_device":false)"),
            std::string::npos);

  // Logging out needs no session. The empty value with Max-Age=0 makes the browser drop the
  // cookie, and the path must equal the one set at login, because a browser treats the same name
  // under another path as a different cookie.
  const auto out = curl(port, {"-X", "POST", "/api/logout"});
  EXPECT_EQ(out.code, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(header(out, "Set-Cookie"), "qlm_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(AuthLogin, BodiesTheServerRefuses) {
  ASSERT_TRUE(save(file()));
  serve();
  struct Case {
    std::string type, body;
    int code;
    std::string reply;
  };
  // Broken JSON gives 400, valid JSON of the wrong shape 422, another content type 415 even with
  // the right password inside. Columns count from 1: in {"password":1} the number is the 13th
  // character.
  const Case cases[] = {
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2"},
      {"application/json", R"({"password":1})", 422,
       "Failed to deserialize the JSON body into the target type: password: invalid type: integer `1`, expected a "
       "string at line 1 column 13"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"text/plain", R"({"password":"kennwort-1"})", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    const auto r = curl(port, {"-H", "Content-Type: " + c.type, "--data", c.body, "/api/login"});
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
  }
  EXPECT_EQ(login("kennwort-1").code, 200);  // none of them counted as a failure
}

TEST_F(AuthLogin, WrongPasswordsAreSlowAndTheEleventhIsRefused) {
  ASSERT_TRUE(save(file()));
  serve();
  const auto t0 = std::chrono::steady_clock::now();
  const auto wrong = login("falsch");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Kennwort falsch."})");
  EXPECT_EQ(header(wrong, "Set-Cookie"), "");
  // The customer password outside customer mode is just as wrong.
  auto f = *current();
  f.managed = false;
  ASSERT_TRUE(save(f));
  // The second failure, after the one timed above.
  EXPECT_EQ(login("kunde-123").code, 401);

  std::vector<std::future<Reply>> more;
  // Seven more make nine. Sent side by side, their pauses overlap instead of adding up.
  for (int i = 0; i < 7; ++i) more.push_back(std::async(std::launch::async, [&] { return login("falsch"); }));
  for (auto& m : more) EXPECT_EQ(m.get().code, 401);
  // Nine failures: the right password still works and leaves them in the count.
  EXPECT_EQ(login("kennwort-1").code, 200);
  // This tenth failure fills the list, so from here on even the right password gets 429.
  EXPECT_EQ(login("falsch").code, 401);
  // Refused without the pause of a wrong password: a pause would make every one of three
  // refusals last a second; a loaded machine may slow down one or two.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t1 = std::chrono::steady_clock::now();
    const auto blocked = login("kennwort-1");
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t1);
    EXPECT_EQ(blocked.code, 429);
    EXPECT_EQ(blocked.body, R"({"error":"Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal."})");
  }
  EXPECT_LT(fastest, std::chrono::seconds(1));
}

TEST_F(AuthLogin, ThirtyWrongLoginsAtOnceCountAsThirty) {
  ASSERT_TRUE(save(file()));
  serve();
  std::vector<std::future<Reply>> all;
  for (int i = 0; i < 30; ++i) all.push_back(std::async(std::launch::async, [&] { return login("falsch"); }));
  int wrong = 0, blocked = 0;
  for (auto& a : all) {
    const int code = a.get().code;
    // A comparison adds 0 or 1. An answer with any other code lands in neither sum and shows up as
    // a total below 30.
    wrong += code == 401;
    blocked += code == 429;
  }
  // Ten reached the password check; none slipped past the limit while the others were checked.
  EXPECT_EQ(wrong, 10);
  EXPECT_EQ(blocked, 20);
  // The limit does not look at the password: the right one is refused as well.
  EXPECT_EQ(login("kennwort-1").code, 429);
}

TEST_F(AuthLogin, DeletedFileComesBackFromTheMirror) {
  ASSERT_TRUE(save(file()));
  std::filesystem::remove(box.data() / "auth.json");
  // The running box would go on using its cached copy; only the restart looks for the file and
  // restores it.
  box.restart();
  serve();
  EXPECT_EQ(login("kennwort-1").code, 200);
  struct stat st {};
  ASSERT_EQ(::stat((box.data() / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(box.decisions().size(), 1u);
}

TEST_F(AuthLogin, DamagedFileWithoutMirrorKeepsTheBoxLocked) {
  qlm_test::write_text(box.data() / "auth.json", "{\"salt\":");
  box.restart();
  serve();
  EXPECT_EQ(curl(port, {"/api/decisions"}).code, 401);
  // A locked box counts as configured, so the empty password gets 401 and not the 400 of a box
  // that has no password yet.
  EXPECT_EQ(login("").code, 401);
  EXPECT_NE(curl(port, {"/api/auth"}).body.find(R"("configured":true)"), std::string::npos);
  EXPECT_EQ(decisions_calls.load(), 0);
}

TEST_F(AuthLogin, PathsAreMatchedAsSentByGuardAndRouterAlike) {
  auto f = file(true);
  ASSERT_TRUE(save(f));
  serve();
  const auto customer = "Cookie: " + session_of(login("kunde-123"));
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Here 401 comes from the guard and 404 from the router, after the guard let the request pass. A
  // customer with customer_edit is still refused /api/access, while its other spellings pass the
  // guard and then match no route. Had anything folded the second row into /api/decisions, it
  // would answer 401 instead of 404.
  const Case cases[] = {
      {{"/api/state/../decisions"}, 401},
      {{"/vendor/../api/decisions"}, 404},  // public by its prefix, but no route behind it
      {{"/api/%64ecisions"}, 401},
      {{"-X", "PUT", "-H", customer, "/api/access"}, 401},
      {{"-X", "PUT", "-H", customer, "/api/%61ccess"}, 404},
      {{"-X", "PUT", "-H", customer, "/api//access"}, 404},
      {{"-X", "PUT", "-H", customer, "/api/energy/../access"}, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(port, c.args).code, c.code) << c.args.back();
  // Whatever the codes say, neither protected handler may have run.
  EXPECT_EQ(decisions_calls.load(), 0);
  EXPECT_EQ(access_calls.load(), 0);
}

}  // namespace
