// Place search against a local HTTPS stand-in for Nominatim and the Open-Meteo geocoding API:
// postcodes, the requests' queries and User-Agents, the place records, the country filter.
#include "planner/geocode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/app_fixture.hpp"
#include "qlm_core/runtime.hpp"

namespace {

using nlohmann::json;
using qlm_core::block_on;

// The peer's routes are keyed by path and query together, so name must already be percent-encoded
// and the parameters must stand in the order the search sends them.
std::string name_path(const std::string& name) { return "/v1/search?name=" + name + "&count=8&language=de&format=json"; }
std::string address_path(const std::string& q, const std::string& cc) {
  return "/search?q=" + q + "&format=jsonv2&addressdetails=1&limit=8&countrycodes=" + cc + "&accept-language=de";
}

// Each place tests one rule: a foreign namesake listed first, the Austrian one with the wanted
// postcode in second position, one without a latitude, and one without country or postcodes.
const json kLinz = {{"results",
                     {{{"name", "Linz"}, {"latitude", 50.0}, {"longitude", 7.0}, {"country", "Deutschland"},
                       {"country_code", "DE"}, {"postcodes", {"53545"}}},
                      {{"name", "Linz"}, {"latitude", 48.3}, {"longitude", 14.29}, {"admin1", "Oberösterreich"},
                       {"country", "Österreich"}, {"country_code", "AT"}, {"postcodes", {"4010", "4020"}}},
                      {{"name", "Ohne Ort"}, {"longitude", 1.0}},
                      {{"name", "Irgendwo"}, {"latitude", 1.0}, {"longitude", 2.0}}}}};

// Both search services share one peer, and their requests differ by path: /v1/search for names,
// /search for addresses.
class GeocodeTest : public AppTest {
 public:
  GeocodeTest() : peer_(qlm_test::HttpPeer::Tls{}, json::object(), "127.0.112.3") {}
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("QLM_CA_FILE", peer_.ca_file().c_str(), 1);
    ::setenv("QLM_GEOCODING_URL", peer_.url("").c_str(), 1);
    ::setenv("QLM_NOMINATIM_URL", peer_.url("").c_str(), 1);
    ::setenv("QLM_CONTACT_URL", "https://kontakt.example", 1);
  }
  void TearDown() override {
    for (const char* v : {"QLM_CA_FILE", "QLM_CONTACT_URL"}) ::unsetenv(v);
    AppTest::TearDown();
  }
  qlm_test::HttpPeer peer_;
};

TEST_F(GeocodeTest, PostcodeFirstAndTheSearchText) {
  peer_.set_routes({{name_path("Linz"), {{"body", kLinz.dump()}}}, {name_path("123%20Wien"), {{"body", "{}"}}}});
  // The route holds name=Linz, so the postcode and the blanks must be gone from the request; the
  // postcode then ranks the results.
  const auto r = block_on(qlm_box::planner::geocode(" 4020  Linz "));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  // The place that has 4020 moves ahead of the German one, and it shows the postcode searched for,
  // not 4010, the first in its list.
  EXPECT_EQ((*r)[0], json({{"name", "Linz"}, {"postcode", "4020"}, {"detail", "Oberösterreich, Österreich"},
                           {"country", "Österreich"}, {"country_code", "AT"}, {"lat", 48.3}, {"lon", 14.29}}));
  EXPECT_EQ((*r)[1]["postcode"], "53545");
  // Fields missing from the reply become empty strings, so every key is present. The place without
  // a latitude is dropped, which leaves three of four.
  EXPECT_EQ((*r)[2], json({{"name", "Irgendwo"}, {"postcode", ""}, {"detail", ""}, {"country", ""},
                           {"country_code", ""}, {"lat", 1.0}, {"lon", 2.0}}));
  EXPECT_EQ(peer_.requests().back().header("User-Agent"), "knx-quillmere");
  // Three digits are no postcode: the whole query is searched.
  EXPECT_EQ(block_on(qlm_box::planner::geocode("123 Wien")).value(), json::array());
  EXPECT_EQ(peer_.hits(name_path("123%20Wien")), 1);
  // One character after trimming gives an empty list without a request, so the count below stays
  // at the two earlier searches.
  EXPECT_EQ(block_on(qlm_box::planner::geocode(" x ")).value(), json::array());
  EXPECT_EQ(peer_.requests().size(), 2u);
}

