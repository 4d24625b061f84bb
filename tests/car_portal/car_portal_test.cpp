// The car portal client against a stand-in of the identity service and the data portal.
#include <gtest/gtest.h>

#include <regex>

#include "qlm_test/portal_fake.hpp"
#include "qlm_test/zip_maker.hpp"
#include "vehicle/portal.hpp"

namespace {

namespace vehicle = qlm_box::vehicle;
using nlohmann::json;

// Expected when the page asks the user for a consent; the Login cases set it apart from kNoForm,
// where the page merely holds no usable form.
constexpr const char* kConfirm =
    "Anmeldung im Portal prüfen: Das Portal verlangt eine zusätzliche Bestätigung (z. B. neue Nutzungsbedingungen "
    "oder ein Code per E-Mail). Einmal im Browser beim Hersteller anmelden und bestätigen.";
constexpr const char* kNoForm = "Anmeldung im Portal prüfen: Anmeldeformular nicht erkannt.";
constexpr const char* kNoAccess =
    "Anmeldung im Portal prüfen: kein Zugriff erhalten (Kennwort, Einwilligung oder Datenanforderung im Portal).";
// 17 characters in capitals, the form in which it must appear in the request paths however the
// user typed it.
constexpr const char* kVin = "VSSZZZK1ZPP000001";
constexpr const char* kApi = "/proxy_api/euda-apim/";

// A package whose document holds these records.
std::string package(const std::string& records) {
  // The entry name is in capitals here and in small letters in the end-to-end test, so the lookup
  // must accept both. The records are pasted in as they are; several need their own commas.
  return qlm_test::make_zip({{"DATA.JSON", R"({"Data":[)" + records + "]}"}});
}
// The value is a string, not a number, and is still expected to come out as the number 80.
const std::string kSoc = R"({"dataFieldName":"state_of_charge","value":"80","timestampUtc":"2025-01-01T10:00:00Z"})";

class CarPortal : public ::testing::Test {
 public:
  // Transport calls this by hand between its cases, so every field of settings or car that a test
  // changes must be set again here.
  void SetUp() override {
    settings.identity_base = fake.identity_base();
    settings.portal_base_cupra = fake.portal_base();
    settings.portal_base_audi = "https://127.0.0.9";
    // The blanks around the id are part of the setup, so every login in these tests runs with a
    // padded value.
    settings.client_id_cupra = " 6c2b7e8f-0d1a-4e5b-9c3d-2f4a6b8c0e1f@apps_example ";
    settings.ca_file = fake.ca_file();
    // Room for a loaded machine; the time limit itself is shown with a stall below.
    settings.timeout = std::chrono::milliseconds(20000);
    car.id = "c1";
    car.name = "Born";
    car.source = vehicle::Source::vw_data_act;
    car.brand = vehicle::Brand::cupra;
    car.vin = kVin;
    car.account = "ana@example.org";
  }

  // A package file in the fake's folder, named for the scenario.
  json file(const std::string& name, const std::string& bytes) {
    // Returns the entry a scenario expects under "packages", pointing to the file instead of
    // carrying its bytes.
    qlm_test::write_text(fake.dir() / name, bytes);
    return {{"file", (fake.dir() / name).string()}};
  }

  // One fetch under a fresh scenario. The recorded requests are cleared first, so that lines(),
  // downloads(), posts() and plain_requests() speak of this run alone and can be used in a loop
  // over cases.
  vehicle::FetchResult run(const json& scenario, const std::optional<vehicle::Reading>& last = std::nullopt) {
    fake.set_scenario(scenario);
    fake.clear_requests();
    return vehicle::fetch(car, "geheim", last, settings);
  }

  // "server method path" of every request, and the names of the packages downloaded.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r["server"].get<std::string>() + " " + r["method"].get<std::string>() + " " +
                    r["path"].get<std::string>());
    return out;
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    // Keeps the query as it was sent, such as "name=a.zip", in the order of the requests, so the
    // expected lists also fix the order of the downloads.
    for (const auto& r : fake.requests())
      if (r["path"].get<std::string>().ends_with("/download")) out.push_back(r["query"]);
    return out;
  }
  // Counts the form submissions of the login; a login that goes straight through has two, the
  // e-mail and the password.
  int posts() const {
    int n = 0;
    for (const auto& r : fake.requests()) n += r["method"] == "POST";
    return n;
  }
  // Counts what reached the server recorded as "plain"; Transport expects zero even when a
  // redirect or a form leads to http.
  int plain_requests() const {
    int n = 0;
    for (const auto& r : fake.requests()) n += r["server"] == "plain";
    return n;
  }

  qlm_test::PortalFake fake;
  vehicle::PortalSettings settings;
  vehicle::VehicleConfig car;
};

