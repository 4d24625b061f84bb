// Passwords, the access mode and the desktop app's browser session against the running box:
// curl with its own headers, the login file and the decision log read back from the data folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using qlm_box::test::Box;
using qlm_box::test::connect_to_box;
using qlm_test::curl;
using qlm_test::header;
using qlm_box::test::kLoginType;
using qlm_test::Reply;
using qlm_test::session_of;
using qlm_box::test::wait_read_by_box;
using Clock = std::chrono::steady_clock;

const std::string kAppToken = "0123456789abcdef0123456789abcdef01234567";  // 40 characters
const std::string kOpenByAddress =
    R"({"error":"Anfrage abgelehnt: Die Box ist noch nicht eingerichtet. Bitte die Box im Browser direkt über ihre )"
    R"(IP-Adresse öffnen (z. B. http://192.168.1.20:8790)."})";

Reply post_password(Box& box, const std::string& body, std::vector<std::string> extra = {}) {
  std::vector<std::string> a{"-H", kLoginType, "--data-binary", body};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back("/api/password");
  return curl(box.port(), a);
}

Reply put_access(Box& box, const std::string& cookie, const std::string& body) {
  return curl(box.port(), {"-X", "PUT", "-H", kLoginType, "-H", "Cookie: " + cookie, "--data", body, "/api/access"});
}

std::string auth_status(Box& box, const std::string& cookie) {
  return curl(box.port(), {"-H", "Cookie: " + cookie, "/api/auth"}).body;
}

std::string role_of(Box& box, const std::string& cookie) {
  const auto body = auth_status(box, cookie);
  const auto at = body.find(R"("role":")");
  return at == std::string::npos ? body : body.substr(at + 8, body.find('"', at + 8) - at - 8);
}

std::string sql(Box& box, const std::string& query) {
  qlm_test::Process p({"/usr/bin/sqlite3", (box.data() / "verlauf.db").string(), query});
  EXPECT_EQ(p.wait(), 0);
  return p.output();
}

TEST(AppSession, CookieOnlyForTheAppOnThisComputer) {
  Box box;
  box.set_env("QLM_APP_TOKEN=" + kAppToken);
  qlm_box::test::write_login_file(box.data());
  ASSERT_NE(box.serve(), "");
  const std::string port = std::to_string(box.port());
  const std::string cookie = "qlm_session=" + kAppToken + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";
  std::string other_last = kAppToken;
  other_last.back() = 'x';
  struct Case {
    std::string host, query, location;
    bool cookie;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "?t=" + kAppToken + "&sl=de", "/?sl=de", true},
      {"localhost", "?t=" + kAppToken, "/", true},
      {"[::1]:" + port, "?t=" + kAppToken, "/", true},
      {"192.168.1.20:" + port, "?t=" + kAppToken, "/", false},
      {"LOCALHOST", "?t=" + kAppToken, "/", false},
      {"localhost", "?t=" + kAppToken.substr(1), "/", false},
      {"localhost", "?t=" + other_last, "/", false},
      {"localhost", "?t=wrong&t=" + kAppToken + "&sl=fr", "/?sl=fr", true},  // the last value counts
      {"localhost", "?sl=DE", "/", false},
      {"localhost", "?sl=d", "/", false},
      {"localhost", "?sl=deu", "/", false},
      {"localhost", "?sl=d1", "/", false},
      {"localhost", "", "/", false},
  };
  for (const auto& c : cases) {
    const auto r = curl(box.port(), {"-H", "Host: " + c.host, "/app-session" + c.query});
    EXPECT_EQ(r.code, 303) << c.host << c.query;
    EXPECT_EQ(header(r, "Location"), c.location) << c.host << c.query;
    EXPECT_EQ(header(r, "Set-Cookie"), c.cookie ? cookie : "") << c.host << c.query;
    EXPECT_EQ(r.body, "");
  }
  const auto bad = curl(box.port(), {"/app-session?t=%FF"});
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid UTF-8 in the value of `t`");

  // The cookie is the desktop app's own session: the integrator's, the customer's while managed.
  const std::string app_cookie = "qlm_session=" + kAppToken;
  const auto status = auth_status(box, app_cookie);
  EXPECT_NE(status.find(R"("role":"integrator","this_device":true)"), std::string::npos) << status;
  EXPECT_EQ(put_access(box, app_cookie, R"({"managed":true,"customer_edit":false})").code, 200);
  EXPECT_NE(auth_status(box, app_cookie).find(R"("role":"customer","this_device":true)"), std::string::npos);
  EXPECT_EQ(box.stop(SIGINT), 0);

  // An app token of 31 characters is none.
  Box short_token;
  short_token.set_env("QLM_APP_TOKEN=" + kAppToken.substr(0, 31));
  ASSERT_NE(short_token.serve(), "");
  const auto r = curl(short_token.port(), {"-H", "Host: localhost", "/app-session?t=" + kAppToken.substr(0, 31)});
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(header(r, "Set-Cookie"), "");
}

