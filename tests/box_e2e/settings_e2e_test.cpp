// The system settings routes of the running box, spoken to with curl: country, name, the
// update switches and state, the embedded view and the branding, with their checks, their
// decisions and a save that fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/signing.hpp"
#include "qlm_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

// n counts copies, not bytes: repeat("ä", 60) is 60 characters but 120 bytes in UTF-8, which the
// name limits below depend on. Zero or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts the places where part begins in text. The search resumes one byte after each hit, so
// overlapping hits count too: "aa" in "aaa" gives 2.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The credential record of a password with one PBKDF2 round, as the login file keeps it.
json credential(const std::string& password) {
  // The raw salt bytes go into the derivation, while the record stores them base64url encoded.
  const std::string salt = "salzsalzsalzsalz";
  unsigned char key[32];
  // The round count passed here must equal "iterations" in the record below, or a login derived
  // from the record would give another hash. A single round keeps the logins of each test quick.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 1, EVP_sha256(), sizeof key, key);
  // The key is binary and may hold zero bytes, so the string is built with an explicit length
  // instead of stopping at a terminator.
  return {{"salt", qlm_test::base64url(salt)},
          {"hash", qlm_test::base64url(std::string(reinterpret_cast<char*>(key), sizeof key))},
          {"iterations", 1}};
}

// GoogleTest builds a new fixture for each test, so each starts with its own box and no settings
// left over from another test.
class Settings : public ::testing::Test {
 protected:
  // The login file is written first, then the box is started, and only then can the two logins be
  // made, because they go through its HTTP port. A failed start ends SetUp at the ASSERT, and
  // GoogleTest then skips the test body.
  void SetUp() override {
    // A managed site whose customer may change settings, with a customer password.
    json file = credential("integrator-geheim");
    file["secret"] = std::string(43, 'A');
    file["managed"] = true;
    // RolesAndAFailedSave relies on this switch: there the customer's own session changes the
    // country and gets 200.
    file["customer_edit"] = true;
    file["customer"] = credential("kunde-123");
    qlm_test::write_text(box.data() / "auth.json", file.dump());
    ASSERT_FALSE(box.serve().empty());
    integrator = session("integrator-geheim");
    customer = session("kunde-123");
  }
  // The session cookie of a login with the password.
  std::string session(const std::string& password) {
    // The explicit "" sends the login without a cookie. Leaving the argument out would attach the
    // integrator's session to the customer's login.
    const auto login = call("POST", "/api/login", json{{"password", password}}.dump(), "");
    EXPECT_EQ(login.code, 200) << login.body;
    const auto at = login.headers.find("qlm_session=");
    if (at == std::string::npos) return "";
    // Keeps name and value up to the first semicolon, so "qlm_session=abc; Path=/" becomes
    // "qlm_session=abc", ready for a Cookie header. Without a semicolon the length is huge and
    // substr stops at the end of the text.
    return login.headers.substr(at, login.headers.find(';', at) - at);
  }
  // As the integrator, with another session cookie, or as a guest ("").
  qlm_test::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                       std::optional<std::string> as = std::nullopt) {
    // No value means the integrator, while an empty string is a value and stays empty, so a guest
    // call must pass "" explicitly.
    const std::string cookie = as.value_or(integrator);
    std::vector<std::string> args{"-X", method};
    if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: " + cookie});
    if (!body.empty()) {
      // The body travels through a file because the branding bodies of up to 1 MB exceed what
      // Linux allows for one command line argument. --data-binary sends the bytes unchanged. The
      // same file is overwritten by the next call with a body.
      qlm_test::write_text(dir / "body.json", body);
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + (dir / "body.json").string()});
    }
    args.push_back(path);
    return curl(box.port(), args);
  }
  qlm_test::TempDir dir;
  Box box;
  // Each holds the whole "qlm_session=..." pair, or "" after a failed login, which call() then
  // treats as a guest.
  std::string integrator, customer;
};

