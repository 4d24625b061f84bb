/*
 * Checks who a request counts as and whether it is let through, using requests built by hand
 * without a network. The fixture starts a box on an empty data folder, puts an app token into the
 * environment and freezes the clock, so expiry can be tested to the millisecond. Until a test
 * saves a login file, the box has no login and everyone is the integrator. Tests of sessions
 * therefore save a file first and sign their tokens with its secret. An empty result from the
 * middleware means the request passes; a response is the refusal.
 */
#include "auth/guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/auth_fixture.hpp"
#include "auth/crypto.hpp"
#include "auth/login_file.hpp"

namespace {

using namespace qlm_box::auth;
using qlm_box::auth::test::Box;
using qlm_box::auth::test::cheap_file;
using qlm_box::http::Request;

// The frozen time in milliseconds; token expiries are written as offsets from it.
constexpr std::int64_t kNow = 1'750'000'000'000;
const std::string kApp(40, 'A');

// The target equals the path because these requests carry no query. Header names are given in
// lower case throughout.
Request request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.headers = std::move(headers);
  return r;
}

// The path matters little for the cookie itself; it is one that needs a login once a login file
// exists.
Request with_cookie_header(const std::string& value) { return request("GET", "/api/decisions", {{"cookie", value}}); }

// The expiry in decimal, a dot, and the signature over that same decimal text. For kNow + 1000 the
// token starts with "1750000001000." and 43 characters follow.
std::string integrator_token(const AuthFile& f, std::int64_t expiry) {
  return std::to_string(expiry) + "." + sign(f.secret, std::to_string(expiry));
}
// The ".k." marks a customer token. Its signed text comes from the login file as well as the
// expiry, so a changed customer credential invalidates it.
std::string customer_token(const AuthFile& f, std::int64_t expiry) {
  return std::to_string(expiry) + ".k." + sign(f.secret, customer_msg(f, expiry));
}

class AuthGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QLM_APP_TOKEN", kApp.c_str(), 1);
    box.start();
    qlm_core::set_fake_now_ms(kNow);
  }
  // Clock and environment belong to the whole process and would otherwise leak into the next test.
  void TearDown() override {
    qlm_core::clear_fake_now_ms();
    ::unsetenv("QLM_APP_TOKEN");
  }
  // gtest builds a new fixture for each test, so each one gets its own folder and store.
  Box box;
};

TEST_F(AuthGuard, CookieValue) {
  // The name must match in full, blanks and tabs around a pair are dropped, and the first of two
  // equal names wins. An empty value still counts as found, unlike a value with a byte outside
  // ASCII.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"qlm_session=abc", "abc"},
      {"a=1; qlm_session=x.y ; b=2", "x.y"},
      {"a=1;\tqlm_session=", ""},
      {"a=1; qlm_session=one; qlm_session=two", "one"},
      {"qlm_sessionx=1; xqlm_session=2", std::nullopt},
      {"qlm_session=caf\xc3\xa9", std::nullopt},  // a byte outside visible ASCII
  };
  for (const auto& [header, value] : cases) EXPECT_EQ(cookie_value(with_cookie_header(header)), value) << header;
  EXPECT_FALSE(cookie_value(request("GET", "/")));
}

// No file is saved here. A forged cookie does not lower the role, and the DELETE passes because
// its Host is a loopback address and no Origin contradicts it.
TEST_F(AuthGuard, NoLoginFileMeansIntegratorWhateverIsSent) {
  EXPECT_EQ(role(request("GET", "/api/decisions")), Role::integrator);
  EXPECT_EQ(role(with_cookie_header("qlm_session=gefaelscht")), Role::integrator);
  EXPECT_FALSE(middleware(request("DELETE", "/api/devices/x", {{"host", "127.0.0.1:8790"}})));
}