TEST(Passwords, FirstPasswordThenChanges) {
  Box box;
  ASSERT_NE(box.serve(), "");
  const std::string origin_self = "Origin: http://127.0.0.1:" + std::to_string(box.port());
  // A fresh box is not claimed by a page of another site, nor by a body of another type.
  const auto plain = curl(box.port(), {"-H", "Content-Type: text/plain", "--data", R"({"new":"kennwort-1"})",
                                       "/api/password"});
  EXPECT_EQ(plain.code, 400);
  EXPECT_EQ(plain.body, R"({"error":"Ungültige Anfrage."})");
  const auto foreign = post_password(box, R"({"new":"kennwort-1"})", {"-H", "Origin: http://192.168.1.99"});
  EXPECT_EQ(foreign.code, 403);
  EXPECT_EQ(foreign.body, kOpenByAddress);
  EXPECT_FALSE(std::filesystem::exists(box.data() / "auth.json"));

  const auto first = post_password(box, R"({"new":"kennwort-1"})", {"-H", origin_self});
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_NE(box.wait_for("Integrator-Kennwort festgelegt"), "");
  const auto cookie1 = session_of(first);
  EXPECT_NE(auth_status(box, cookie1).find(R"("configured":true)"), std::string::npos);
  EXPECT_EQ(role_of(box, cookie1), "integrator");
  ASSERT_EQ(put_access(box, cookie1, R"({"managed":true,"customer_edit":true,"customer_password":"kunde-123"})").code,
            200);

  // Without the current password: refused after a second.
  const auto t0 = Clock::now();
  const auto no_old = post_password(box, R"({"new":"kennwort-2"})", {"-H", "Cookie: " + cookie1});
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(no_old.code, 401);
  EXPECT_EQ(no_old.body, R"({"error":"Bisheriges Kennwort falsch."})");

  // A guest or a customer is refused, after the length test.
  struct Case {
    std::string body, cookie;
    int code;
    std::string reply;
  };
  const auto customer = curl(box.port(), {"-H", kLoginType, "--data", R"({"password":"kunde-123"})", "/api/login"});
  const std::string head = R"({"old":"kennwort-1","new":")";
  const std::string too_long = head + std::string(65'537 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(too_long.size(), 65'537u);
  const Case refused[] = {
      {R"({"old":"kennwort-1","new":"kennwort-2"})", "", 401, R"({"error":"Bitte zuerst anmelden."})"},
      {R"({"old":"kennwort-1","new":"kennwort-2"})", session_of(customer), 401, R"({"error":"Bitte zuerst anmelden."})"},
      {R"({"new":"1234567"})", "", 400, R"({"error":"Das Kennwort braucht mindestens 8 Zeichen."})"},
      {R"({"old":"kennwort-1"})", cookie1, 400, R"({"error":"Ungültige Anfrage."})"},
      {R"({"new":"kennwort-2","new":"kennwort-3"})", cookie1, 400, R"({"error":"Ungültige Anfrage."})"},
      {"kein JSON", cookie1, 400, R"({"error":"Ungültige Anfrage."})"},
      {too_long, cookie1, 400, R"({"error":"Ungültige Anfrage."})"},
  };
  for (const auto& c : refused) {
    const auto r = post_password(box, c.body, c.cookie.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{"-H", "Cookie: " + c.cookie});
    EXPECT_EQ(r.code, c.code) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 40);
  }

  // The right one: a new session, every earlier one ends; the access mode stays.
  const auto file_before = qlm_test::read_text(box.data() / "auth.json");
  const auto changed = post_password(box, R"({"old":"kennwort-1","new":"ääääää-2"})", {"-H", "Cookie: " + cookie1});
  EXPECT_EQ(changed.code, 200);
  EXPECT_NE(box.wait_for("Integrator-Kennwort geändert"), "");
  const auto cookie2 = session_of(changed);
  EXPECT_EQ(role_of(box, cookie1), "guest");
  EXPECT_EQ(role_of(box, session_of(customer)), "guest");
  EXPECT_EQ(auth_status(box, cookie2),
            R"({"configured":true,"customer_edit":true,"customer_password":true,"edit":true,"integrator":true,)"
            R"("managed":true,"role":"integrator","this_device":false})");
  const auto file_after = qlm_test::read_text(box.data() / "auth.json");
  const auto customer_part = [](const std::string& f) { return f.substr(f.find("\"customer\"")); };
  EXPECT_EQ(customer_part(file_after), customer_part(file_before));
  // Eight characters of two bytes each are long enough.
  EXPECT_EQ(post_password(box, R"({"old":"ääääää-2","new":"ääääääää"})", {"-H", "Cookie: " + cookie2}).code, 200);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// Every file of the data folder with its bytes; of the history only the names, as the box
