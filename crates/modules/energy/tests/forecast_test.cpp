/*
 * Pins the energy forecast functions to worked numbers: the solar models, the load profile, the
 * learned correction and the readers for weather documents. Times are UTC milliseconds, and local
 * days come from an offset in seconds that is passed in, so the tests on local time share a
 * fixture that sets the process time zone first. The weather tests build their input in memory:
 * one helper writes a station document, another packs it into an archive, and the test unpacks it
 * to UTF-8 and parses it into an hourly series. Error texts are compared too, so rewording a
 * message fails here.
 */
#include "qlm_mod_energy/forecast.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qlm_core/localtime.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_mod_energy::forecast;

// A quarter hour and an hour in milliseconds, the unit of the timestamps below.
constexpr std::int64_t Q = 900'000;
constexpr std::int64_t H = 3'600'000;
// Close to solar noon at LON: 16.4° east at 4 minutes per degree puts it about 66 minutes before
// 12:00 UTC.
constexpr std::int64_t MIDSUMMER_11Z = 1718967600000;  // 2024-06-21T11:00Z
constexpr double LAT = 48.2;
constexpr double LON = 16.4;

// Changes the zone of the whole process; tzset makes the C library take up the new TZ value before
// any local time is computed.
class ViennaForecast : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Vienna", 1);
    tzset();
  }
  // Gives the offset in force at t itself, in seconds: 3600 in Vienna's winter, 7200 in summer.
  static std::int32_t offset_at(std::int64_t t) {
    return static_cast<std::int32_t>(qlm_core::to_local(t).utc_offset_s);
  }
};

TEST(SolarModels, ClearSkyPv) {
  EXPECT_NEAR(clear_sky_pv(MIDSUMMER_11Z, LAT, LON, 10, 30, 0), 8559, 1);
  EXPECT_EQ(clear_sky_pv(MIDSUMMER_11Z + 9 * H, LAT, LON, 10, 30, 0), 0);  // 20:00 UTC
  // A whole midsummer day on planes in every direction stays below the peak power.
  for (double az : {-90.0, 0.0, 45.0, 180.0})
    for (std::int64_t t = MIDSUMMER_11Z - 11 * H; t < MIDSUMMER_11Z + 13 * H; t += Q) {
      // Runs over 96 quarters from 00:00 to 23:45 UTC for each direction, so night, low sun and
      // planes facing away are covered as well as noon.
      const double p = clear_sky_pv(t, LAT, LON, 10, 30, az);
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 10000);
    }
  // The power rule: 85 % of the peak per kW/m², never above the peak, nothing from no light.
  EXPECT_DOUBLE_EQ(pv_power(1000, 4), 3400);
  // 2000 × 0.85 × 4 would be 6800 W; the cap holds it at 4000.
  EXPECT_DOUBLE_EQ(pv_power(2000, 4), 4000);
  EXPECT_DOUBLE_EQ(pv_power(-50, 4), 0);
  // NaN light counts as no light, but a NaN peak power stays NaN in the result.
  EXPECT_DOUBLE_EQ(pv_power(NAN, 4), 0);
  EXPECT_TRUE(std::isnan(pv_power(500, NAN)));
}

TEST(SolarModels, IrradianceOnPlanes) {
  // The plane is tilted towards the high sun, so it receives more than the 800 W/m² on the flat.
  EXPECT_NEAR(poa_from_ghi(MIDSUMMER_11Z, 800, LAT, LON, 30, 0), 849, 1);
  // Flat plane, sun well above 5°: the horizontal irradiance itself, at any sky clearness.
  for (double ghi : {50.0, 200.0, 600.0, 1200.0})
    EXPECT_NEAR(poa_from_ghi(MIDSUMMER_11Z, ghi, LAT, LON, 0, 0), ghi, 1e-9 * ghi) << ghi;
  EXPECT_NEAR(poa_from_ghi(MIDSUMMER_11Z - 6 * H, 40, LAT, LON, 0, 0), 40, 1e-9);  // 05:00Z, low sun
  // With the sun below the horizon the given 300 W/m² is discarded, not passed through as diffuse
  // light.
  EXPECT_EQ(poa_from_ghi(MIDSUMMER_11Z + 11 * H, 300, LAT, LON, 30, 0), 0);  // night
  EXPECT_EQ(poa_from_ghi(MIDSUMMER_11Z, 0, LAT, LON, 30, 0), 0);
  EXPECT_EQ(poa_from_ghi(MIDSUMMER_11Z, -20, LAT, LON, 30, 0), 0);
}

