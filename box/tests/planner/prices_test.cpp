// Prices against a local HTTPS stand-in for ENTSO-E and aWATTar: the ENTSO-E request and its
// texts, the spot cache, the published buy and sell prices and the curve.
#include "planner/prices.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "entsoe/client.hpp"
#include "planner/tick.hpp"
#include "qlm_core/runtime.hpp"

namespace {

using nlohmann::json;
using qlm_core::block_on;
using qlm_mod_energy::prices::Buy;
using qlm_mod_energy::prices::Feedin;
using qlm_mod_energy::prices::PriceSource;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kQ = 900'000;
constexpr std::int64_t kPricesT0 = ClockedAppTest::kT0;  // 2023-11-14 22:14 UTC
// The hour that contains kPricesT0, so an entry starting here is the price of now.
constexpr std::int64_t kHourStart = 1'699'999'200'000;  // 22:00

// An aWATTar document with entries (start, end, EUR/MWh) in the order given.
std::string awattar(const std::vector<std::tuple<std::int64_t, std::int64_t, double>>& entries) {
  json data = json::array();
  for (const auto& [s, e, p] : entries)
    data.push_back({{"start_timestamp", s}, {"end_timestamp", e}, {"marketprice", p}, {"unit", "Eur/MWh"}});
  return json{{"object", "list"}, {"data", data}, {"url", "/at/v1/marketdata"}}.dump();
}

// The window runs from 26 hours before now to 48 hours after it, to the millisecond. A route made
// for one clock value therefore does not match a fetch made at another.
std::string awattar_path(std::int64_t now) {
  return "/v1/marketdata?start=" + std::to_string(now - 93'600'000) + "&end=" + std::to_string(now + 172'800'000);
}

// A one-hour ENTSO-E publication with one price.
std::string entsoe_doc(double price) {
  // The price is written with six decimals, 95.5 as 95.500000. The single point covers a whole
  // hour, which the client returns as four quarters.
  return R"(<Publication_MarketDocument><TimeSeries><Period><timeInterval><start>2023-11-14T22:00Z</start>)"
         R"(<end>2023-11-14T23:00Z</end></timeInterval><resolution>PT60M</resolution><Point><position>1</position>)"
         "<price.amount>" + std::to_string(price) + "</price.amount></Point></Period></TimeSeries></Publication_MarketDocument>";
}

class PricesTest : public ClockedAppTest {
 public:
  PricesTest() : peer_(qlm_test::HttpPeer::Tls{}, json::object(), "127.0.112.1") {}
  void SetUp() override {
    ClockedAppTest::SetUp();
    // The price cache, CURVE and LAST live outside the App, so a new App alone would still see the
    // values of the test before.
    qlm_box::planner::reset_for_tests();
    ::setenv("QLM_CA_FILE", peer_.ca_file().c_str(), 1);
    ::setenv("QLM_AWATTAR_AT_URL", peer_.url("").c_str(), 1);
    ::setenv("QLM_ENTSOE_URL", peer_.url("").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"QLM_CA_FILE", "QLM_AWATTAR_AT_URL", "QLM_ENTSOE_URL"}) ::unsetenv(v);
    qlm_box::planner::reset_for_tests();
    ClockedAppTest::TearDown();
  }

  // With these settings a spot price of 100 EUR/MWh is 10 ct/kWh, and buying costs (10 + 12) * 1.2
  // = 26.4 ct. Selling at spot pays the price less the fee, 10 - 1.5 = 8.5 ct.
  std::shared_ptr<qlm_box::App> app_with(Buy buy, Feedin feedin) {
    qlm_box::Config cfg;
    auto& p = cfg.energy.plan;
    p.buy = buy;
    p.feedin = feedin;
    p.buy_fixed_ct = 30.5;
    p.feedin_ct = 7.2;
    p.surcharge_ct = 12;
    p.vat_pct = 20;
    return make_app(std::move(cfg));
  }

  // A computation that asked a service beside the loop is published by the next tick.
  static void publish(qlm_box::App& app) {
    // The first call starts the computation, settle waits for it to end, and the second call
    // writes the result to the registry. Without the second call a test would read the state
    // before the fetch.
    block_on(qlm_box::planner::publish_prices(app));
    settle(app);
    block_on(qlm_box::planner::publish_prices(app));
  }

  qlm_test::HttpPeer peer_;
};

