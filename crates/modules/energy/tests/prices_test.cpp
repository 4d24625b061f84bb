/*
 * Checks how electricity prices from several sources are read and looked up. Small builders
 * assemble ENTSO-E documents, which parse_entsoe turns into a series of quarter hours or an error
 * text. Further tables cover the helpers for elements and time stamps, the aWATTar JSON and the
 * OeMAG page. The last tests cover the lookup of a price at an instant, the synthetic curve, the
 * zone codes and the tariff words. The two tests that need local time in Vienna run on a fixture
 * that sets the time zone first.
 */
#include "qlm_mod_energy/prices.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qlm_core/localtime.hpp"

namespace {

using namespace qlm_mod_energy::prices;

// Slot length of the series from parse_entsoe: 15 × 60 × 1000 ms. Longer resolutions are split
// into slots of this length.
constexpr std::int64_t kQuarterMs = 900'000;
constexpr std::int64_t kHourMs = 3'600'000;
// Always 24 hours. A local day can have 23 or 25, so the clock change test takes its day bounds
// from qlm_core instead.
constexpr std::int64_t DAY = 86'400'000;

// Makes local time independent of the machine's own setting. A test that calls from_local or
// to_local with Vienna dates belongs on this fixture.
class ViennaPrices : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Vienna", 1);
    // Makes the C library take over the new TZ value before the test body converts its first time.
    tzset();
  }
};

// A publication document as the platform sends it: default namespace on the root, header
// fields, one TimeSeries holding the periods.
std::string publication(const std::string& periods) {
  // The header carries its own interval in the year 2000, far from the periods under test. A
  // parser that took the first start it found in the document would give times that are decades
  // off.
  return R"(<?xml version="1.0" encoding="utf-8"?>
<Publication_MarketDocument xmlns="urn:iec62325.351:tc57wg16:451-3:publicationdocument:7:3">
  <mRID>a1b2c3</mRID>
  <revisionNumber>1</revisionNumber>
  <type>A44</type>
  <createdDateTime>2024-05-31T12:00:00Z</createdDateTime>
  <period.timeInterval>
    <start>2000-01-01T00:00Z</start>
    <end>2000-01-02T00:00Z</end>
  </period.timeInterval>
  <TimeSeries>
    <mRID>1</mRID>
    <businessType>A62</businessType>
    <in_Domain.mRID codingScheme="A01">10YAT-APG------L</in_Domain.mRID>
    <out_Domain.mRID codingScheme="A01">10YAT-APG------L</out_Domain.mRID>
    <currency_Unit.name>EUR</currency_Unit.name>
    <price_Measure_Unit.name>MWH</price_Measure_Unit.name>
    <curveType>A03</curveType>
)" + periods + R"(  </TimeSeries>
</Publication_MarketDocument>
)";
}

// Both values are text so that cases can hold padded or unreadable ones, such as " 3 ", "x" or
// "n/a".
struct Pt {
  std::string position;
  std::string amount;
};

// Takes the resolution as a finished element, usually from res(), so that a case can pass an empty
// string and leave the element out altogether.
std::string period(const std::string& start, const std::string& end, const std::string& resolution_element,
                   const std::vector<Pt>& points) {
  std::string s = "    <Period>\n      <timeInterval>\n        <start>" + start + "</start>\n        <end>" + end +
                  "</end>\n      </timeInterval>\n      " + resolution_element + "\n";
  for (const auto& p : points)
    s += "      <Point>\n        <position>" + p.position + "</position>\n        <price.amount>" + p.amount +
         "</price.amount>\n      </Point>\n";
  return s + "    </Period>\n";
}

std::string res(const std::string& r) { return "<resolution>" + r + "</resolution>"; }

// Positions count from 1 and the first point gets the first price: numbered(4, 30, 1) gives 30,
// 31, 32 and 33 at positions 1 to 4.
std::vector<Pt> numbered(int count, double first, double step) {
  std::vector<Pt> pts;
  for (int i = 1; i <= count; ++i) pts.push_back({std::to_string(i), std::to_string(first + step * (i - 1))});
  return pts;
}

