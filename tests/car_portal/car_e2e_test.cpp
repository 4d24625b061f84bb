// The car poll task and the car routes on the running box, against the stand-in of the
// identity service and the data portal, spoken to with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/crypto.hpp"
#include "box_process.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/portal_fake.hpp"
#include "qlm_test/zip_maker.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

// Written into auth.json as the secret and used again to sign the cookie; with two different
// values the box would not accept the session.
const std::string kSecret(43, 'S');
const std::string kAppToken(40, 'a');

// A session of the integrator, signed with the login file's key.
std::string integrator_cookie() {
  // One hour ahead in milliseconds, far longer than the test runs.
  const std::int64_t expiry = qlm_core::now_ms() + 3'600'000;
  // The cookie value is the expiry, a dot and the signature over exactly that decimal text, so
  // both places must be built from the same number.
  return "Cookie: qlm_session=" + std::to_string(expiry) + "." +
         qlm_box::auth::sign(kSecret, std::to_string(expiry));
}

// Follows one car through its life on the box: polled from the portal, read by integrator,
// customer and guest, refreshed, set by hand and deleted. The steps build on each other, so the
// later counts and ids depend on the order.
TEST(CarE2E, PollListAndActions) {
  qlm_test::PortalFake fake;
  const std::string pkg = qlm_test::make_zip(
      {{"data.json",
        R"({"Data":[{"dataFieldName":"state_of_charge","value":"64","timestampUtc":"2025-01-01T10:00:00Z"}]})"}});
  qlm_test::write_text(fake.dir() / "a.zip", pkg);
  fake.set_scenario({{"deliveries", json::array({{{"name", "a.zip"}, {"createdOn", "2025-01-03T00:00:00Z"}}})},
                     {"packages", {{"a.zip", {{"file", (fake.dir() / "a.zip").string()}}}}}});

  Box box;
  // Environment and data files have to be in place before serve(), as the box is started with
  // them.
  box.set_env("QLM_CAR_IDENTITY_BASE=" + fake.identity_base());
  box.set_env("QLM_CAR_PORTAL_CUPRA=" + fake.portal_base());
  box.set_env("QLM_CAR_CLIENT_CUPRA=6c2b7e8f-0d1a-4e5b-9c3d-2f4a6b8c0e1f@apps_example");
  box.set_env("QLM_CA_FILE=" + fake.ca_file());
  box.set_env("QLM_APP_TOKEN=" + kAppToken);
  qlm_test::write_text(box.data() / "fahrzeuge.json",
                       R"({"vehicles":[{"id":"c1","name":"Born","source":"vw_data_act","brand":"cupra",)"
                       R"("vin":"VSSZZZK1ZPP000001","account":"ana@example.org"}]})");
  // The password starts out in clear text here; further down the test expects that the box has
  // replaced it in the file.
  qlm_test::write_text(box.data() / "fahrzeug-zugang.json", R"({"c1":"geheim"})");
  // Salt and hash are mere filler, because no step logs in with a password; the cookie signed with
  // kSecret stands in for a login.
  const std::string key(43, 'A');
  qlm_test::write_text(box.data() / "auth.json", R"({"salt":")" + key + R"(","hash":")" + key +
                                                     R"(","iterations":1,"secret":")" + kSecret +
                                                     R"(","managed":true,"customer_edit":true})");
  ASSERT_NE(box.serve(), "");
  // Taken once the box is serving, so the wait measured below does not include its start.
  const auto started = std::chrono::steady_clock::now();

  // The two roles differ in how they show themselves: the integrator by the signed cookie, the
  // customer by the app token.
  const std::string admin = integrator_cookie();
  const std::string customer = "x-qlm-app: " + kAppToken;
  json cars;
  // Up to 60 rounds with 500 ms between them, so at least 30 s, which leaves room above the 18 s
  // that the first poll is expected to take.
  for (int i = 0; i < 60; ++i) {
    cars = json::parse(curl(box.port(), {"-H", admin, "/api/vehicles"}).body);
    if (cars.size() == 1 && !cars[0]["reading"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(cars.size(), 1u);
  ASSERT_FALSE(cars[0]["reading"].is_null()) << cars.dump() << box.output();
  // The first poll must not come right after the start: a reading earlier than 18 s fails the
  // test.
  EXPECT_GE(waited, std::chrono::seconds(18));
  EXPECT_EQ(cars[0]["reading"]["soc"], 64.0);
  EXPECT_EQ(cars[0]["reading"]["package"], "a.zip");
  EXPECT_TRUE(cars[0]["checked_at"].is_number_integer());
  EXPECT_EQ(cars[0]["error"], nullptr);
  EXPECT_EQ(cars[0]["vin"], "VSSZZZK1ZPP000001");
  EXPECT_EQ(cars[0]["account"], "ana@example.org");
  EXPECT_EQ(cars[0]["brand_id"], "cupra");
  EXPECT_EQ(cars[0]["has_password"], true);
  // By now the box has read the password, and neither its file nor the log may still show it in
  // clear.
  EXPECT_EQ(qlm_test::read_text(box.data() / "fahrzeug-zugang.json").find("geheim"), std::string::npos);
  EXPECT_EQ(box.output().find("geheim"), std::string::npos);

  const auto guest = json::parse(curl(box.port(), {"/api/vehicles"}).body);
  ASSERT_EQ(guest.size(), 1u);
  // A guest gets the car and its reading, but the keys that concern the account are left out
  // altogether, not sent as null.
  for (const char* k : {"vin", "account", "brand_id", "has_password"}) EXPECT_FALSE(guest[0].contains(k)) << k;
  EXPECT_EQ(guest[0]["reading"]["soc"], 64.0);

  const std::string type = "Content-Type: application/json";
  const auto add = curl(box.port(), {"-H", customer, "-H", type, "--data-binary",
                                     R"({"name":"X","source":"manual"})", "/api/vehicles"});
  // The customer may refresh a car but not add one; without any login the refresh is refused as
  // well.
  EXPECT_EQ(add.code, 401);
  const auto refresh = curl(box.port(), {"-H", customer, "-X", "POST", "/api/vehicles/c1/refresh"});
  EXPECT_EQ(refresh.code, 200);
  EXPECT_EQ(refresh.body, R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(curl(box.port(), {"-X", "POST", "/api/vehicles/c1/refresh"}).code, 401);

  // Setting the charge by hand needs no login. The value is rounded to a whole percent: 55.5 is
  // read back as 56.
  const auto soc = curl(box.port(), {"-H", type, "--data-binary", R"({"soc":55.5})", "/api/vehicles/c1/soc"});
  EXPECT_EQ(soc.code, 200);
  EXPECT_EQ(soc.body, R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(json::parse(curl(box.port(), {"/api/vehicles"}).body)[0]["reading"]["soc"], 56.0);
  // Both the value and the id are wrong here; the range message shows that the value is checked
  // before the car is looked up.
  const auto range = curl(box.port(), {"-H", type, "--data-binary", R"({"soc":120})", "/api/vehicles/nix/soc"});
  EXPECT_EQ(range.code, 400);
  EXPECT_EQ(range.body, R"({"error":"Ladestand zwischen 0 und 100 %."})");

  // An id sent along is kept as it is, so the answer names "z".
  const auto made = curl(box.port(), {"-H", admin, "-H", type, "--data-binary",
                                      R"({"name":"Zweit","source":"manual","id":"z"})", "/api/vehicles"});
  EXPECT_EQ(made.code, 200);
  EXPECT_EQ(made.body, R"({"ok":true,"result":{"id":"z"}})");
  // A key given twice is refused with 422 instead of letting one of the two names win.
  const auto twice = curl(box.port(), {"-H", admin, "-H", type, "--data-binary",
                                       R"({"name":"A","name":"B","source":"manual"})", "/api/vehicles"});
  EXPECT_EQ(twice.code, 422);
  // The same fields may come as an array, matched by position: the first element is the id and the
  // second the name.
  const auto as_array = curl(box.port(), {"-H", admin, "-H", type, "--data-binary",
                                          R"(["y","Reihe","manual",null,"","",null,0,null,"07:00"])", "/api/vehicles"});
  EXPECT_EQ(as_array.body, R"({"ok":true,"result":{"id":"y"}})");

  const auto gone = curl(box.port(), {"-H", admin, "-X", "DELETE", "/api/vehicles/c1"});
  EXPECT_EQ(gone.body, R"({"ok":true,"result":{"ok":true}})");
  EXPECT_NE(box.wait_for("Fahrzeug Born entfernt"), "");
  const auto file = json::parse(qlm_test::read_text(box.data() / "fahrzeuge.json"));
  // The cars "z" and "y" remain; the refused requests must not have left an entry behind, and the
  // stored state of c1 goes with the car.
  EXPECT_EQ(file["vehicles"].size(), 2u);
  EXPECT_FALSE(file["state"].contains("c1"));
  const auto left = json::parse(curl(box.port(), {"-H", admin, "/api/vehicles"}).body);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], "z");
  // Deleting c1 also removes its password, and the two manual cars never had one.
  EXPECT_EQ(json::parse(qlm_test::read_text(box.data() / "fahrzeug-zugang.json")).size(), 0u);
}

}  // namespace