// The first header with exactly this spelling. A missing one yields "(none)", so a comparison
// fails with a readable text instead of a crash.
std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0] == name) return h[1];
  return "(none)";
}

TEST_F(CarPortal, HappyPath) {
  // Typed with blanks and in small letters; the paths below contain kVin, so the client has to
  // trim it and turn it into capitals. The tab after the account must go as well.
  car.vin = "  vsszzzk1zpp000001 ";
  car.account = " ana@example.org\t";
  const auto r = run({{"deliveries", json::array({{{"name", "a.zip"}, {"createdOn", "2025-01-03T00:00:00Z"}}})},
                      {"packages", {{"a.zip", file("a.zip", package(kSoc))}}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->soc, 80);
  EXPECT_EQ((*r)->package, "a.zip");
  // Two different times in ms since 1970: the delivery on 3 January at 00:00 UTC comes from the
  // list, the measurement on 1 January at 10:00 UTC from the record inside the package.
  EXPECT_EQ((*r)->delivered_at, 1735862400000);
  EXPECT_EQ((*r)->measured_at, 1735725600000);

  // REQ-1 is the identifier that the data request returns; the list and the download are addressed
  // with it, which is why the three calls have to follow in this order.
  const std::string data = std::string(kApi) + "datarequest/vehicles/" + kVin + "/metadata/partial";
  const std::string list = std::string(kApi) + "datadelivery/vehicles/" + kVin + "/REQ-1/list";
  const std::string download = std::string(kApi) + "datadelivery/vehicles/" + kVin + "/REQ-1/download";
  // Ten requests in fixed order: the authorisation and the two login forms at indices 0 to 4, the
  // way back to the portal at 5 and 6, the data calls at 7 to 9. The indices used below rest on
  // this list.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "identity GET /oidc/v1/authorize", "identity GET /u/login/identifier",
                         "identity POST /u/login/identifier", "identity GET /u/login/password",
                         "identity POST /u/login/password", "portal GET /login", "portal GET /de/de/user/overview.html",
                         "portal GET " + data, "portal GET " + list, "portal GET " + download}));
  const auto req = fake.requests();
  // The fields found in the form are sent back along with the e-mail, and in the order of the
  // page, since the comparison is between arrays.
  EXPECT_EQ(req[2]["form"], json::parse(R"([["csrf","c-1"],["email","ana@example.org"],["action","weiter"]])"));
  EXPECT_EQ(req[4]["form"],
            json::parse(R"([["state","abc"],["username","ana@example.org"],["password","geheim"],["action","anmelden"]])"));
  for (const auto& q : req)
    EXPECT_EQ(header(q, "User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/17.0 Safari/605.1.15");
  // Only the three data calls carry the token; each also has a traceId of 32 hexadecimal digits.
  for (std::size_t i = 7; i < 10; ++i) {
    EXPECT_EQ(header(req[i], "Authorization"), "Bearer tok-123");
    EXPECT_EQ(header(req[i], "Accept"), "application/json");
    EXPECT_TRUE(std::regex_match(header(req[i], "traceId"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(header(req[i], "type"), "partial");
  }
  // The traceId is made anew for each call, not once per fetch.
  EXPECT_NE(header(req[7], "traceId"), header(req[8], "traceId"));
  EXPECT_EQ(req[9]["query"], "name=a.zip");
  EXPECT_EQ(header(req[9], "filename"), "a.zip");
  EXPECT_EQ(header(req[9], "Referer"), std::string("https://127.0.0.3/de/de/user/details.html?vin=") + kVin);
}

// Each case bends one step of the login and checks the message together with the number of
// submissions, which tells how far the client went before it gave up.
TEST_F(CarPortal, Login) {
  struct Case {
    const char* what;
    json scenario;
    std::optional<std::string> error;  // none: the login went through (nothing new)
    int posts;
  };
  // Where no cookie ever comes, the client stops after four submissions; a cookie after the third
  // is still in time. The word Consent counts only in the visible text: inside a script it leads
  // to the message about the missing form.
  const Case cases[] = {
      {"password refused with 401", {{"status", {{"password_post", 401}}}},
       "Anmeldung abgelehnt: E-Mail oder Kennwort prüfen.", 2},
      {"password refused with 403", {{"status", {{"password_post", 403}}}},
       "Anmeldung abgelehnt: E-Mail oder Kennwort prüfen.", 2},
      {"a server error on the e-mail form", {{"status", {{"email_post", 500}}}}, "Anmeldung fehlgeschlagen (HTTP 500)", 1},
      {"the authorisation refused", {{"status", {{"authorize", 500}}}}, "Anmeldeseite nicht erreichbar (HTTP 500)", 0},
      {"Consent in the visible text", {{"page", "consent"}}, kConfirm, 0},
      {"Consent only inside a script", {{"page", "consent_in_script"}}, kNoForm, 0},
      {"four submissions without the cookie", {{"cookie_on_post", "never"}}, kNoAccess, 4},
      {"a token of the identity host does not count", {{"cookie_on_post", "never"}, {"identity_token", true}},
       kNoAccess, 4},
      {"the cookie after the third submission", {{"cookie_on_post", 3}}, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    const auto r = run(c.scenario);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // These scenarios list no deliveries, so a login that works ends in success without a
      // reading.
      EXPECT_FALSE(r->has_value()) << c.what;
    }
    EXPECT_EQ(posts(), c.posts) << c.what;
  }
}

// Covers what follows the login: which answers end the fetch with an error, which packages are
// skipped, and which are downloaded in what order.
TEST_F(CarPortal, DataRequestAndPackages) {
  const json good = file("good.zip", package(kSoc));
  // A well-formed package that holds a range but no state of charge; the client is to move on to
  // the next one as if it were unusable.
  const json range_only =
      file("range.zip", package(R"({"dataFieldName":"cruising_range_electric_km","value":300})"));
  // Begins like a zip archive but is none, so it fails when it is opened, not when it is
  // downloaded.
  const json bad = {{"body", "PK kein Archiv"}};
  struct Case {
    const char* what;
    json scenario;
    std::string error;                  // empty: no failure
    std::optional<std::string> package;  // of the reading; none: nothing new
    std::vector<std::string> downloads;
    std::optional<std::string> last;  // the package of the last reading
  };
  // Given out of order on purpose of the sorting case: a.zip (3 January) comes before b.zip (2
  // January), and c.zip without a time goes last. The no-content package is the newest but is
  // dropped, as are the entries whose name is a number or missing.
  const json order = json::array({{{"name", "b.zip"}, {"createdOn", "2025-01-02T00:00:00Z"}},
                                  {{"name", "a.zip"}, {"createdOn", "2025-01-03T00:00:00Z"}},
                                  {{"name", "x_no_content_found.zip"}, {"createdOn", "2025-01-04T00:00:00Z"}},
                                  {{"name", 5}},
                                  {{"createdOn", "2025-01-05T00:00:00Z"}},
                                  {{"name", "c.zip"}}});
  json six = json::array();
  json six_packages = json::object();
  // The dates fall as i rises: p1 is from 19 January and p6 from 14 January, so p1 is tried first.
  // Only p6 is good.
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "p" + std::to_string(i) + ".zip";
    six.push_back({{"name", name}, {"createdOn", "2025-01-1" + std::to_string(10 - i) + "T00:00:00Z"}});
    six_packages[name] = i == 6 ? good : bad;
  }
  using V = std::vector<std::string>;
  const std::optional<std::string> none;
  // An unusable package, even one of 30 MiB, only makes the client try the next, whereas a refused
  // download ends the fetch. At most five packages are tried, so the good p6 is not reached. The
  // identifier case shows that the key is matched with its capital letter and must hold a string.
  const Case cases[] = {
      {"no data request", {{"status", {{"datarequest", 404}}}},
       "Keine aktive Datenanforderung für dieses Fahrzeug im Portal.", none, V{}, none},
      {"too many requests", {{"status", {{"datarequest", 429}}}}, "Portal bittet um Pause (zu viele Abfragen).", none,
       V{}, none},
      {"portal down", {{"status", {{"datarequest", 503}}}}, "Datenanforderung nicht lesbar (HTTP 503)", none, V{}, none},
      {"no identifier", {{"datarequest_body", R"({"identifier":"x","Identifier":5})"}}, "Datenanforderung ohne Kennung.",
       none, V{}, none},
      {"the list refused", {{"status", {{"list", 500}}}}, "Lieferungen nicht lesbar (HTTP 500)", none, V{}, none},
      {"a list that is no array", {{"deliveries", json::object()}}, "", none, V{}, none},
      {"newest first, no-content dropped, no time last",
       {{"deliveries", order}, {"packages", {{"a.zip", bad}, {"b.zip", bad}, {"c.zip", bad}}}}, "", none,
       V{"name=a.zip", "name=b.zip", "name=c.zip"}, none},
      {"the newest is the last package read", {{"deliveries", order}, {"packages", {{"a.zip", good}}}}, "", none, V{},
       std::string("a.zip")},
      {"a 30 MiB package passed over",
       {{"deliveries", order}, {"packages", {{"a.zip", {{"size", 30 * 1024 * 1024}}}, {"b.zip", good}}}}, "",
       std::string("b.zip"), V{"name=a.zip", "name=b.zip"}, none},
      {"a range-only reading passed over",
       {{"deliveries", order}, {"packages", {{"a.zip", range_only}, {"b.zip", good}}}}, "", std::string("b.zip"),
       V{"name=a.zip", "name=b.zip"}, none},
      {"a download refused", {{"deliveries", order}, {"status", {{"download:a.zip", 500}}}},
       "Paket nicht ladbar (HTTP 500)", none, V{"name=a.zip"}, none},
      {"five bad packages and a good sixth", {{"deliveries", six}, {"packages", six_packages}}, "", none,
       V{"name=p1.zip", "name=p2.zip", "name=p3.zip", "name=p4.zip", "name=p5.zip"}, none},
  };
  for (const auto& c : cases) {
    std::optional<vehicle::Reading> last;
    // Only the package name of the last reading is filled in, and that is enough: if the newest
    // delivery bears the same name, nothing is downloaded.
    if (c.last) {
      last.emplace();
      last->package = c.last;
    }
    const auto r = run(c.scenario, last);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // No reading and a reading without a package name both compare as none here.
      EXPECT_EQ(r->has_value() ? (*r)->package : std::nullopt, c.package) << c.what;
    }
    EXPECT_EQ(downloads(), c.downloads) << c.what;
  }

  // Kept apart from the table because only the start of this message is fixed; what follows
  // depends on the parser.
  const auto no_json = run({{"datarequest_body", "kein JSON"}});
  ASSERT_FALSE(no_json);
  EXPECT_TRUE(no_json.error().starts_with("Failed to read JSON: ")) << no_json.error();
}

// Failures below the level of the portal's answers: connection, certificate, redirects, time limit
// and scheme, and the checks made before the first request.
TEST_F(CarPortal, Transport) {
  qlm_test::TempDir other;
  // Makes a second, unrelated authority. The fake's certificate does not come from it, so a client
  // that trusts only this file must refuse the connection.
  ASSERT_TRUE(qlm_test::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=Fremd -keyout " + (other / "k.pem").string() + " -out " +
                           (other / "ca.pem").string() + " 2>/dev/null"));
  struct Case {
    const char* what;
    json scenario;
    // Applied to the fresh settings just before the run; nullptr leaves them as SetUp made them.
    std::function<void(vehicle::PortalSettings&, vehicle::VehicleConfig&)> change;
    std::string error;
    // Set where the fetch must fail before anything is sent, not merely with the right message.
    bool no_request = false;
  };
  // The stall of 3000 ms is well beyond the limit of 1000 ms set for that case. The case without a
  // brand also has a VIN that is too short: its message shows that the brand is checked first. A
  // redirect to http fails at the login page, a form to http only when it is submitted.
  const Case cases[] = {
      {"nobody listening", json::object(), [](auto& s, auto&) { s.identity_base = "https://127.0.0.4"; },
       "Anmeldeseite nicht erreichbar (Connection Failed)"},
      {"a certificate of another CA", json::object(),
       [&](auto& s, auto&) { s.ca_file = (other / "ca.pem").string(); },
       "Anmeldeseite nicht erreichbar (Connection Failed)"},
      {"16 redirects", {{"redirect_loop", true}}, nullptr, "Anmeldeseite nicht erreichbar (Too Many Redirects)"},
      {"a stall beyond the time limit", {{"stall_ms", 3000}},
       [](auto& s, auto&) { s.timeout = std::chrono::milliseconds(1000); },
       "Anmeldeseite nicht erreichbar (Network Error)"},
      {"a redirect to http", {{"redirect_http", true}}, nullptr, "Anmeldeseite nicht erreichbar (Unknown Scheme)"},
      {"a form that posts to http", {{"action_http", true}}, nullptr, "Anmeldung fehlgeschlagen (Unknown Scheme)"},
      {"an identity service on http", json::object(), [](auto& s, auto&) { s.identity_base = "http://127.0.0.3"; },
       "Anmeldeseite nicht erreichbar (Unknown Scheme)", true},
      {"no brand", json::object(), [](auto&, auto& c) { c.brand.reset(); c.vin = "kurz"; }, "Marke fehlt.", true},
      {"a VIN of 16 characters", json::object(), [](auto&, auto& c) { c.vin = "VSSZZZK1ZPP00000"; },
       "Fahrgestellnummer (17 Zeichen) fehlt.", true},
  };
  for (const auto& c : cases) {
    // Undoes what the case before has changed; without it, the wrong address or authority of one
    // case would decide the outcome of the next.
    SetUp();
    if (c.change) c.change(settings, car);
    const auto r = run(c.scenario);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The error message alone would not show whether something had already gone out over http, so
    // this is checked for every case.
    EXPECT_EQ(plain_requests(), 0) << c.what;
    if (c.no_request) {
      EXPECT_TRUE(fake.requests().empty()) << c.what;
    }
  }
}

}  // namespace