TEST_F(ViennaPrices, HourlyDaysBecomeQuartersAcrossClockChanges) {
  // Vienna days: an ordinary one (24 h), the spring change (23 h) and the autumn change (25 h).
  struct Case {
    int y, m, d;
    int hours;
    std::string start, end;
  };
  // Midnight in Vienna is 23:00Z in winter time and 22:00Z in summer time. 31 March therefore runs
  // from 23:00Z to 22:00Z, which is 23 hours; 27 October runs the other way round and has 25.
  const Case cases[] = {{2024, 6, 1, 24, "2024-05-31T22:00Z", "2024-06-01T22:00Z"},
                        {2024, 3, 31, 23, "2024-03-30T23:00Z", "2024-03-31T22:00Z"},
                        {2024, 10, 27, 25, "2024-10-26T22:00Z", "2024-10-27T23:00Z"}};
  for (const auto& c : cases) {
    const auto xml = publication(period(c.start, c.end, res("PT60M"), numbered(c.hours, 50, 1.5)));
    const auto series = parse_entsoe(xml);
    ASSERT_TRUE(series) << series.error();
    // Comes from the local calendar, not from the start text of the case, so the comparison below
    // links the parsed UTC times with the local day.
    const auto day_start = qlm_core::from_local(c.y, c.m, c.d);
    // Four quarters per hour: 96, 92 and 100 entries. The check must stop the test on a mismatch,
    // because front() and back() need a series that is not empty.
    ASSERT_EQ(series->size(), static_cast<std::size_t>(c.hours * 4)) << c.m;
    EXPECT_EQ(series->front().start, day_start);
    EXPECT_EQ(series->back().end, qlm_core::next_local_day_start_ms(day_start));
    // Slots follow one another in elapsed time, so a clock change leaves neither a gap nor a
    // repeated slot. The integer division i / 4 gives the hour: slots 0 to 3 cost 50, slots 4 to 7
    // cost 51.5.
    for (std::size_t i = 0; i < series->size(); ++i) {
      const auto& e = (*series)[i];
      EXPECT_EQ(e.start, day_start + static_cast<std::int64_t>(i) * kQuarterMs);
      EXPECT_EQ(e.end, e.start + kQuarterMs);
      EXPECT_DOUBLE_EQ(e.price, 50 + 1.5 * static_cast<double>(i / 4));
    }
  }
}

TEST(Entsoe, PointsGapsAndPositions) {
  const std::string day_start = "2024-05-31T22:00Z";
  // The dereference needs a readable time stamp; parse_utc returns nullopt for others.
  const std::int64_t t0 = *parse_utc(day_start);
  struct Case {
    const char* name;
    std::string resolution;
    std::string end;
    std::vector<Pt> points;
    // (quarter index from t0, price); every other quarter is absent
    std::vector<std::pair<int, double>> quarters;
  };
  // In the first case 2.5 hours at 15 minutes give ten positions. Position 9 is quarter 8, so
  // quarters 4 to 7 repeat the 13 of position 4, and quarter 9 repeats -5.5. In the second case
  // nothing precedes position 3, so quarters 0 and 1 stay absent instead of getting a price. In
  // the third case n is 4: position 0 counts as 1, position 5 is dropped, and spaces around
  // numbers do no harm. In the last case each position covers two quarters, and 20 also fills the
  // half hour whose amount is unreadable.
  const Case cases[] = {
      {"missing positions repeat the price before, the last price runs to the end",
       "PT15M",
       "2024-06-01T00:30Z",
       {{"1", "10"}, {"2", "11"}, {"3", "12"}, {"4", "13"}, {"9", "-5.5"}},
       {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 13}, {5, 13}, {6, 13}, {7, 13}, {8, -5.5}, {9, -5.5}}},
      {"first point at position 3", "PT15M", "2024-05-31T23:00Z", {{"3", "7"}, {"4", "8"}}, {{2, 7}, {3, 8}}},
      {"points above n unused, below 1 used at 1, equal positions: the last in the document",
       "PT15M",
       "2024-05-31T23:00Z",
       {{"0", "1"}, {"5", "99"}, {"2", "2"}, {"2", "3"}, {" 3 ", " 4.25 "}},
       {{0, 1}, {1, 3}, {2, 4.25}, {3, 4.25}}},
      {"unreadable points are skipped",
       "PT30M",
       "2024-05-31T23:00Z",
       {{"1", "20"}, {"x", "30"}, {"2", "n/a"}},
       {{0, 20}, {1, 20}, {2, 20}, {3, 20}}},
  };
  for (const auto& c : cases) {
    const auto series = parse_entsoe(publication(period(day_start, c.end, res(c.resolution), c.points)));
    ASSERT_TRUE(series) << c.name << ": " << series.error();
    // Must hold before the loop, which uses one index for both lists. It also proves that absent
    // quarters leave no entry behind.
    ASSERT_EQ(series->size(), c.quarters.size()) << c.name;
    for (std::size_t i = 0; i < c.quarters.size(); ++i) {
      EXPECT_EQ((*series)[i].start, t0 + c.quarters[i].first * kQuarterMs) << c.name;
      EXPECT_DOUBLE_EQ((*series)[i].price, c.quarters[i].second) << c.name;
    }
  }
}