TEST_F(Settings, Table) {
  const std::string country_unsupported = R"({"error":"Dieses Land wird noch nicht unterstützt."})";
  const std::string ok_null = R"({"ok":true,"result":null})";
  const std::string png = "data:image/png;base64,";
  const std::string gif = "data:image/gif;base64,R0lGOD";
  const auto branding = [](json b) { return b.dump(); };
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string reply;
  };
  // The rows run in order against one box, and the checks after the loop read what the accepted
  // rows left behind. Blanks around a name are cut before counting, so 60 "ä" between two blanks
  // pass and 61 do not. A logo is not trimmed: a leading blank is refused. The oversized logo is
  // the 22 characters of the prefix plus 409,579 "A", 409,601 in all. In the row with a long
  // company and a GIF, the company's message wins.
  const Case cases[] = {
      {"POST", "/api/country", R"({"name": " de "})", 200, R"({"ok":true,"result":"DE"})"},
      {"POST", "/api/country", R"({"name": "dE"})", 200, R"({"ok":true,"result":"DE"})"},
      {"POST", "/api/country", R"({"name": "Deu"})", 400, country_unsupported},
      {"POST", "/api/country", R"({"name": "D"})", 400, country_unsupported},
      {"POST", "/api/country", R"({"name": "PL"})", 400, country_unsupported},
      {"POST", "/api/name", json{{"name", repeat("ä", 61)}}.dump(), 400,
       R"({"error":"Der Name darf höchstens 60 Zeichen haben."})"},
      {"POST", "/api/name", json{{"name", repeat("\x01", 60)}}.dump(), 400,
       R"({"error":"Der Name darf keine Steuerzeichen enthalten."})"},
      {"POST", "/api/name", json{{"name", "Haus\nOst"}}.dump(), 400, R"({"error":"Der Name darf keine Steuerzeichen enthalten."})"},
      {"POST", "/api/name", json{{"name", "Haus\x7f"}}.dump(), 400, R"({"error":"Der Name darf keine Steuerzeichen enthalten."})"},
      {"POST", "/api/name", json{{"name", "Haus \u0085Ost"}}.dump(), 400,
       R"({"error":"Der Name darf keine Steuerzeichen enthalten."})"},
      {"POST", "/api/name", json{{"name", " " + repeat("ä", 60) + " "}}.dump(), 200, ok_null},
      {"PUT", "/api/embed", R"({"w": 79})", 400, R"({"error":"Größe: 80 bis 4000 Pixel (oder leer)."})"},
      {"PUT", "/api/embed", R"({"h": 4001})", 400, R"({"error":"Größe: 80 bis 4000 Pixel (oder leer)."})"},
      {"PUT", "/api/embed", R"({"theme": "Dark"})", 400, R"({"error":"Darstellung: automatisch, hell oder dunkel."})"},
      {"PUT", "/api/embed", R"({"w": 0, "h": 4000, "theme": "dark"})", 200, R"({"ok":true,"result":{"ok":true}})"},
      {"PUT", "/api/embed", R"({"w": 4000, "theme": ""})", 200, R"({"ok":true,"result":{"ok":true}})"},
      {"PUT", "/api/branding", branding({{"company", repeat("x", 81)}, {"logo", gif}}), 400,
       R"({"error":"Firma: höchstens 80 Zeichen."})"},
      {"PUT", "/api/branding", branding({{"phone", repeat("1", 41)}}), 400, R"({"error":"Telefon: höchstens 40 Zeichen."})"},
      {"PUT", "/api/branding", branding({{"logo", gif}}), 400, R"({"error":"Logo: bitte PNG, JPEG, WebP oder SVG."})"},
      {"PUT", "/api/branding", branding({{"logo", " " + png + "iVBOR"}}), 400,
       R"({"error":"Logo: bitte PNG, JPEG, WebP oder SVG."})"},
      {"PUT", "/api/branding", branding({{"logo", png + repeat("A", 409'601 - static_cast<int>(png.size()))}}), 400,
       R"({"error":"Logo ist zu groß (höchstens etwa 300 kB)."})"},
      {"PUT", "/api/branding", branding({{"company", " Elektro Huber "}, {"web", "huber.at"}, {"logo", png + "iVBOR"}}), 200,
       ok_null},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.path, c.body);
    // The body is cut to 80 bytes in the message because one logo row is about 400 kB long.
    EXPECT_EQ(r.code, c.status) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body.substr(0, 80);
  }
  // A last decision, so that every line before it has been read.
  ASSERT_EQ(call("POST", "/api/country", R"({"name": "ES"})").code, 200);
  ASSERT_NE(box.wait_for("Land der Anlage: ES"), "");
  // Two accepted rows set DE, so the line appears twice although the second changed nothing; the
  // three refused rows leave none.
  EXPECT_EQ(count(box.output(), "[system] Land der Anlage: DE – In der Oberfläche eingestellt"), 2) << box.output();
  // The last accepted row named only w and theme, and h is back to 0 after the 4000 of the row
  // before: a PUT replaces the whole record instead of merging.
  EXPECT_EQ(call("GET", "/api/embed").body, R"({"tabs":false,"w":4000,"h":0,"theme":"","bg":false})");
  EXPECT_EQ(call("GET", "/api/branding", "", "").body,
            R"({"company":"Elektro Huber","contact":"","phone":"","email":"","web":"https://huber.at","logo":")" + png +
                R"(iVBOR"})");
  EXPECT_EQ(json::parse(call("GET", "/api/state").body)["name"], repeat("ä", 60));

  // The web address: "https://" before anything that does not begin with "http".
  struct Web {
    std::string web, stored;
  };
  const Web webs[] = {{repeat("w", 200), "https://" + repeat("w", 200)},
                      {"HTTP://x", "https://HTTP://x"},
                      {"httpx", "httpx"},
                      {"http://a.at", "http://a.at"}};
  for (const auto& w : webs) {
    ASSERT_EQ(call("PUT", "/api/branding", branding({{"web", w.web}})).code, 200) << w.web;
    EXPECT_EQ(json::parse(call("GET", "/api/branding").body)["web"], w.stored);
  }

  // The branding body may be 1,048,576 bytes: that one reaches the logo check, one byte more is
  // refused by the server before the handler, and the stored branding stays.
  const auto padded = [&](std::size_t size) {
    const std::string head = R"({"logo":")" + png, tail = R"("})";
    // Fills up to exactly size bytes: 1,048,576 less 31 for head and 2 for tail leaves 1,048,543
    // "A". A size below 33 would wrap around in the unsigned subtraction.
    return head + std::string(size - head.size() - tail.size(), 'A') + tail;
  };
  const auto at_limit = call("PUT", "/api/branding", padded(1'048'576));
  EXPECT_EQ(at_limit.code, 400);
  EXPECT_EQ(at_limit.body, R"({"error":"Logo ist zu groß (höchstens etwa 300 kB)."})");
  const auto over = call("PUT", "/api/branding", padded(1'048'577));
  EXPECT_EQ(over.code, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(json::parse(call("GET", "/api/branding").body)["web"], "http://a.at");

  // An empty embed record stores the defaults; a name of blanks removes the name.
  ASSERT_EQ(call("PUT", "/api/embed", "{}").code, 200);
  EXPECT_EQ(call("GET", "/api/embed", "", "").body, R"({"tabs":false,"w":0,"h":0,"theme":"","bg":false})");
  ASSERT_EQ(call("POST", "/api/name", R"({"name": "   "})").code, 200);
  // Without a stored name the state shows the box id in its place.
  EXPECT_EQ(json::parse(call("GET", "/api/state").body)["name"], json::parse(call("GET", "/api/state").body)["box_id"]);
  const json config = json::parse(qlm_test::read_text(box.data() / "config.json"));
  EXPECT_TRUE(!config.contains("name") || config["name"].is_null()) << config.dump();
  // The country set much earlier must have survived the later saves of the other settings.
  EXPECT_EQ(config["country"], "ES");
}

TEST_F(Settings, UpdateStateAndSwitches) {
  const json state = json::parse(call("GET", "/api/update").body);
  // Started from the build folder: the update is done in the checkout.
  EXPECT_EQ(state["command"],
            "cd " + std::filesystem::path(QLM_BINARY_DIR).parent_path().string() + " && git pull && make run");
  EXPECT_EQ(state["method"], "manual");
  EXPECT_EQ(state["version"], "0.39.2");
  EXPECT_EQ(state["auto_update"], true);
  // The raw text is checked here because parsing into json sorts the keys and would hide the order
  // in which the box wrote them.
  const std::string text = call("GET", "/api/update").body;
  EXPECT_TRUE(text.starts_with(R"({"auto_update":true,"check_updates":true,"command":)")) << text;
  EXPECT_NE(text.find(R"("update":{"available":null,"busy":false,"checked":null,"error":null,"notes":null,"step":null})"),
            std::string::npos)
      << text;

  EXPECT_EQ(call("POST", "/api/update/auto", R"({"allow": false})").body, R"({"ok":true,"result":null})");
  EXPECT_EQ(json::parse(call("GET", "/api/update").body)["auto_update"], false);
  // Read from the file as well, to show that the switch was saved and not just changed in memory.
  EXPECT_EQ(json::parse(qlm_test::read_text(box.data() / "config.json"))["auto_update"], false);
  EXPECT_EQ(call("POST", "/api/updates", R"({"allow": false})").body, R"({"ok":true,"result":null})");
  EXPECT_EQ(json::parse(call("GET", "/api/update").body)["check_updates"], false);
}

TEST_F(Settings, RolesAndAFailedSave) {
  // A guest may read the public two and nothing else.
  EXPECT_EQ(call("POST", "/api/country", R"({"name": "DE"})", "").code, 401);
  EXPECT_EQ(call("GET", "/api/update", "", "").code, 401);
  EXPECT_EQ(call("GET", "/api/embed", "", "").code, 200);
  // A customer allowed to change settings: not the integrator's two.
  EXPECT_EQ(call("POST", "/api/country", R"({"name": "CH"})", customer).code, 200);
  // A valid session without the needed role gets the same 401 as no session at all.
  EXPECT_EQ(call("PUT", "/api/branding", R"({"company": "x"})", customer).code, 401);
  EXPECT_EQ(call("POST", "/api/updates", R"({"allow": false})", customer).code, 401);

  // A save that fails: the message, no decision, no new announcement.
  const int announced = count(box.output(), "Bonjour");
  // A directory under this name cannot be opened as a file for writing, not even by root, whom
  // file permissions would not stop. The entry inside keeps a plain remove from clearing it.
  fs::create_directories(box.data() / "config.json.tmp" / "x");
  for (const auto& [path, body] : {std::pair{"/api/country", R"({"name": "AT"})"}, {"/api/name", R"({"name": "Haus"})"}}) {
    const auto r = call("POST", path, body);
    EXPECT_EQ(r.code, 400) << path;
    // Only the beginning is compared, as the reason after the colon is not fixed by this test.
    EXPECT_TRUE(r.body.starts_with(R"({"error":"Konfiguration nicht gespeichert: )")) << r.body;
  }
  // The obstacle has to go before the next save, which is expected to succeed.
  fs::remove_all(box.data() / "config.json.tmp");
  ASSERT_EQ(call("POST", "/api/country", R"({"name": "FR"})").code, 200);
  ASSERT_NE(box.wait_for("Land der Anlage: FR"), "");  // every line before it read
  EXPECT_EQ(count(box.output(), "Land der Anlage: AT"), 0);
  // The count also spans the accepted change to FR, so a new country must not cause an
  // announcement either.
  EXPECT_EQ(count(box.output(), "Bonjour"), announced);
}

}  // namespace