TEST_F(PricesTest, PublishedPrices) {
  struct Case {
    std::string what;
    Buy buy;
    Feedin feedin;
    double fee;
    std::optional<double> spot;  // EUR/MWh for the hour of now; none: a series without it
    std::optional<double> buy_ct, sell_ct;
    // Fetches this case adds: none when both prices are fixed, and a single one when both follow
    // the spot price, because they share the series.
    int requests;
  };
  const Case cases[] = {
      {"fixed prices", Buy::fixed, Feedin::fixed, 1.5, 100, 30.5, 7.2, 0},
      {"spot both ways", Buy::spot, Feedin::spot, 1.5, 100, 26.4, 8.5, 1},
      {"a negative spot price", Buy::fixed, Feedin::spot, 1, -50, 30.5, -6, 1},
      {"no price for now", Buy::spot, Feedin::fixed, 1.5, std::nullopt, std::nullopt, 7.2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a case would be answered from the series the previous one cached, since the
    // clock stands still between them.
    qlm_box::planner::reset_for_tests();
    // For the case without a price the series is valid but starts ten hours after the current
    // hour, so the lookup for now finds nothing.
    const auto entries = c.spot ? awattar({{kHourStart, kHourStart + kHour, *c.spot}})
                                : awattar({{kHourStart + 10 * kHour, kHourStart + 11 * kHour, 80}});
    peer_.set_routes({{awattar_path(kPricesT0), {{"body", entries}}}});
    // The peer keeps its requests across the cases, so each is measured by the difference.
    const int before = static_cast<int>(peer_.requests().size());
    auto app = app_with(c.buy, c.feedin);
    app->config.lock()->energy.plan.feedin_fee_ct = c.fee;
    publish(*app);
    // Both sides are optional: with no price for now the registry must hold no number at all, not
    // 0. A negative price is published as it is: -50 EUR/MWh is -5 ct, less the fee of 1 gives -6.
    EXPECT_EQ(app->registry.number("quillmere.price_buy"), c.buy_ct);
    EXPECT_EQ(app->registry.number("quillmere.price_sell"), c.sell_ct);
    EXPECT_EQ(static_cast<int>(peer_.requests().size()) - before, c.requests);
  }
  qlm_box::planner::reset_for_tests();
  auto app = app_with(Buy::fixed, Feedin::fixed);
  publish(*app);
  const auto buy = app->registry.get("quillmere.price_buy");
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->name, "Strompreis jetzt");
  EXPECT_EQ(buy->unit, "ct/kWh");
  EXPECT_EQ(buy->source, "Quillmere Energy");
}

TEST_F(PricesTest, OneFetchPerCacheTimeAndANewQuarterRecomputes) {
  // Quarter prices around the quarter boundary q after now: 100 before, 200 from q on.
  const std::int64_t q = kPricesT0 / kQ * kQ + kQ;
  std::vector<std::tuple<std::int64_t, std::int64_t, double>> entries;
  // Eight quarters before q and 96 from q on. The comparison is strict, so q itself already costs
  // 200.
  for (std::int64_t s = q - 8 * kQ; s < q + 96 * kQ; s += kQ) entries.emplace_back(s, s + kQ, s < q ? 100 : 200);
  auto app = app_with(Buy::spot, Feedin::fixed);
  // Two seconds before the boundary, so that a step of 5 s lands in the next quarter, 3 s after q.
  const std::int64_t now = q - 2000;
  qlm_core::set_fake_now_ms(now);
  peer_.set_routes({{awattar_path(now), {{"body", awattar(entries)}}}});
  publish(*app);
  EXPECT_EQ(app->registry.number("quillmere.price_buy"), 26.4);
  // The quarter under way and the 96 from q on make 97; the seven older ones in the reply are left
  // out.
  EXPECT_EQ(qlm_box::planner::CURVE.copy().size(), 97u);  // now is not on a quarter boundary
  // The first point carries the start of its quarter, not the time of the computation.
  EXPECT_EQ(qlm_box::planner::CURVE.copy().front(), (std::pair<std::int64_t, double>{q - kQ, 26.4}));
  // 5 s later, in the next quarter: computed again (from the cache), with that quarter's price.
  qlm_core::set_fake_now_ms(now + 5000);
  publish(*app);
  // 200 EUR/MWh is 20 ct, and (20 + 12) * 1.2 = 38.4.
  EXPECT_EQ(app->registry.number("quillmere.price_buy"), 38.4);
  // 5 s later again: the last values, rewritten.
  qlm_core::set_fake_now_ms(now + 10000);
  publish(*app);
  // The registry value gets a fresh timestamp although nothing was computed: LAST below still
  // names the tick 5 s earlier.
  EXPECT_EQ(app->registry.get("quillmere.price_buy")->ts, now + 10000);
  EXPECT_EQ(qlm_box::planner::LAST.copy().time, now + 5000);
  // One request serves all three times. The later ones would have asked for another window and
  // shown up here as well.
  EXPECT_EQ(peer_.requests().size(), 1u);
}