// writes it on its own.
std::map<std::string, std::string> folder(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const auto name = std::filesystem::relative(e.path(), dir).string();
    out[name] = e.is_regular_file() && !name.starts_with("verlauf.db") ? qlm_test::read_text(e.path()) : "";
  }
  return out;
}

// A box without a login file takes every request as the integrator's: a page of another site,
// or one that rebinds its own name to the box, changes nothing; a page opened on the box by its
// address does. A claimed box with a session goes on as before.
TEST(Passwords, UnclaimedBoxOnlyFromItsOwnAddress) {
  if (!qlm_box::test::inside_own_netns("Passwords.UnclaimedBoxOnlyFromItsOwnAddress")) return;
  Box box;
  box.set_env("QLM_UPDATE_MANIFEST=http://127.0.0.1:9/latest.json");
  ASSERT_NE(box.serve(), "");
  const std::string port = std::to_string(box.port());
  qlm_test::TempDir tmp;
  const auto archive = tmp / "sicherung.zip";
  const auto exported = curl(box.port(), {"/api/backup"});
  ASSERT_EQ(exported.code, 200);
  qlm_test::write_text(archive, exported.body);
  const auto energy = nlohmann::json::parse(curl(box.port(), {"/api/energy"}).body)["config"].dump();

  struct Route {
    std::vector<std::string> args;
    int passes;  // the status of a request that passes
  };
  const Route routes[] = {
      {{"-H", "Content-Type: text/plain", "--data-binary", "@" + archive.string(), "/api/backup?pruefen=1"}, 200},
      {{"-X", "POST", "/api/update/now"}, 400},
      {{"-X", "PUT", "-H", kLoginType, "--data", energy, "/api/energy"}, 200},
      {{"-H", kLoginType, "--data", R"({"new":"kurz"})", "/api/password"}, 400},
  };
  struct Caller {
    std::vector<std::string> headers;
    bool passes;
  };
  const Caller callers[] = {
      {{"-H", "Origin: http://evil.example"}, false},
      {{"-H", "Host: evil.example:8790", "-H", "Origin: http://evil.example:8790"}, false},
      {{"-H", "Host: 127.0.0.1"}, true},
      {{"-H", "Origin: http://127.0.0.1:" + port}, true},
  };
  for (const auto& caller : callers) {
    for (const auto& route : routes) {
      const auto before = folder(box.data());
      auto args = caller.headers;
      args.insert(args.end(), route.args.begin(), route.args.end());
      const auto r = curl(box.port(), args);
      const std::string what = caller.headers[1] + " " + route.args.back();
      if (caller.passes) {
        EXPECT_EQ(r.code, route.passes) << what << " " << r.body;
      } else {
        EXPECT_EQ(r.code, 403) << what;
        EXPECT_EQ(r.body, kOpenByAddress) << what;
        EXPECT_EQ(folder(box.data()), before) << what;
      }
    }
  }
  // The password itself: not by a rebound name, then from the box's own address.
  const std::string password = R"({"new":"kennwort-1"})";
  EXPECT_EQ(post_password(box, password, {"-H", "Host: evil.example:8790", "-H", "Origin: http://evil.example:8790"}).code,
            403);
  EXPECT_FALSE(std::filesystem::exists(box.data() / "auth.json"));
  const auto first = post_password(box, password, {"-H", "Host: box-1a2b3c4d.local:" + port});
  ASSERT_EQ(first.code, 200);

  // Claimed: a session is a session whatever the host; without one the guard asks for a login.
  const std::vector<std::string> put{"-X", "PUT", "-H", kLoginType, "--data", energy, "/api/energy"};
  auto with_cookie = std::vector<std::string>{"-H", "Cookie: " + session_of(first), "-H", "Host: evil.example:8790"};
  with_cookie.insert(with_cookie.end(), put.begin(), put.end());
  EXPECT_EQ(curl(box.port(), with_cookie).code, 200);
  auto without = std::vector<std::string>{"-H", "Origin: http://127.0.0.1:" + port};
  without.insert(without.end(), put.begin(), put.end());
  EXPECT_EQ(curl(box.port(), without).code, 401);
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// A box without a password answers its page, health, state and the login status to any Host;
// every other read only to a Host it is reached by on the LAN, so that a page of another site
// whose name was rebound to the box downloads no backup, reads no settings and starts no search.
TEST(Passwords, UnclaimedBoxIsReadOnlyFromItsOwnAddress) {
  if (!qlm_box::test::inside_own_netns("Passwords.UnclaimedBoxIsReadOnlyFromItsOwnAddress")) return;
  // The search's target: a Modbus inverter that logs every request it gets.
  qlm_test::ModbusPeer inverter(qlm_test::ModbusPeer::LogRequests{}, qlm_test::inverter_image(), "127.0.0.2", 502);
  Box box;
  ASSERT_NE(box.serve(), "");
  const std::string port = std::to_string(box.port());
  struct Route {
    std::string path;
    bool open;  // answered whatever the Host
  };
  const Route routes[] = {
      {"/api/backup", false},    {"/api/suchen?auto=0&hosts=127.0.0.2&nur=modbus", false},
      {"/api/knx/gas", false},   {"/api/decisions", false},
      {"/", true},               {"/api/health", true},
      {"/api/state", true},
  };
  for (const std::string& host : {"evil.example:" + port, "127.0.0.1:" + port}) {
    const bool lan = host.starts_with("127.");
    for (const auto& route : routes) {
      const auto r = curl(box.port(), {"-H", "Host: " + host, route.path});
      if (route.open || lan) {
        EXPECT_EQ(r.code, 200) << host << " " << route.path << " " << r.body.substr(0, 200);
      } else {
        EXPECT_EQ(r.code, 403) << host << " " << route.path;
        EXPECT_EQ(r.body, kOpenByAddress) << host << " " << route.path;
      }
    }
    EXPECT_EQ(inverter.requests().empty(), !lan) << host;
  }
  EXPECT_EQ(box.stop(SIGINT), 0);
}

TEST(AccessMode, TableOfChanges) {
  Box box;
  ASSERT_NE(box.serve(), "");
  const auto cookie = session_of(post_password(box, R"({"new":"kennwort-1"})"));
  const auto customer_cred = [&] {
    const auto f = qlm_test::read_text(box.data() / "auth.json");
    const auto at = f.find("\"customer\"");
    return at == std::string::npos ? std::string() : f.substr(at);
  };
  struct Case {
    std::string body;
    int code;
    std::string reply;
    enum { none, same, changed } customer;
    std::string decision;
  };
  const std::string self = "selbst betrieben";
  const std::string view = "vom Integrator betreut, Kunde sieht nur die Kundenansicht";
  const std::string edit = "vom Integrator betreut, Kunde darf Einstellungen ändern";
  const Case cases[] = {
      {R"({"managed":false,"customer_edit":true})", 200,
       R"({"ok":true,"result":{"customer_edit":false,"customer_password":false,"managed":false,"ok":true}})", Case::none,
       self},
      {R"({"managed":true,"customer_edit":false,"customer_password":"kunde-123"})", 200,
       R"({"ok":true,"result":{"customer_edit":false,"customer_password":true,"managed":true,"ok":true}})",
       Case::changed, view},
      {R"({"managed":true,"customer_edit":true,"customer_password":""})", 200,
       R"({"ok":true,"result":{"customer_edit":true,"customer_password":true,"managed":true,"ok":true}})", Case::same,
       edit},
      {R"({"managed":true,"customer_edit":true,"clear_customer_password":true,"customer_password":"kunde-456"})", 200,
       R"({"ok":true,"result":{"customer_edit":true,"customer_password":true,"managed":true,"ok":true}})",
       Case::changed, edit},
      {R"({"managed":false,"customer_edit":false,"clear_customer_password":true,"customer_password":"kennwort-1"})",
       400, R"({"error":"Das Kunden-Kennwort muss sich vom Integrator-Kennwort unterscheiden."})", Case::same, ""},
      {R"({"managed":false,"customer_edit":false,"customer_password":"kurz"})", 400,
       R"({"error":"Das Kunden-Kennwort braucht mindestens 8 Zeichen."})", Case::same, ""},
      {R"({"managed":true,"customer_edit":true})", 200,
       R"({"ok":true,"result":{"customer_edit":true,"customer_password":true,"managed":true,"ok":true}})", Case::same,
       edit},  // a repeat is recorded too
  };
  for (const auto& c : cases) {
    const auto cred_before = customer_cred();
    const auto file_before = qlm_test::read_text(box.data() / "auth.json");
    const auto decisions_before = sql(box, "SELECT count(*) FROM decision");
    const auto r = put_access(box, cookie, c.body);
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    const auto cred_after = customer_cred();
    if (c.customer == Case::none) {
      EXPECT_EQ(cred_after, "") << c.body;
    } else if (c.customer == Case::same) {
      EXPECT_EQ(cred_after, cred_before) << c.body;
    } else {
      EXPECT_NE(cred_after, cred_before) << c.body;
    }
    if (c.code != 200) {
      EXPECT_EQ(qlm_test::read_text(box.data() / "auth.json"), file_before) << c.body;
    }
    const auto last = sql(box, "SELECT module || '|' || action || '|' || reason FROM decision ORDER BY rowid DESC LIMIT 1");
    if (c.decision.empty()) {
      EXPECT_EQ(sql(box, "SELECT count(*) FROM decision"), decisions_before) << c.body;
    } else {  // one new entry for every success, also when the mode stays as it was
      EXPECT_EQ(std::stoi(sql(box, "SELECT count(*) FROM decision")), std::stoi(decisions_before) + 1) << c.body;
      EXPECT_EQ(last, "system|Betriebsart geändert|" + c.decision + "\n") << c.body;
    }
    EXPECT_EQ(role_of(box, cookie), "integrator") << c.body;
  }
  const auto customer = curl(box.port(), {"-H", kLoginType, "--data", R"({"password":"kunde-456"})", "/api/login"});
  EXPECT_EQ(customer.body, R"({"ok":true,"role":"customer"})");
  // The customer may change settings, but not the access mode.
  const auto refused = put_access(box, session_of(customer), R"({"managed":false,"customer_edit":false})");
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.body, R"({"error":"Das darf nur Ihr Integrator ändern.","login":true})");
  EXPECT_EQ(box.stop(SIGINT), 0);
}