// A box without a login file: the page, its files, health, state and the login status pass from
// anywhere; every other read and every change only from a page opened on the box by a LAN
// address, with no Origin of another host or port.
TEST_F(AuthGuard, UnclaimedBoxAnswersOnlyItsOwnAddress) {
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool passes;
  };
  const Case cases[] = {
      {"192.168.1.20:8790", std::nullopt, true},
      {"192.168.1.20:8790", "http://192.168.1.20:8790", true},
      {"192.168.1.20", "http://192.168.1.20", true},
      {"localhost:8790", "http://LOCALHOST:8790", true},
      {"Box-1a2b.local:8790", "http://box-1a2b.local:8790", true},
      {"[::1]:8790", "http://[::1]:8790", true},
      {"[fe80::1]", std::nullopt, true},
      {"localhost.", std::nullopt, true},
      {"box-1.local.:8790", "http://box-1.local.:8790", true},
      {"a.b-c.local", std::nullopt, true},
      {"192.168.1.20:8790", "http://192.168.1.20:8791", false},
      {"192.168.1.20:8790", "http://evil.example", false},
      {"192.168.1.20:8790", "null", false},
      {"evil.example:8790", "http://evil.example:8790", false},
      {"evil.example:8790", std::nullopt, false},
      {"box.fritz.box", std::nullopt, false},
      {".local", std::nullopt, false},
      {"-.local", std::nullopt, false},
      {"..local", std::nullopt, false},
      {"box..local", std::nullopt, false},
      {"box-.local", std::nullopt, false},
      {"box.local..", std::nullopt, false},
      {"192.168.1.20.", std::nullopt, false},
      {"192.168.1.256:8790", std::nullopt, false},
      {"192.168.1.20:", std::nullopt, false},
      {"192.168.1.20:87x0", std::nullopt, false},
      {"127.0.0.1:65535", std::nullopt, true},
      {"127.0.0.1:99999", std::nullopt, false},
      {"[::1]:65536", std::nullopt, false},
      {"[::1", std::nullopt, false},
      {"[nicht]:8790", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The Host header is sent even when the row leaves it empty; the case with no such header
    // comes after the loop.
    std::vector<std::pair<std::string, std::string>> headers{{"host", c.host}};
    if (c.origin) headers.emplace_back("origin", *c.origin);
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
      const auto refused = middleware(request(method, "/api/backup", headers));
      EXPECT_EQ(!refused, c.passes) << method << " " << c.host << " " << c.origin.value_or("-");
      if (refused) {
        EXPECT_EQ(refused->status, 403u);
      }
    }
    for (const std::string method : {"GET", "HEAD"}) {
      // These reads obey the same host rule as changes, including /app-session, which lies outside
      // /api/.
      for (const std::string path : {"/api/backup", "/api/suchen", "/api/knx/gas", "/api/decisions", "/app-session"}) {
        const auto refused = middleware(request(method, path, headers));
        EXPECT_EQ(!refused, c.passes) << method << " " << path << " " << c.host;
        if (refused) {
          EXPECT_EQ(refused->status, 403u);
        }
      }
      // These paths pass for each row, the refused hosts included, and for HEAD as well as GET.
      for (const std::string path : {"/", "/vendor/zip.min.js", "/api/health", "/api/state", "/api/auth"})
        EXPECT_FALSE(middleware(request(method, path, headers))) << method << " " << path << " " << c.host;
    }
  }
  EXPECT_TRUE(middleware(request("POST", "/api/password")));  // no Host at all
}