// The reply lists 22:00, 20:00 and 21:00 in that order. A lookup that relied on the order received
// could give an hour its neighbour's price.
TEST_F(PricesTest, AwattarEntriesOutOfOrderGiveEachHourItsPrice) {
  const std::int64_t h0 = kHourStart - 2 * kHour;
  peer_.set_routes({{awattar_path(kPricesT0), {{"body", awattar({{h0 + 2 * kHour, h0 + 3 * kHour, 30},
                                                          {h0, h0 + kHour, 10},
                                                          {h0 + kHour, h0 + 2 * kHour, 20}})}}}});
  auto app = app_with(Buy::spot, Feedin::fixed);
  const auto s = block_on(qlm_box::planner::spot(*app, kPricesT0));
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.label, "aWATTar (Österreich)");
  // Asks in the middle of each hour, away from the boundaries: 20:30 must give 10, 21:30 gives 20
  // and 22:30 gives 30.
  for (int h = 0; h < 3; ++h)
    EXPECT_EQ(qlm_mod_energy::prices::spot_at(*s.result, h0 + h * kHour + kHour / 2), 10.0 * (h + 1)) << h;
}

TEST_F(PricesTest, EntsoeRequestAndItsAnswers) {
  const std::string path =
      "/api?securityToken=abc-123&documentType=A44&in_Domain=10YAT-APG------L&out_Domain=10YAT-APG------L"
      "&periodStart=202311132200&periodEnd=202311152300";
  // The same instants as periodStart and periodEnd in the path, 2023-11-13 22:00 and 2023-11-15
  // 23:00 UTC, which the client writes as year, month, day, hour and minute without separators.
  const std::int64_t start = 1'699'912'800'000, end = 1'700'089'200'000;
  struct Case {
    std::string what;
    json reply;
    std::string error;  // empty: a series of one hour
  };
  // A refusal passes on the text of its Reason element. The last case has a readable price
  // document under status 500, and the status wins.
  const Case cases[] = {
      {"prices", {{"body", entsoe_doc(95.5)}, {"content_type", "application/xml"}}, ""},
      {"401", {{"status", 401}}, "ENTSO-E lehnt den Zugangsschlüssel ab (ungültig oder nicht freigeschaltet)."},
      {"429", {{"status", 429}}, "ENTSO-E: zu viele Anfragen, bitte später erneut."},
      {"refusal", {{"status", 400}, {"body", "<Acknowledgement_MarketDocument><Reason><code>999</code><text>Kein "
                                            "Zugriff.</text></Reason></Acknowledgement_MarketDocument>"}},
       "Kein Zugriff."},
      {"prices with an error status", {{"status", 500}, {"body", entsoe_doc(1)}}, "ENTSO-E antwortet mit Status 500."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.set_routes({{path, c.reply}});
    const auto r = qlm_box::entsoe::fetch_blocking("abc-123", "AT", start, end);
    EXPECT_EQ(r ? "" : r.error(), c.error);
    if (r) {
      // One hour at PT60M comes back as four quarter-hour prices.
      EXPECT_EQ(r->size(), 4u);
    }
  }
  const auto seen = peer_.requests();
  // One request per case: neither 429 nor 500 leads to a second try within the call.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.header("User-Agent"), "KNX-Quillmere/0.39.2");
  }
  // The token is part of the request's query, so logging a failed request with its full path would
  // reveal it.
  EXPECT_EQ(log_text().find("abc-123"), std::string::npos);
  // Without a token nothing is asked.
  EXPECT_EQ(block_on(qlm_box::entsoe::fetch("AT", start, end)).error(),
            "Für ENTSO-E fehlt der Zugangsschlüssel (Einstellungen → Tarif).");
  EXPECT_EQ(peer_.requests().size(), 5u);
}

TEST_F(PricesTest, SpotCacheKeepsAnErrorFiveMinutesAndOneKey) {
  // fetch takes the token from the store, and without one it would fail before any request,
  // leaving nothing to count.
  ASSERT_TRUE(qlm_box::entsoe::save("abc-123"));
  peer_.set_routes(json::object());  // every request answers 404: an error text
  auto app = app_with(Buy::spot, Feedin::fixed);
  app->config.lock()->energy.plan.price_source = PriceSource::entsoe;
  const auto fetches = [&] { return peer_.requests().size(); };
  // The time is handed to spot as an argument, so the age of the cache entry follows t while the
  // fake clock stays put.
  const auto at = [&](std::int64_t t, const std::string& zone) {
    app->config.lock()->energy.plan.zone = zone;
    return block_on(qlm_box::planner::spot(*app, kPricesT0 + t));
  };
  const auto first = at(0, "CH");
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.label, "ENTSO-E (Zone CH)");
  // One millisecond short of five minutes the stored error is returned; at exactly 300,000 ms it
  // is asked for again.
  EXPECT_EQ(at(299'999, "CH").result.error(), first.result.error());
  EXPECT_EQ(fetches(), 1u);
  at(300'000, "CH");
  EXPECT_EQ(fetches(), 2u);
  // Another zone is another key and is fetched at once. It replaces the entry for CH, so the next
  // call asks again although that answer is just 2 s old: 2 + 1 + 1 = 4 fetches.
  at(301'000, "FR");
  at(302'000, "CH");
  EXPECT_EQ(fetches(), 4u);
  EXPECT_NE(peer_.requests().back().path.find("in_Domain=10YCH-SWISSGRIDZ"), std::string::npos);
}

}  // namespace