// An hourly value covers the hour that ends at its timestamp and is spread over the quarters
// ending at +15, +30, +45 and +60 minutes. The spread follows the sun but keeps the hourly mean.
TEST(SolarModels, HoursSpreadOntoQuarters) {
  const std::int64_t noon = MIDSUMMER_11Z + H;
  const std::int64_t midnight = MIDSUMMER_11Z + 13 * H;
  const std::vector<std::pair<std::int64_t, double>> hourly{
      {noon, 999}, {noon, 400}, {midnight, 300}, {noon + H, -10}};
  const auto q = hourly_to_quarters(hourly, LAT, LON);
  // Four pairs name three distinct hours, and 3 × 4 = 12: hours that come out as zero still get
  // their entries.
  EXPECT_EQ(q.size(), 12u);
  // The later pair of an hour replaces the earlier one.
  EXPECT_NEAR(q.at(noon - 3 * Q), 403.4, 0.05);
  EXPECT_NEAR(q.at(noon - 2 * Q), 401.9, 0.05);
  EXPECT_NEAR(q.at(noon - Q), 399.3, 0.05);
  EXPECT_NEAR(q.at(noon), 395.5, 0.05);
  // The quarters fall from 403.4 to 395.5 as the sun passes its highest point, yet their mean must
  // stay exactly the 400 that was put in.
  EXPECT_NEAR((q.at(noon - 3 * Q) + q.at(noon - 2 * Q) + q.at(noon - Q) + q.at(noon)) / 4, 400, 1e-9);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(q.at(midnight - k * Q), 0) << "night hour";
    EXPECT_EQ(q.at(noon + H - k * Q), 0) << "negative value";
  }
}

