// The place search through the running box with curl, against a local HTTPS stand-in of the
// two search services.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

// Sends place searches to /api/geocode and checks the answers and how many requests go out to the
// search services. One HTTPS peer plays both services, told apart by path, and its request count
// shows when a search was answered without asking them. The other two tests cover services that
// cannot be reached and a caller without a login.
TEST(GeocodeE2E, PlaceSearchThroughTheBox) {
  // The place with postcode 4020 stands second on purpose: it must come first in the box's reply,
  // while the other one is kept behind it.
  const json linz = {{"results",
                      {{{"name", "Linz am Rhein"}, {"latitude", 50.5}, {"longitude", 7.3}, {"country_code", "AT"},
                        {"postcodes", {"53545"}}},
                       {{"name", "Linz"}, {"latitude", 48.3}, {"longitude", 14.29}, {"country_code", "AT"},
                        {"postcodes", {"4010", "4020"}}}}}};
  // The first service finds nothing, which sends the box on to the second, asked for the name
  // alone without the postcode.
  qlm_test::HttpPeer services(qlm_test::HttpPeer::Tls{},
                              {{"/search?q=4020%20Linz&format=jsonv2&addressdetails=1&limit=8&countrycodes=at&accept-language=de",
                                {{"body", "[]"}}},
                               {"/v1/search?name=Linz&count=8&language=de&format=json", {{"body", linz.dump()}}}},
                              "127.0.119.7");
  Box box;
  box.set_env("QLM_CA_FILE=" + services.ca_file());
  box.set_env("QLM_NOMINATIM_URL=" + services.url(""));
  box.set_env("QLM_GEOCODING_URL=" + services.url(""));
  ASSERT_NE(box.serve(), "");

  // The plus sign is decoded as a blank and goes out again as %20.
  const auto found = curl(box.port(), {"/api/geocode?q=4020+Linz"});
  ASSERT_EQ(found.code, 200) << found.body;
  const auto places = json::parse(found.body);
  EXPECT_EQ(places["ok"], true);
  ASSERT_EQ(places["result"].size(), 2u);
  EXPECT_EQ(places["result"][0]["name"], "Linz");
  EXPECT_EQ(places["result"][0]["postcode"], "4020");
  // One request to each service.
  EXPECT_EQ(services.requests().size(), 2u);

  // Three characters with the trailing blank, still too short: an empty list comes back and the
  // count stays at 2. A missing q is treated alike.
  const auto short_query = curl(box.port(), {"/api/geocode?q=ab%20"});
  EXPECT_EQ(short_query.code, 200);
  EXPECT_EQ(short_query.body, R"({"ok":true,"result":[]})");
  EXPECT_EQ(curl(box.port(), {"/api/geocode"}).body, R"({"ok":true,"result":[]})");
  EXPECT_EQ(services.requests().size(), 2u);
  // A repeated q is refused, not resolved to one of the two values.
  EXPECT_EQ(curl(box.port(), {"/api/geocode?q=a&q=b"}).code, 400);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

TEST(GeocodeE2E, UnreachableServiceAnswers400) {
  Box box;  // both services at a closed local port
  ASSERT_NE(box.serve(), "");
  const auto r = curl(box.port(), {"/api/geocode?q=Wien"});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(json::parse(r.body), json({{"error", "Ortssuche nicht erreichbar: Connection Failed"}}));
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

TEST(GeocodeE2E, AGuestMustLogIn) {
  Box box;
  qlm_box::test::write_login_file(box.data());
  ASSERT_NE(box.serve(), "");
  // 401 rather than the 400 of the test above shows that the login is checked before a search is
  // tried.
  EXPECT_EQ(curl(box.port(), {"/api/geocode?q=Wien"}).code, 401);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

}  // namespace