TEST_F(GeocodeTest, AddressSearchInTheCountryWithTheNameSearchBehind) {
  // Coordinates arrive as strings here. "48,2" is not a complete number, so the second place is
  // dropped.
  const json found = json::array({{{"lat", "48.2"}, {"lon", "16.37"}, {"name", "Rathaus"},
                                   {"address", {{"road", "Ring"}, {"house_number", "1"}, {"city", "Wien"},
                                                {"postcode", "1010"}, {"state", "Wien"}, {"country", "Österreich"}}}},
                                  {{"lat", "48,2"}, {"lon", "16"}},
                                  {{"lat", "47.0"}, {"lon", "15.0"}, {"name", "Nur Name"}}});
  // The address search gets the whole text "4020 Linz", while the name search behind it gets
  // "Linz" alone.
  peer_.set_routes({{address_path("Ring%201", "at"), {{"body", found.dump()}}},
                    {address_path("4020%20Linz", "at"), {{"body", "[]"}}},
                    {name_path("Linz"), {{"body", kLinz.dump()}}}});
  const auto r = block_on(qlm_box::planner::geocode_in("Ring 1", "AT"));
  ASSERT_TRUE(r) << r.error();
  // Road, house number and city replace the name "Rathaus"; without an address the name stays.
  // These records carry no country_code, unlike those of the name search.
  EXPECT_EQ(*r, json::array({{{"name", "Ring 1, Wien"}, {"postcode", "1010"}, {"detail", "Wien"},
                              {"country", "Österreich"}, {"lat", 48.2}, {"lon", 16.37}},
                             {{"name", "Nur Name"}, {"postcode", ""}, {"detail", ""}, {"country", ""},
                              {"lat", 47.0}, {"lon", 15.0}}}));
  // The contact address goes into the User-Agent of the address search; the name search above
  // sends none although the variable is set.
  EXPECT_EQ(peer_.requests().back().header("User-Agent").find(" (+https://kontakt.example)") != std::string::npos, true);
  // Nothing found in the country: the name search, its places of AT and those without a code.
  const auto linz = block_on(qlm_box::planner::geocode_in("4020 Linz", "AT"));
  ASSERT_TRUE(linz);
  // Of the three usable places the German Linz falls to the country filter.
  ASSERT_EQ(linz->size(), 2u);
  EXPECT_EQ((*linz)[0]["country_code"], "AT");
  EXPECT_EQ((*linz)[1]["name"], "Irgendwo");
  // Two characters: no request at all.
  const auto before = peer_.requests().size();
  EXPECT_EQ(block_on(qlm_box::planner::geocode_in("ab ", "AT")).value(), json::array());
  EXPECT_EQ(peer_.requests().size(), before);
}

TEST_F(GeocodeTest, ErrorTexts) {
  // Neither service gives a usable reply, and that must surface as an error, not as an empty list.
  peer_.set_routes({{address_path("Wels", "at"), {{"status", 500}}}, {name_path("Wels"), {{"body", "<html>"}}}});
  const auto bad = block_on(qlm_box::planner::geocode_in("Wels", "AT"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Ortssuche: unerwartete Antwort (")) << bad.error();
  ::setenv("QLM_GEOCODING_URL", "https://127.0.0.1:9", 1);
  // The variable changes in mid-test and still takes effect, so the address is read anew for a
  // search. A refused connection has its own text.
  EXPECT_EQ(block_on(qlm_box::planner::geocode("Wels")).error(), "Ortssuche nicht erreichbar: Connection Failed");
}

}  // namespace