TEST_F(ViennaForecast, LoadProfileBucketsByLocalQuarter) {
  std::array<double, 96> flat{};
  flat.fill(450);
  // Without samples every bucket takes the fallback, the last argument.
  EXPECT_EQ(load_profile({}, 3600, 450), flat);
  // Both clock changes: the offset of each day puts local 00:00, 12:00 and 23:59 into their buckets.
  struct Case {
    int y, m, d, hh, mm;
    std::size_t bucket;
  };
  // The bucket is the local minute of the day divided by 15: 12:00 gives 720 / 15 = 48 and 23:59
  // gives 1439 / 15 = 95.
  const Case cases[] = {{2024, 3, 31, 0, 0, 0},   {2024, 3, 31, 12, 0, 48},  {2024, 3, 31, 23, 59, 95},
                        {2024, 10, 27, 0, 14, 0}, {2024, 10, 27, 12, 0, 48}, {2024, 10, 27, 23, 59, 95}};
  for (const auto& c : cases) {
    const auto t = qlm_core::from_local(c.y, c.m, c.d, c.hh, c.mm);
    // The negative, NaN and infinite samples are dropped, but -0.0 counts as a real zero: (1000 +
    // 2000 + 0) / 3 = 1000. Dropping it too would give 1500.
    const std::vector<LoadSample> samples{{t, 1000}, {t + 1000, 2000}, {t, -5}, {t, NAN}, {t, INFINITY}, {t, -0.0}};
    const auto p = load_profile(samples, offset_at(t), 300);
    for (std::size_t i = 0; i < 96; ++i) EXPECT_DOUBLE_EQ(p[i], i == c.bucket ? 1000 : 300) << c.m << " " << i;
  }
  // Before 1970: 1969-12-31 23:59:30 UTC is 00:59:30 at +1 h, bucket 3.
  const auto old = load_profile(std::vector<LoadSample>{{-30'000, 700}, {-86'400'000 - 1, 100}}, 3600, 0);
  EXPECT_DOUBLE_EQ(old[3], 700);
  // -86400001 ms truncates to -86400 s, +3600 s: 01:00 local, bucket 4.
  EXPECT_DOUBLE_EQ(old[4], 100);
}

TEST_F(ViennaForecast, LearnedCorrection) {
  // Noon samples on three local days; the last one is a quarter past midnight on the day of
  // the spring change (23:15 UTC the evening before), which only local time counts as its own day.
  const std::int64_t day1 = qlm_core::from_local(2024, 3, 29, 12, 0);
  const std::int64_t day2 = qlm_core::from_local(2024, 3, 30, 12, 0);
  const std::int64_t day3 = qlm_core::from_local(2024, 3, 31, 0, 15);
  // The clock changes at 02:00, so a quarter past midnight still has the winter offset, the same
  // as on the two days before.
  const std::int32_t tz = offset_at(day3);
  ASSERT_EQ(tz, 3600);
  const std::vector<CorrectionSample> three{{day1, 1000, 2000}, {day2, 1000, 2000}, {day3, 1000, 2000}};
  const auto c = learn_correction(three, tz);
  ASSERT_TRUE(c);
  // The raw ratio is 6000 / 3000 = 2, so this checks the upper limit of 1.5.
  EXPECT_DOUBLE_EQ(c->overall, 1.5);
  for (double f : c->hourly) EXPECT_LE(f, 1.5);
  EXPECT_DOUBLE_EQ(c->hourly[5], 1.5);  // no forecast in that hour: the overall factor
  EXPECT_EQ(learn_correction(three, 0), std::nullopt);  // in UTC the last sample falls on day 2

  // Too thin: two days, forecasts of 50 W or less, unusable measurements.
  EXPECT_EQ(learn_correction(std::vector<CorrectionSample>{{day1, 1000, 900}, {day2, 1000, 900}}, tz), std::nullopt);
  // Exactly 50 W is still too little; a forecast has to be above it to count.
  EXPECT_EQ(learn_correction(std::vector<CorrectionSample>{{day1, 50, 40}, {day2, 10, 9}, {day3, 50, 60}}, tz),
            std::nullopt);
  // The negative and the NaN measurement drop out, which leaves one usable day.
  EXPECT_EQ(learn_correction(std::vector<CorrectionSample>{{day1, 900, 800}, {day2, 900, -1}, {day3, 900, NAN}}, tz),
            std::nullopt);
  EXPECT_EQ(learn_correction({}, tz), std::nullopt);

  // Noon holds 16000 W forecast and 16000 W measured (two days of four quarters at 2000 W);
  // with the morning samples the sums are 80000 forecast and 64000 measured: overall 0.8.
  // Noon: w = 16000 / (16000 + 16000) = 0.5, so 0.5 × 0.8 + 0.5 × 1 = 0.9.
  std::vector<CorrectionSample> mixed;
  for (std::int64_t day : {day1, day2}) {
    for (int k = 0; k < 4; ++k) mixed.push_back({day + k * Q, 2000, 2000});
    mixed.push_back({day - 3 * H, 24000, 12000});
  }
  // Supplies the third day, without which there would be no result. The fixed offset of 3600 s
  // puts 09:00 summer time into hour 8, away from the noon bucket checked below.
  mixed.push_back({qlm_core::from_local(2024, 3, 31, 9, 0), 16000, 24000});
  const auto m = learn_correction(mixed, tz);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->overall, 0.8, 1e-12);
  EXPECT_NEAR(m->hourly[12], 0.9, 1e-12);
  EXPECT_DOUBLE_EQ(m->hourly[0], m->overall);
}

// A MOSMIX_L station file as the service writes it, trimmed to a few hours.
std::string station_kml(const std::string& rad_values, const std::string& extra_step = "") {
  // rad_values goes in as a whole element after the temperature, so a reader has to select by
  // element name and not take the first value list. extra_step lands between the second and third
  // time step. The names hold raw ISO-8859-1 bytes; the literal is split after \xD6 because the
  // following 1 would otherwise be read as part of the hex escape.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"no\"?>\n"
         "<kml:kml xmlns:dwd=\"https://opendata.dwd.de/weather/lib/pointforecast_dwd_extension_V1_0.xsd\" "
         "xmlns:kml=\"http://www.opengis.net/kml/2.2\">\n"
         "  <kml:Document>\n    <kml:ExtendedData>\n      <dwd:ProductDefinition>\n"
         "        <dwd:Issuer>Deutscher Wetterdienst</dwd:Issuer>\n"
         "        <dwd:IssueTime>2024-05-01T03:00:00.000Z</dwd:IssueTime>\n"
         "        <dwd:ForecastTimeSteps>\n"
         "          <dwd:TimeStep>2024-05-01T04:00:00.000Z</dwd:TimeStep>\n"
         "          <dwd:TimeStep>2024-05-01T05:00:00.000Z</dwd:TimeStep>\n" +
         extra_step +
         "          <dwd:TimeStep>2024-05-01T06:00:00.000Z</dwd:TimeStep>\n"
         "          <dwd:TimeStep>2024-05-01T07:00:00.000Z</dwd:TimeStep>\n"
         "        </dwd:ForecastTimeSteps>\n      </dwd:ProductDefinition>\n    </kml:ExtendedData>\n"
         "    <kml:Placemark>\n      <kml:name>P0\xD6" "1</kml:name>\n"
         "      <kml:description>M\xDCNCHEN-STADT</kml:description>\n      <kml:ExtendedData>\n"
         "        <dwd:Forecast dwd:elementName=\"TTT\">\n"
         "          <dwd:value>     280.15     281.05     282.35     284.05</dwd:value>\n"
         "        </dwd:Forecast>\n" +
         rad_values +
         "      </kml:ExtendedData>\n    </kml:Placemark>\n  </kml:Document>\n</kml:kml>\n";
}

std::string rad(const std::string& values) {
  return "        <dwd:Forecast dwd:elementName=\"Rad1h\">\n          <dwd:value>" + values +
         "</dwd:value>\n        </dwd:Forecast>\n";
}

TEST(WeatherDocs, Mosmix) {
  const std::int64_t t4 = 1714536000000;  // 2024-05-01T04:00Z
  // Hourly sums in kJ/m² become mean W/m² by dividing by 3.6: 36 gives 10, 720 gives 200, 1800
  // gives 500. A dash yields no entry but uses up its time step, so the later values keep their
  // hours.
  const auto ok = parse_mosmix(station_kml(rad("      -      36.00    720.00     1800.00")));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (HourlySeries{{t4 + H, 10}, {t4 + 2 * H, 200}, {t4 + 3 * H, 500}}));

  // An unreadable time step is left out: the values pair with the readable steps in order.
  const auto skipped = parse_mosmix(station_kml(rad("3.6 7.2 10.8 14.4 18"), "<dwd:TimeStep>bald</dwd:TimeStep>\n"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->size(), 4u);
  // The fourth value belongs to the last step: 14.4 / 3.6 = 4. The fifth, 18, has no step left;
  // keeping a place for the bad step would end the series in 5.
  EXPECT_DOUBLE_EQ(skipped->back().second, 4);

  const std::string none = "Station ohne Strahlungsprognose";
  // No radiation element, only dashes, an element without values and a fragment cut off inside its
  // value all give the same message.
  for (const auto& kml : {station_kml(""), station_kml(rad("  -  -  -  - ")),
                          station_kml("<dwd:Forecast dwd:elementName=\"Rad1h\"></dwd:Forecast>"),
                          std::string("<dwd:TimeStep>2024-05-01T04:00Z</dwd:TimeStep> elementName=\"Rad1h\" <dwd:value>1 2")})
    EXPECT_EQ(parse_mosmix(kml).error(), none);
}

TEST(WeatherDocs, MosmixCatalogue) {
  const std::string catalogue =
      "ID    ICAO NAME                 LAT    LON     ELEV\n"
      "----- ---- -------------------- ------ ------- -----\n"
      "12345 XXXX SAMPLE TOWN          48.30   16.45   180\r\n"
      "P0489 ---- WIEN/HOHE WARTE      48.15   16.22   198\n"
      "123   XXXX THREE                48.00   16.00   100\n"
      "123456 XXXX SIX                 48.00   16.00   100\n"
      "12-45 XXXX HYPHEN               48.00   16.00   100\n"
      "10385 EDDB BERLIN  BRANDENBURG  52.23   13.30    47\n"
      "99999 XXXX NOWHERE              n/a     13.30    47\n"
      "A1B2 WEST -22.30 -4.30 5\n"
      "ABCD short 1 2\n";
  // Kept are lines with a four- or five-character alphanumeric id and readable coordinates. Names
  // of one or two words and a line lacking the ICAO column mean that the coordinates can't be
  // found by counting fields from the left.
  const auto stations = parse_mosmix_catalog(catalogue);
  ASSERT_EQ(stations.size(), 4u);
  EXPECT_EQ(stations[0].id, "12345");
  // The catalogue writes degrees and minutes: 48.30 is 48 + 30 / 60 = 48.5.
  EXPECT_NEAR(stations[0].lat, 48.5, 1e-12);
  EXPECT_NEAR(stations[0].lon, 16.75, 1e-12);
  EXPECT_EQ(stations[1].id, "P0489");
  EXPECT_NEAR(stations[1].lat, 48.25, 1e-12);
  EXPECT_EQ(stations[2].id, "10385");
  EXPECT_NEAR(stations[2].lon, 13.5, 1e-12);
  EXPECT_EQ(stations[3].id, "A1B2");
  // The minutes carry the sign of the degrees: -22.30 is -(22 + 30 / 60) = -22.5, not -21.5.
  EXPECT_NEAR(stations[3].lat, -22.5, 1e-12);
  EXPECT_NEAR(stations[3].lon, -4.5, 1e-12);
  EXPECT_TRUE(parse_mosmix_catalog("").empty());
}

TEST(WeatherDocs, GeoSphere) {
  const auto answer = nlohmann::json::parse(R"({
    "media_type": "application/json",
    "type": "FeatureCollection",
    "version": "v1",
    "timestamps": ["2024-05-01T10:00+00:00", "2024-05-01T11:00+00:00", "2024-05-01T12:00+01:00",
                   "2024-05-01T13:00+00:00", 17, "2024-05-01T15:00+00:00+00:00", "2024-05-01T16:00+00:00"],
    "features": [{"type": "Feature",
                  "geometry": {"type": "Point", "coordinates": [16.37, 48.21]},
                  "properties": {"parameters": {"ssrd": {"name": "surface solar radiation downwards",
                                                         "unit": "W m-2",
                                                         "data": [512.5, null, 600, 610, 620, 630.25]}}}}]
  })");
  const std::int64_t ten = 1714557600000;  // 2024-05-01T10:00Z
  const auto s = parse_geosphere(answer);
  ASSERT_TRUE(s) << s.error();
  // Times and values pair by index, so a bad entry takes its partner with it, unlike in the MOSMIX
  // reader. The null, the +01:00 time and the number 17 drop out, a doubled +00:00 is still read,
  // and the seventh time has no value.
  EXPECT_EQ(*s, (HourlySeries{{ten, 512.5}, {ten + 3 * H, 610}, {ten + 5 * H, 630.25}}));

  struct Case {
    const char* json;
    const char* error;
  };
  // The messages follow the order of the checks: a list of times, then a list under ssrd, then at
  // least one usable pair. A wrong JSON type at any of these levels has to end in an error value,
  // not an exception.
  const Case cases[] = {
      {R"([])", "Antwort ohne Zeiten"},
      {R"({"timestamps": "2024-05-01T10:00+00:00"})", "Antwort ohne Zeiten"},
      {R"({"timestamps": []})", "Antwort ohne Strahlung"},
      {R"({"timestamps": [], "features": []})", "Antwort ohne Strahlung"},
      {R"({"timestamps": [], "features": [{"properties": {"parameters": {"ssrd": {"data": {}}}}}]})",
       "Antwort ohne Strahlung"},
      {R"({"timestamps": [], "features": [{"properties": {"parameters": {"t2m": {"data": []}}}}]})",
       "Antwort ohne Strahlung"},
      {R"({"timestamps": ["2024-05-01T10:00+00:00"], "features": [{"properties": {"parameters": {"ssrd": {"data": []}}}}]})",
       "leere Prognose"},
      {R"({"timestamps": ["2024-05-01T10:00+02:00"], "features": [{"properties": {"parameters": {"ssrd": {"data": [5]}}}}]})",
       "leere Prognose"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_geosphere(nlohmann::json::parse(c.json)).error(), c.error) << c.json;
}

// A ZIP archive in memory with the given entries, written by libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  qlm_test::TempDir dir;
  const auto path = (dir / "a.kmz").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, body] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so entries
    // must outlive that call.
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  EXPECT_EQ(zip_close(z), 0);
  // The file is complete only after zip_close. For an archive without entries libzip leaves no
  // file, so there is nothing to read.
  return entries.empty() ? std::string{} : qlm_test::read_text(path);
}