// Starts with customer mode on, then changes the file step by step to show which change ends which
// sessions. The order counts, because every step builds on the file saved before it.
TEST_F(AuthGuard, TokenTable) {
  auto f = cheap_file("kennwort-1", true, false, "kunde-123");
  ASSERT_TRUE(save(f));
  const auto valid = integrator_token(f, kNow + 1000);
  const auto cust = customer_token(f, kNow + 1000);
  // The bare signature for kNow + 1000, to be combined below with other spellings and values of
  // the expiry.
  const auto sig = sign(f.secret, std::to_string(kNow + 1000));
  auto changed = valid;
  // Picks a letter that surely differs, so just the final character of the token changes.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    Role role;
  };
  // A token is valid while its expiry lies after the present: kNow + 1 passes, kNow does not. The
  // signature covers the number and not its spelling, so "+" or leading zeros still pass, while
  // kNow + 2000 with the signature for kNow + 1000 fails. A readable session cookie decides alone,
  // even a bad one; the app header counts when that cookie is missing or not ASCII. Customer and
  // integrator signatures cannot stand in for each other.
  const Case cases[] = {
      {"valid", {{"cookie", "qlm_session=" + valid}}, Role::integrator},
      {"expires in 1 ms", {{"cookie", "qlm_session=" + integrator_token(f, kNow + 1)}}, Role::integrator},
      {"expired now", {{"cookie", "qlm_session=" + integrator_token(f, kNow)}}, Role::guest},
      {"expired by 1 ms", {{"cookie", "qlm_session=" + integrator_token(f, kNow - 1)}}, Role::guest},
      {"expiry with +", {{"cookie", "qlm_session=+" + std::to_string(kNow + 1000) + "." + sig}}, Role::integrator},
      {"expiry with zeros", {{"cookie", "qlm_session=00" + std::to_string(kNow + 1000) + "." + sig}}, Role::integrator},
      {"expiry +-", {{"cookie", "qlm_session=+-" + std::to_string(kNow + 1000) + "." + sig}}, Role::guest},
      {"expiry beyond 64 bits", {{"cookie", "qlm_session=99999999999999999999." + sig}}, Role::guest},
      {"expiry moved", {{"cookie", "qlm_session=" + std::to_string(kNow + 2000) + "." + sig}}, Role::guest},
      {"signature changed", {{"cookie", "qlm_session=" + changed}}, Role::guest},
      {"padding added", {{"cookie", "qlm_session=" + valid + "="}}, Role::guest},
      {"no dot", {{"cookie", "qlm_session=" + std::to_string(kNow + 1000)}}, Role::guest},
      {"empty", {{"cookie", "qlm_session="}}, Role::guest},
      {"no cookie", {}, Role::guest},
      {"customer", {{"cookie", "qlm_session=" + cust}}, Role::customer},
      {"customer signature as integrator", {{"cookie", "qlm_session=" + std::to_string(kNow + 1000) + "." + cust.substr(cust.size() - 43)}}, Role::guest},
      {"integrator signature as customer", {{"cookie", "qlm_session=" + std::to_string(kNow + 1000) + ".k." + sig}}, Role::guest},
      {"app token in cookie", {{"cookie", "qlm_session=" + kApp}}, Role::customer},
      {"app token in header", {{"x-qlm-app", kApp}}, Role::customer},
      {"app token in header, bad cookie", {{"cookie", "qlm_session=kaputt"}, {"x-qlm-app", kApp}}, Role::guest},
      {"app token in header, non-ASCII cookie", {{"cookie", "qlm_session=\xc3\xa9"}, {"x-qlm-app", kApp}}, Role::customer},
      {"app token in header, other cookie", {{"cookie", "lang=de"}, {"x-qlm-app", kApp}}, Role::customer},
      {"app token cut short", {{"x-qlm-app", kApp.substr(1)}}, Role::guest},
      {"app header not ASCII", {{"x-qlm-app", kApp + "\xc3\xa9"}}, Role::guest},
  };
  for (const auto& c : cases) EXPECT_EQ(role(request("GET", "/api/decisions", c.headers)), c.role) << c.name;

  const auto as = [](const std::string& token) { return role(with_cookie_header("qlm_session=" + token)); };
  // Customer mode off: customer tokens are worthless and the app is the integrator.
  f.managed = false;
  // Saving takes effect at the next role() call, without a restart.
  ASSERT_TRUE(save(f));
  EXPECT_EQ(as(cust), Role::guest);
  EXPECT_EQ(as(kApp), Role::integrator);
  EXPECT_EQ(as(valid), Role::integrator);
  // A new customer password ends customer sessions only.
  f.managed = true;
  const auto other = cheap_file("kunde-456");
  // Replaces the customer credential but keeps the secret, so the integrator's older token stays
  // valid.
  f.customer = Cred{other.salt, other.hash, 1};
  ASSERT_TRUE(save(f));
  EXPECT_EQ(as(cust), Role::guest);
  // Signed from the updated f, hence accepted where the older customer token is not.
  EXPECT_EQ(as(customer_token(f, kNow + 1000)), Role::customer);
  EXPECT_EQ(as(valid), Role::integrator);
  // A new integrator password (new secret) ends every session; the app token stays.
  const auto g = cheap_file("kennwort-2", true, false, "kunde-123");
  // g brings its own random secret, so no token signed with f's secret matches any more. The app
  // token comes from the environment and does not depend on the file.
  ASSERT_TRUE(save(g));
  EXPECT_EQ(as(valid), Role::guest);
  EXPECT_EQ(as(customer_token(f, kNow + 1000)), Role::guest);
  EXPECT_EQ(as(kApp), Role::customer);
}