TEST(Entsoe, FinerResolutionWinsWhereverItStands) {
  const std::string s = "2024-05-31T22:00Z";
  const std::string e = "2024-06-01T00:00Z";
  const auto hourly = period(s, e, res("PT60M"), {{"1", "100"}, {"2", "200"}});
  const auto half = period(s, e, res("PT30M"), numbered(4, 30, 1));
  const auto quarter = period(s, e, res("PT15M"), numbered(8, 1, 1));
  // The same overlapping periods in different orders must give the same result, so the choice
  // depends on the resolution and not on the place in the document.
  for (const auto& doc : {hourly + quarter, quarter + hourly, half + hourly + quarter, quarter + half}) {
    const auto series = parse_entsoe(publication(doc));
    ASSERT_TRUE(series);
    // Two hours make eight quarters. Overlapping periods are merged into one entry per quarter,
    // not listed side by side.
    ASSERT_EQ(series->size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ((*series)[i].price, 1.0 + static_cast<double>(i));
  }
  // Equal resolutions: the first period in the document keeps its prices.
  const auto other = period(s, e, res("PT60M"), {{"1", "-1"}, {"2", "-2"}});
  // This is the reverse of the rule for points: inside a period the last of two equal positions
  // wins, between equal periods the first one does.
  const auto series = parse_entsoe(publication(hourly + other));
  ASSERT_TRUE(series);
  EXPECT_DOUBLE_EQ(series->front().price, 100);
  EXPECT_DOUBLE_EQ(series->back().price, 200);
}

TEST(Entsoe, ErrorsAndRefusals) {
  const std::string s = "2024-05-31T22:00Z";
  const std::string e = "2024-05-31T23:00Z";
  const auto good = period(s, e, res("PT60M"), {{"1", "5"}});
  struct Case {
    const char* name;
    std::string xml;
    std::string error;
  };
  // A missing resolution appears as a dash in the message, while a blank one is trimmed and leaves
  // nothing after the last word. One bad period refuses the whole document, even if a good one
  // stands before it. A century would be about 3.5 million quarter hours, so such an interval ends
  // in an error instead of a series. In a refusal the reason texts are trimmed and joined with a
  // space; a reason without text is skipped, and a fixed sentence stands in if none has any.
  const Case cases[] = {
      {"a day's resolution", publication(period(s, e, res("P1D"), {{"1", "5"}})), "ENTSO-E: unbekannte Auflösung P1D"},
      {"no resolution", publication(period(s, e, "", {{"1", "5"}})), "ENTSO-E: unbekannte Auflösung –"},
      {"blank resolution", publication(period(s, e, res("  "), {{"1", "5"}})), "ENTSO-E: unbekannte Auflösung "},
      {"no period", publication(""), "ENTSO-E: keine Preise im Zeitraum."},
      {"interval ends before it starts", publication(period(e, s, res("PT60M"), {{"1", "5"}})),
       "ENTSO-E: keine Preise im Zeitraum."},
      {"no interval", publication("<Period><resolution>PT60M</resolution></Period>"), "ENTSO-E: Zeitraum fehlt."},
      {"start unreadable", publication(period("2024-05-31 22:00", e, res("PT60M"), {})), "ENTSO-E: Beginn unlesbar."},
      {"end with an offset", publication(period(s, "2024-06-01T01:00+02:00", res("PT60M"), {})),
       "ENTSO-E: Ende unlesbar."},
      {"a bad later period discards the good one", publication(good + period(s, e, res("PT5M"), {})),
       "ENTSO-E: unbekannte Auflösung PT5M"},
      {"a period of a century", publication(period(s, "2124-05-31T22:00Z", res("PT60M"), {{"1", "5"}})),
       "ENTSO-E: Zeitraum zu lang."},
      {"refusal with two reasons", R"(<?xml version="1.0" encoding="utf-8"?>
<Acknowledgement_MarketDocument xmlns="urn:iec62325.351:tc57wg16:451-1:acknowledgementdocument:7:0">
  <mRID>x</mRID>
  <Reason>
    <code>999</code>
    <text> No matching data found for Data item Day-ahead Prices. </text>
  </Reason>
  <Reason><code>999</code></Reason>
  <Reason>
    <code>999</code>
    <text>Try later.</text>
  </Reason>
</Acknowledgement_MarketDocument>)",
       "No matching data found for Data item Day-ahead Prices. Try later."},
      {"refusal without reasons",
       "<Acknowledgement_MarketDocument><Reason><code>999</code></Reason></Acknowledgement_MarketDocument>",
       "ENTSO-E hat die Anfrage abgelehnt."},
  };
  for (const auto& c : cases) {
    const auto r = parse_entsoe(c.xml);
    // error() is read next, so a result that holds a series must end the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // An empty interval beside a good period is no error.
  const auto r = parse_entsoe(publication(period(e, s, res("PT60M"), {{"1", "9"}}) + good));
  ASSERT_TRUE(r);
  // Only the good hour remains, as four quarters. The reversed period alone gives the error for no
  // prices in the table above.
  EXPECT_EQ(r->size(), 4u);
}

TEST(Entsoe, ElementsAreFoundLiterally) {
  // A namespace prefix or attributes make another element; the default namespace of a
  // document changes nothing.
  EXPECT_EQ(tag("<ns:price>1</ns:price><price>2</price>", "price"), "2");
  // An element whose opening tag has attributes is not found at all, rather than found with its
  // text.
  EXPECT_EQ(tag(R"(<price unit="x">1</price>)", "price"), std::nullopt);
  // The inner text comes back with its spaces, so a caller that needs a number has to trim it.
  EXPECT_EQ(tag("<price> 3 </price>", "price"), " 3 ");
  EXPECT_EQ(tag("<price>3", "price"), std::nullopt);
  // An element that is never closed is left out; those before it still count. The result holds
  // string views, so the text behind them must outlive it.
  EXPECT_EQ(blocks("<a>1</a><a>2</a><a>3", "a"), (std::vector<std::string_view>{"1", "2"}));
  // Nesting is not tracked: a block ends at the first closing tag, and the remaining "z</a>" opens
  // no further one.
  EXPECT_EQ(blocks("<a>x<a>y</a>z</a>", "a"), (std::vector<std::string_view>{"x<a>y"}));
  // The content would be a valid hour without the prefix. With it no period is found, so the
  // result is the message for no prices and not one about a bad period.
  const auto prefixed = std::string(R"(<p:Publication_MarketDocument xmlns:p="urn:x">)") +
                        "<p:Period><p:timeInterval><p:start>2024-05-31T22:00Z</p:start><p:end>2024-05-31T23:00Z"
                        "</p:end></p:timeInterval><p:resolution>PT60M</p:resolution><p:Point><p:position>1"
                        "</p:position><p:price.amount>5</p:price.amount></p:Point></p:Period>"
                        "</p:Publication_MarketDocument>";
  EXPECT_EQ(parse_entsoe(prefixed).error(), "ENTSO-E: keine Preise im Zeitraum.");
}

TEST(Prices, UtcTimeStamps) {
  const std::int64_t base = 1711922400000;  // 2024-03-31T22:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Seconds are dropped, and outer white space and trailing Z letters are removed. A fourth part
  // of the date is ignored, but text behind the minutes makes them unreadable, which is also why
  // an offset such as +02:00 is refused instead of being read as UTC. An hour of -2 counts back
  // from midnight, so 1 April gives 22:00 on 31 March. A year too large for the millisecond count
  // gives nullopt instead of an overflow.
  const Case cases[] = {
      {"2024-03-31T22:00Z", base},
      {"2024-03-31T22:00:59Z", base},
      {" 2024-03-31T22:00:00.000ZZ\n", base},
      {"2024-03-31T22:00", base},
      {"+2024-03-31T22:00-ignored", std::nullopt},
      {"+2024-03-31-05T22:00", base},
      {"2024-04-01T-2:00", base},
      {"1969-12-31T23:59Z", -60000},
      {"2024-03-31", std::nullopt},
      {"2024-03-31T22:00+02:00", std::nullopt},
      {"2024-03-31T22", std::nullopt},
      {"2024-03T22:00", std::nullopt},
      {"2024-03-3a1T22:00", std::nullopt},
      {"9223372036854775807-01-01T00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc(c.text), c.ms) << c.text;
  // Counts days from 1970-01-01, negative before it.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 30 × 365 days plus 7 leap days reach 1 January 2000 at 10957; January and the leap February
  // add 60.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  // The day before 1 January of year 0, which this calendar count includes.
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
}

TEST(Prices, Awattar) {
  // Three entries are usable, and they keep the order and length of the response: no sorting by
  // time and no split into quarters. A whole number such as -2 is a valid price, but time stamps
  // must be JSON integers, so 1.0 and 1e13 are skipped. 9223372036854775808 is one above the
  // largest signed 64-bit value. A bad entry is left out without affecting the others.
  const auto series = parse_awattar(R"({"object":"list","data":[
    {"start_timestamp":1711926000000,"end_timestamp":1711929600000,"marketprice":63.5,"unit":"Eur/MWh"},
    {"start_timestamp":1711922400000,"end_timestamp":1711926000000,"marketprice":-2,"unit":"Eur/MWh"},
    {"start_timestamp":1.0,"end_timestamp":1711926000000,"marketprice":1,"unit":"Eur/MWh"},
    {"start_timestamp":1711922400000,"end_timestamp":1e13,"marketprice":1},
    {"start_timestamp":"1711922400000","end_timestamp":1711926000000,"marketprice":1},
    {"start_timestamp":9223372036854775808,"end_timestamp":1711926000000,"marketprice":1},
    {"start_timestamp":1711922400000,"end_timestamp":1711926000000,"marketprice":"1"},
    {"start_timestamp":1711922400000,"end_timestamp":1711926000000},
    [1711922400000,1711926000000,1],
    {"start_timestamp":1711929600000,"end_timestamp":1711930500000,"marketprice":0.25}
  ],"url":"/at/v1/marketdata"})");
  ASSERT_TRUE(series);
  EXPECT_EQ(*series, (PriceSeries{{1711926000000, 1711929600000, 63.5},
                                  {1711922400000, 1711926000000, -2},
                                  {1711929600000, 1711930500000, 0.25}}));
  // Without a single usable entry the result is nullopt, not an empty series. This holds for
  // broken JSON, for data of the wrong shape and for a list whose only entry is unusable.
  for (const char* bad : {R"({"object":"list","data":[]})", R"({"data":{}})", R"([{"data":[]}])", "{", "",
                          R"({"data":[{"start_timestamp":1.0,"end_timestamp":2,"marketprice":1}]})"})
    EXPECT_EQ(parse_awattar(bad), std::nullopt) << bad;
}

TEST(Prices, Oemag) {
  // The second table holds a readable price within the bounds. It would win as the last row if the
  // search went beyond the first table body.
  const auto page = [](const std::string& rows) {
    return "<html><body><h1>Marktpreise</h1><table class=\"marktpreis\">\n<thead><tr><th>Monat</th>"
           "<th>Marktpreis</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody></table><table><tbody><tr><td>Später</td><td>1,00</td></tr></tbody></table></body></html>";
  };
  // Label and value are wrapped in markup with attributes and line breaks, none of which may show
  // up in the parsed result.
  const auto row = [](const std::string& label, const std::string& value) {
    return "<tr class=\"row\">\n  <td><strong>" + label + "</strong></td>\n  <td class=\"num\">" + value +
           "</td>\n</tr>\n";
  };
  struct Case {
    const char* name;
    std::string html;
    std::optional<OemagPrice> want;
  };
  // The last row with a usable price wins: March has only a dash, so February is taken, with its
  // double space reduced to one and the decimal comma read as a point. Prices must lie strictly
  // between -50 and 100, so -50, 100 and 150 are passed over and the first row remains, while
  // 99,99 still counts.
  const Case cases[] = {
      {"the last readable row",
       page(row("Jänner&nbsp;2024", "9,57 ct/kWh") + row("Februar  2024", "10,12&nbsp;ct/kWh") + row("März 2024", "-")),
       OemagPrice{"Februar 2024", 10.12}},
      {"bounds are strict",
       page(row("A", "8,00 ct/kWh") + row("B", "150 ct/kWh") + row("C", "-50") + row("D", "100")),
       OemagPrice{"A", 8.0}},
      {"just inside the bounds", page(row("A", "-49,99") + row("B", "99,99")), OemagPrice{"B", 99.99}},
      {"a row with one cell is no candidate", page(row("A", "7,5") + "<tr><td>8,5</td></tr>"), OemagPrice{"A", 7.5}},
      {"no candidate", page(row("A", "k. A.")), std::nullopt},
      {"no table body", "<table><tr><td>A</td><td>5</td></tr></table>", std::nullopt},
      {"unclosed table body", "<tbody><tr><td>A</td><td>5</td></tr>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_oemag(c.html), c.want) << c.name;
}

TEST(Prices, SpotAtWithFallbacks) {
  const std::int64_t today = 1717192800000;  // 2024-06-01T00:00 Vienna (22:00Z the day before)
  PriceSeries series;
  // Entry i covers quarter i of the day and costs 100 + i, so an expected price tells which
  // quarter was found: 140 is quarter 40, or 10:00.
  for (int i = 0; i < 96; ++i) series.push_back({today + i * kQuarterMs, today + (i + 1) * kQuarterMs, 100.0 + i});
  EXPECT_EQ(spot_at({}, today), std::nullopt);
  // The fallback only looks back in time; the entry that starts 1 ms later is not used.
  EXPECT_EQ(spot_at(series, today - 1), std::nullopt);
  EXPECT_EQ(spot_at(series, today), 100.0);
  // Entries include their start and exclude their end, so neighbours never both match.
  EXPECT_EQ(spot_at(series, today + kQuarterMs), 101.0);  // on an end: the next entry
  EXPECT_EQ(spot_at(series, today + 10 * kHourMs + 5), 140.0);
  EXPECT_EQ(spot_at(series, today + DAY + 10 * kHourMs), 140.0);      // tomorrow 10:00 → today's 10:00
  EXPECT_EQ(spot_at(series, today + DAY), 100.0);               // the end of the series: a day back
  EXPECT_EQ(spot_at(series, today + 2 * DAY + 3 * kQuarterMs), 103.0);   // two days back
  EXPECT_EQ(spot_at(series, today + 3 * DAY), std::nullopt);    // three days is too far
  // A gap inside the series is bridged the same way.
  PriceSeries gap{{0, kQuarterMs, 1}, {DAY + 2 * kQuarterMs, DAY + 3 * kQuarterMs, 2}};
  // DAY lies between the two entries. One day back is 0, the start of the first entry.
  EXPECT_EQ(spot_at(gap, DAY), 1.0);
  // One day back is exactly the end of the first entry, which no longer belongs to it, and two
  // days back lies before the series.
  EXPECT_EQ(spot_at(gap, DAY + kQuarterMs), std::nullopt);
}

TEST_F(ViennaPrices, SyntheticCurveFollowsLocalTime) {
  // Turns a local date and time into an instant and passes the offset valid at that instant, so
  // the curve sees the same wall clock time as the case.
  const auto at = [](int y, int m, int d, int hh, int mm) {
    const auto t = qlm_core::from_local(y, m, d, hh, mm);
    return test_spot(t, static_cast<std::int32_t>(qlm_core::to_local(t).utc_offset_s));
  };
  // The expected values have two decimals and EXPECT_DOUBLE_EQ allows only a tiny rounding
  // difference, so the curve itself must return prices rounded to hundredths.
  EXPECT_DOUBLE_EQ(at(2024, 3, 29, 3, 0), 103.83);  // Friday, 95 + 12 sin(1.7 × 19811)
  EXPECT_DOUBLE_EQ(at(2024, 3, 30, 3, 0), 76.92);   // Saturday: less 25
  EXPECT_DOUBLE_EQ(at(2024, 3, 31, 3, 30), 59.39);  // Sunday of the spring change, summer time
  EXPECT_DOUBLE_EQ(at(2024, 3, 31, 6, 30), 114.39);
  EXPECT_DOUBLE_EQ(at(2024, 10, 27, 5, 30), 80.68);  // Sunday of the autumn change, standard time
  EXPECT_DOUBLE_EQ(at(2024, 6, 21, 13, 0), -19.3);   // midsummer noon: the midday dip
  // The same instant read with another offset is another local hour.
  const std::int64_t spring = 1711859400000;  // 2024-03-31T04:30Z = 06:30 summer time
  EXPECT_DOUBLE_EQ(test_spot(spring, 7200), 114.39);
  // One hour less of offset reads the instant as 05:30 instead of 06:30, which lowers the price by
  // 45. The autumn pair below shows the same step in the other direction.
  EXPECT_DOUBLE_EQ(test_spot(spring, 3600), 69.39);
  const std::int64_t autumn = 1730003400000;  // 2024-10-27T04:30Z = 05:30 standard time
  EXPECT_DOUBLE_EQ(test_spot(autumn, 3600), 80.68);
  EXPECT_DOUBLE_EQ(test_spot(autumn, 7200), 125.68);
}

TEST(Prices, ZonesAndWords) {
  EXPECT_EQ(entsoe_eic("de-lu"), "10Y1001A1001A82H");
  EXPECT_EQ(entsoe_eic("It-Sard"), "10Y1001A1001A74G");
  // Only the case of a key is ignored. "DE" is a country and not a zone key, and the trailing
  // space in "AT " is not trimmed.
  EXPECT_EQ(entsoe_eic("DE"), std::nullopt);
  EXPECT_EQ(entsoe_eic(""), std::nullopt);
  EXPECT_EQ(entsoe_eic("AT "), std::nullopt);
  // Finds every table entry by its own key, so two entries with the same key but different codes
  // would fail here.
  for (const auto& z : ZONES) EXPECT_EQ(entsoe_eic(z.key), z.eic);
  struct Case {
    const char* country;
    const char* zone;
  };
  // Country codes must match exactly, in capitals. Anything else, including "de", an empty text
  // and a country without a mapping such as "PL", falls back to AT.
  const Case cases[] = {{"DE", "DE-LU"}, {"LU", "DE-LU"}, {"CH", "CH"}, {"NL", "NL"}, {"BE", "BE"},
                        {"FR", "FR"},    {"ES", "ES"},    {"IT", "IT-NORD"}, {"AT", "AT"}, {"de", "AT"},
                        {"", "AT"},      {"DEU", "AT"},   {"PL", "AT"}};
  for (const auto& c : cases) EXPECT_EQ(entsoe_zone_for(c.country), c.zone) << c.country;

}

// The tariff choices as a record of the settings holds them.
struct Tariff {
  Buy buy = Buy::spot;
  PriceSource price_source = PriceSource::awattar;
  Feedin feedin = Feedin::fixed;
  // Ties the JSON keys to the members. The order given here is the order of the keys in the
  // written text.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Tariff", field("buy", &Tariff::buy), field("price_source", &Tariff::price_source),
                  field("feedin", &Tariff::feedin));
  }
};

TEST(Prices, TariffWords) {
  // "test" is an accepted word but becomes awattar on reading, so writing the record does not
  // bring it back.
  const auto t = qlm_core::json::read<Tariff>(R"({"buy": "fixed", "price_source": "test", "feedin": "oemag"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->price_source, PriceSource::awattar);
  EXPECT_EQ(qlm_core::json::write(*t), R"({"buy":"fixed","price_source":"awattar","feedin":"oemag"})");
  struct Case {
    const char* json;
    const char* error;
  };
  // Words count only for their own field: "oemag" is valid for feedin but not for buy. Two choices
  // are joined with "or", three are listed after "one of". The column is that of the closing quote
  // of the bad word: in the buy case the word fills columns 9 to 15.
  const Case cases[] = {
      {R"({"price_source": "Entsoe"})",
       "price_source: unknown variant `Entsoe`, expected one of `entsoe`, `awattar`, `test` at line 1 column 25"},
      {R"({"buy": "oemag"})", "buy: unknown variant `oemag`, expected `fixed` or `spot` at line 1 column 15"},
      {R"({"feedin": "OEMAG"})",
       "feedin: unknown variant `OEMAG`, expected one of `fixed`, `spot`, `oemag` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    const auto r = qlm_core::json::read<Tariff>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