TEST(WeatherDocs, StationFileInsideKmz) {
  const std::string kml = station_kml(rad("- 36.00 720.00 1800.00"));
  const std::string archive = make_zip({{"MOSMIX_L_2024050103_P0489.kml", kml}, {"other.txt", "x"}});
  const auto text = kml_from_kmz(archive);
  ASSERT_TRUE(text) << text.error();
  // Read as ISO-8859-1: the umlaut bytes become UTF-8.
  EXPECT_NE(text->find("M\xC3\x9CNCHEN-STADT"), std::string::npos);
  // Two characters, Ö and Ü, grow from one byte to two; the rest is ASCII and keeps its length.
  EXPECT_EQ(text->size(), kml.size() + 2);
  const auto series = parse_mosmix(*text);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->size(), 3u);

  EXPECT_TRUE(kml_from_kmz("not a zip archive").error().starts_with("KMZ-Archiv unlesbar: "));
  // A ZIP keeps its directory at the end, so the first half alone can't be opened.
  EXPECT_TRUE(kml_from_kmz(archive.substr(0, archive.size() / 2)).error().starts_with("KMZ-Archiv unlesbar: "));
  // An entry that inflates beyond any station file is refused, not read into memory whole.
  const std::string huge = make_zip({{"bomb.kml", std::string(65u << 20, 'a')}});
  EXPECT_EQ(kml_from_kmz(huge).error(), "KMZ-Eintrag zu groß");
  EXPECT_EQ(latin1_to_utf8("a\xE4\xFF"), "a\xC3\xA4\xC3\xBF");
}

TEST(WeatherDocs, ForecastSourceWords) {
  for (auto v : {ForecastSource::clear_sky, ForecastSource::open_meteo, ForecastSource::weather}) {
    const auto text = qlm_core::json::write(v);
    EXPECT_EQ(qlm_core::json::read<ForecastSource>(text), v) << text;
  }
  EXPECT_EQ(qlm_core::json::write(ForecastSource::open_meteo), R"("open_meteo")");
  // Variant names are case-sensitive. Column 9 is the closing quote of the nine-character input.
  EXPECT_EQ(qlm_core::json::read<ForecastSource>(R"("Weather")").error().to_string(),
            "unknown variant `Weather`, expected one of `clear_sky`, `open_meteo`, `weather` at line 1 column 9");
}

}  // namespace