// The password work of access changes runs beside the server's workers: with a change in
// progress on every worker, a health request is still answered first.
TEST(AccessMode, PasswordWorkLeavesTheWorkersFree) {
  // The integrator's credential at the most iterations a login file may hold: each request's
  // comparison with it is slow on the busiest machine, so the health reply has time to pass.
  Box box;
  box.set_env("QLM_APP_TOKEN=" + kAppToken);
  qlm_box::test::write_login_file(box.data(), 1000000);
  ASSERT_NE(box.serve(), "");
  constexpr int kWorkers = 4;  // the most the runtime runs
  std::vector<int> access;
  for (int i = 0; i < kWorkers; ++i) {
    const std::string body =
        R"({"managed":true,"customer_edit":false,"customer_password":"kunde-12)" + std::to_string(i) + "\"}";
    const std::string request = "PUT /api/access HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kLoginType +
                                "\r\nX-QLM-App: " + kAppToken + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    access.push_back(connect_to_box(box.port()));
    ASSERT_EQ(::write(access.back(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  wait_read_by_box(box.port(), kWorkers);
  const int health = connect_to_box(box.port());
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(health, get.data(), get.size()), static_cast<ssize_t>(get.size()));

  std::vector<pollfd> fds;
  for (const int s : access) fds.push_back({s, POLLIN, 0});
  fds.push_back({health, POLLIN, 0});
  ASSERT_GT(::poll(fds.data(), fds.size(), 20000), 0);
  for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(fds[i].revents, 0) << "access reply " << i << " came first";
  EXPECT_NE(fds.back().revents, 0);
  EXPECT_TRUE(qlm_box::test::read_to_end(health).starts_with("HTTP/1.1 200 "));
  for (const int s : access) EXPECT_TRUE(qlm_box::test::read_to_end(s).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(box.stop(SIGINT), 0);
}

}  // namespace