TEST_F(AuthGuard, GuardTable) {
  const auto f = cheap_file("kennwort-1", true, false, "kunde-123");
  const std::string kLogin = "Bitte anmelden.";
  const std::string kOnly = "Das darf nur Ihr Integrator ändern.";
  const std::string pass;  // lets the request through
  // Each text is the message expected for that caller, empty when the request passes. A customer
  // without edit rights is asked to log in; one with them gets the other message on the
  // integrator's paths.
  struct Case {
    const char* method;
    const char* path;
    std::string guest, customer, customer_edit;  // the integrator passes everywhere
  };
  // Access depends on the method and the exact path: GET /api/state is open, but HEAD or a
  // trailing slash needs a login. For /api/access even reading is the integrator's. On a fleet
  // session every customer may POST, while PUT needs edit rights.
  const Case cases[] = {
      {"GET", "/", pass, pass, pass},
      {"GET", "/api/state", pass, pass, pass},
      {"POST", "/api/login", pass, pass, pass},
      {"HEAD", "/api/state", kLogin, kLogin, pass},
      {"GET", "/api/state/", kLogin, kLogin, pass},
      {"GET", "/api/decisions", kLogin, kLogin, pass},
      {"PUT", "/api/energy", kLogin, kLogin, pass},
      {"PUT", "/api/access", kLogin, kLogin, kOnly},
      {"GET", "/api/access", kLogin, kLogin, kOnly},
      {"POST", "/api/config/external", kLogin, kLogin, kOnly},
      {"POST", "/api/devices/wr1/allow_control", kLogin, kLogin, kOnly},
      {"POST", "/api/knx/allow_send", kLogin, kLogin, kOnly},
      {"GET", "/api/updates", kLogin, kLogin, pass},
      {"POST", "/api/updates", kLogin, kLogin, kOnly},
      {"POST", "/api/vehicles", kLogin, kLogin, kOnly},
      {"DELETE", "/api/vehicles/e-auto", kLogin, kLogin, kOnly},
      {"POST", "/api/vehicles/e-auto/soc", pass, pass, pass},
      {"POST", "/api/vehicles/e-auto/refresh", kLogin, kLogin, pass},
      {"POST", "/api/fleet/sessions/7", kLogin, pass, pass},
      {"PUT", "/api/fleet/sessions/7", kLogin, kLogin, pass},
      {"GET", "/api/fleet", pass, pass, pass},
      {"GET", "/api/fleet/export", pass, pass, pass},
      {"PUT", "/api/fleet/config", kLogin, kLogin, pass},
      // Paths as received, never decoded or resolved: the router matches them the same way,
      // so a path that passes here without a login has no route behind it.
      {"GET", "/api/state/../decisions", kLogin, kLogin, pass},
      {"GET", "/vendor/../api/decisions", pass, pass, pass},
      {"GET", "//api/state", kLogin, kLogin, pass},
      {"GET", "/api//state", kLogin, kLogin, pass},
      {"PUT", "/api//access", kLogin, kLogin, pass},
      {"PUT", "/api/energy/../access", kLogin, kLogin, pass},
      {"GET", "/api/%73tate", kLogin, kLogin, pass},
      {"PUT", "/api/%61ccess", kLogin, kLogin, pass},
      {"PUT", "/api/access%2F..%2Fenergy", kLogin, kLogin, kOnly},
      {"POST", "/api/vehicles/x%2F..%2F..%2Faccess/soc", pass, pass, pass},
  };
  const auto refusal = [](const std::string& message) {
    return R"({"error":")" + message + R"(","login":true})";
  };
  // Turns a pass into empty text, so one comparison covers both outcomes. Refusals here are 401,
  // unlike the 403 of a box without a login file.
  const auto outcome = [](const std::optional<qlm_box::http::Response>& r) -> std::string {
    if (!r) return "";
    EXPECT_EQ(r->status, 401u);
    return r->body;
  };
  // Runs the whole table twice, with the customer's edit right off and on.
  for (bool edit : {false, true}) {
    auto file = f;
    file.customer_edit = edit;
    ASSERT_TRUE(save(file));
    // Made anew in each round from the file just saved, since the customer's signed text is
    // derived from it.
    const auto customer = "qlm_session=" + customer_token(file, kNow + 1000);
    const auto integrator = "qlm_session=" + integrator_token(file, kNow + 1000);
    for (const auto& c : cases) {
      const auto& want = edit ? c.customer_edit : c.customer;
      EXPECT_EQ(outcome(middleware(request(c.method, c.path))), c.guest.empty() ? "" : refusal(c.guest))
          << "guest " << c.method << " " << c.path;
      EXPECT_EQ(outcome(middleware(request(c.method, c.path, {{"cookie", customer}}))), want.empty() ? "" : refusal(want))
          << "customer edit=" << edit << " " << c.method << " " << c.path;
      // The integrator is expected to pass every row, whatever the edit flag says.
      EXPECT_EQ(outcome(middleware(request(c.method, c.path, {{"cookie", integrator}}))), "")
          << "integrator " << c.method << " " << c.path;
    }
  }
}

TEST_F(AuthGuard, CookieReplies) {
  const auto in = with_cookie(nlohmann::json{{"ok", true}}, "123.abc");
  EXPECT_EQ(in.status, 200u);
  EXPECT_EQ(in.body, R"({"ok":true})");
  // Gives empty text when the header is missing, which then fails the comparison.
  const auto cookie = [](const qlm_box::http::Response& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Set-Cookie") return v;
    return std::string();
  };
  // Max-Age is 30 days in seconds: 30 * 86400 = 2592000.
  EXPECT_EQ(cookie(in), "qlm_session=123.abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  // Without a token the cookie is emptied and given Max-Age=0, which makes the browser delete it.
  // Name and path must be the same as at login for that to reach the right cookie.
  EXPECT_EQ(cookie(with_cookie(nlohmann::json{{"ok", true}}, std::nullopt)),
            "qlm_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  const auto e = err(429, "Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal.");
  EXPECT_EQ(e.status, 429u);
  // A plain error carries no "login" member, unlike the refusals of the middleware.
  EXPECT_EQ(e.body, R"({"error":"Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal."})");
}

}  // namespace
