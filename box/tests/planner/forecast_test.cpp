// The PV forecast fetches against a local HTTPS stand-in for Open-Meteo, GeoSphere and the
// DWD: the caches, the choice of service, the station candidates and their failures, the
// download caps; and the correction learned from a real history file.
#include "planner/forecast.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_test/zip_maker.hpp"

namespace {

using nlohmann::json;
using qlm_core::block_on;
using qlm_mod_energy::forecast::Station;

constexpr std::int64_t kT0 = ClockedAppTest::kT0;
// All four services are pointed at the same peer and told apart by path.
constexpr const char* kUrls[] = {"QLM_OPEN_METEO_URL", "QLM_GEOSPHERE_URL", "QLM_DWD_OPENDATA_URL", "QLM_DWD_URL"};

// Must equal the request byte for byte, since routes and hit counts go by it. The tilt is text
// because 30 and 30.5 are written without padding, unlike the coordinates.
std::string forecast_path(const std::string& tilt) {
  return "/v1/forecast?latitude=48.200&longitude=16.370&minutely_15=global_tilted_irradiance&tilt=" + tilt +
         "&azimuth=0&forecast_days=3&timezone=UTC&timeformat=unixtime";
}

// The coordinates are rounded to two decimals here: 48.2076 and 16.3749 become 48.21 and 16.37.
const std::string kGeoPath =
    "/v1/timeseries/forecast/nwp-v2-1h-1km?parameters=ssrd&lat_lon=48.21,16.37&output_format=geojson";
const std::string kCatalogPath = "/DE/leistungen/met_verfahren_mosmix/mosmix_stationskatalog.cfg?view=nasPublication";

// The station id appears twice, as the folder and in the file name.
std::string station_path(const std::string& id) {
  return "/weather/local_forecasts/mos/MOSMIX_L/single_stations/" + id + "/kml/MOSMIX_L_LATEST_" + id + ".kmz";
}

// A catalogue line: latitude and longitude as degrees.minutes.
std::string catalog_line(const std::string& id, double lat_dm, double lon_dm) {
  // The widths keep the columns in place for ids of up to five characters; such a line stays far
  // below the buffer's size.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-5s XXXX STATION              %6.2f %7.2f   100\n", id.c_str(), lat_dm, lon_dm);
  return buf;
}

// A fragment without a root element or namespace declarations, which is enough for the reader. Two
// time steps go with two values in the same order; Rad1h is in kJ/m² for the hour, so 720 stands
// for a mean of 200 W/m².
std::string station_kml() {
  return "<dwd:ForecastTimeSteps><dwd:TimeStep>2023-11-15T10:00:00.000Z</dwd:TimeStep>"
         "<dwd:TimeStep>2023-11-15T11:00:00.000Z</dwd:TimeStep></dwd:ForecastTimeSteps>"
         "<dwd:Forecast dwd:elementName=\"Rad1h\"><dwd:value>   720.00   1080.00</dwd:value></dwd:Forecast>";
}

// The times carry no seconds, and the two data values belong to them by position.
const std::string kGeoAnswer = R"({"timestamps": ["2023-11-15T10:00+00:00", "2023-11-15T11:00+00:00"],
  "features": [{"properties": {"parameters": {"ssrd": {"data": [300, 400]}}}}]})";

// The caches live in the app's plan state, and every test gets a new app, so each test starts with
// empty caches. The peer is made in the constructor because SetUp needs its address and CA file.
class ForecastTest : public ClockedAppTest {
 public:
  ForecastTest() : peer_(qlm_test::HttpPeer::Tls{}, json::object(), "127.0.112.2") {}
  void SetUp() override {
    ClockedAppTest::SetUp();
    ::setenv("QLM_CA_FILE", peer_.ca_file().c_str(), 1);
    for (const char* v : kUrls) ::setenv(v, peer_.url("").c_str(), 1);
    app_ = make_app();
  }
  void TearDown() override {
    ::unsetenv("QLM_CA_FILE");
    ClockedAppTest::TearDown();
  }

  // A file the stand-in serves as a body (bytes as they are).
  std::string file_of(const std::string& name, const std::string& bytes) {
    // Routes are JSON, and a JSON string cannot carry arbitrary ZIP bytes, so the route names a
    // file instead. A second call with the same name replaces the file.
    const auto path = dir / name;
    qlm_test::write_text(path, bytes);
    return path.string();
  }

  // The time is an argument, so a test can age the caches without moving the clock.
  std::expected<qlm_box::planner::WeatherForecast, std::string> weather(double lat, double lon,
                                                                        std::int64_t now = kT0) {
    return block_on(qlm_box::planner::weather(*app_, now, lat, lon));
  }

  // Declared before app_ and so destroyed after it: the peer is still there while the app goes
  // away.
  qlm_test::HttpPeer peer_;
  std::shared_ptr<qlm_box::App> app_;
};

TEST_F(ForecastTest, OpenMeteoOneRequestPerPlaneAndHour) {
  const std::int64_t t = 1'700'000'100;  // Unix seconds
  // Four entries for three times: 200 at t + 900 is replaced by the later 250, and t + 1800 has no
  // value. Two quarters remain, with their keys in milliseconds.
  const auto answer = json{{"minutely_15",
                            {{"time", {t, t + 900, t + 1800, t + 900}},
                             {"global_tilted_irradiance", {100.5, 200, nullptr, 250}}}}}.dump();
  peer_.set_routes({{forecast_path("30"), {{"body", answer}}}, {forecast_path("30.5"), {{"body", answer}}}});
  auto get = [&](double tilt, std::int64_t now = kT0) {
    return block_on(qlm_box::planner::open_meteo(*app_, now, 48.2, 16.37, tilt, 0));
  };
  const auto first = get(30);
  ASSERT_TRUE(first) << first.error();
  // A null quarter is left out; a repeated time keeps the later value.
  EXPECT_EQ(*first, (qlm_box::planner::QuarterMap{{t * 1000, 100.5}, {(t + 900) * 1000, 250}}));
  // An answer whose age is exactly the limit is still used; one millisecond more, further below,
  // brings a second request.
  const auto second = get(30, kT0 + qlm_box::planner::kOpenMeteoKeepMs);  // a second plane, same key
  ASSERT_TRUE(second);
  EXPECT_EQ(peer_.hits(forecast_path("30")), 1);
  ASSERT_TRUE(get(30.5));
  EXPECT_EQ(peer_.hits(forecast_path("30.5")), 1);
  // The key holds latitude, longitude, tilt and azimuth, so planes that differ in one of them are
  // fetched separately.
  EXPECT_TRUE(app_->plan.lock()->open_meteo.contains("48.200,16.370,30.5,0"));
  EXPECT_EQ(peer_.requests().back().header("User-Agent"), "knx-quillmere");
  ASSERT_TRUE(get(30, kT0 + qlm_box::planner::kOpenMeteoKeepMs + 1));
  EXPECT_EQ(peer_.hits(forecast_path("30")), 2);
}

TEST_F(ForecastTest, OpenMeteoErrorsAreNotCached) {
  struct Case {
    std::string body;
    std::string error;
  };
  // An answer counts as empty when no usable pair is left. In the last case 1.5e20 does not fit a
  // 64-bit integer and "x" is no number, so both entries are skipped.
  const Case cases[] = {
      {R"({"minutely_15": {"time": [], "global_tilted_irradiance": []}})", "leere Prognose"},
      {R"({"minutely_15": {"time": [1700000100], "global_tilted_irradiance": [null]}})", "leere Prognose"},
      {R"({"minutely_15": {"global_tilted_irradiance": [1]}})", "Antwort ohne Zeiten"},
      {R"({"minutely_15": {"time": [1700000100]}})", "Antwort ohne Einstrahlung"},
      {R"({"minutely_15": {"time": [1.5e20, "x"], "global_tilted_irradiance": [1, 2]}})", "leere Prognose"},
  };
  // Grows with every case: a kept error would answer the next call itself and the hit count would
  // stand still.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer_.set_routes({{forecast_path("30"), {{"body", c.body}}}});
    const auto r = block_on(qlm_box::planner::open_meteo(*app_, kT0, 48.2, 16.37, 30, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(peer_.hits(forecast_path("30")), ++n);
  }
  // The body is valid JSON, yet the error names the status, so the status is checked before the
  // content.
  peer_.set_routes({{forecast_path("30"), {{"status", 503}, {"body", "{}"}}}});
  EXPECT_EQ(block_on(qlm_box::planner::open_meteo(*app_, kT0, 48.2, 16.37, 30, 0)).error(), "HTTP 503");
}

TEST_F(ForecastTest, GeoSphereInsideItsAreaDwdOutside) {
  const std::string berlin = catalog_line("10382", 52.34, 13.24);  // 52.5667, 13.4 (5 km north)
  peer_.set_routes({{kGeoPath, {{"body", kGeoAnswer}}},
                    {kCatalogPath, {{"body", berlin}}},
                    {station_path("10382"), {{"body_file", file_of("a.kmz", qlm_test::make_zip({{"a.kml", station_kml()}}))}}}});
  const auto vienna = weather(48.2076, 16.3749);
  ASSERT_TRUE(vienna) << vienna.error();
  EXPECT_EQ(vienna->label, "GeoSphere Austria");
  EXPECT_FALSE(vienna->ghi.empty());
  EXPECT_EQ(peer_.hits(kGeoPath), 1);
  EXPECT_TRUE(peer_.requests().back().header("User-Agent").starts_with("KNX-Quillmere/"));

  // Same time but another place: the result kept for Vienna must not be handed out for Berlin.
  const auto berlin_forecast = weather(52.52, 13.40);
  ASSERT_TRUE(berlin_forecast) << berlin_forecast.error();
  // 52.5667 less 52.52 is 0.0467 degrees, about 5.2 km, shown as whole kilometres.
  EXPECT_EQ(berlin_forecast->label, "Deutscher Wetterdienst (Station 10382, 5 km)");
  EXPECT_EQ(peer_.hits(kGeoPath), 1);  // outside the area GeoSphere is not asked
  EXPECT_EQ(peer_.hits(station_path("10382")), 1);
}

TEST_F(ForecastTest, StationCandidatesWithin80Km) {
  // Along the meridian 1 km is 1 / 111.19508 degrees (the formula's earth radius of 6371 km).
  const double km = 180 / (6371 * 3.141592653589793);
  // EDGE stays a hair below 80 km, since rounding could put an exact 80 on either side of the
  // limit. B stands before A at the same distance, so sorting by name would show up as a wrong
  // order.
  const std::vector<Station> stations = {{"FAR", 52 + 80.1 * km, 13}, {"EDGE", 52 + 79.9999999 * km, 13},
                                         {"B", 52 - 10 * km, 13},     {"A", 52 + 10 * km, 13},
                                         {"NEAR", 52 + 1 * km, 13}};
  // Each entry pairs a station with its distance in kilometres, nearest first.
  const auto near = qlm_box::planner::station_candidates(stations, 52, 13);
  std::vector<std::string> ids;
  for (const auto& [s, d] : near) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"NEAR", "B", "A", "EDGE"}));  // equal distances in catalogue order
  EXPECT_NEAR(near.back().second, 80, 1e-6);
}

TEST_F(ForecastTest, FiveFailingStationsLeaveTheSixthUntried) {
  std::string catalogue;
  const std::vector<std::string> ids = {"S1", "S2", "S3", "S4", "S5", "S6"};
  // Each step of 0.01 is one minute of latitude, about 1.85 km. The stations run north from
  // 52°31', just beside the place asked for, so they are tried in the order S1 to S6.
  for (std::size_t i = 0; i < ids.size(); ++i) catalogue += catalog_line(ids[i] + "XX", 52.31 + 0.01 * i, 13.24);
  // The failures differ on purpose: HTTP errors, a body that is no ZIP, and a ZIP whose KML has no
  // forecast. Each one moves on to the next station.
  peer_.set_routes({{kCatalogPath, {{"body", catalogue}}},
                    {station_path("S1XX"), {{"status", 500}}},
                    {station_path("S2XX"), {{"body", "kein zip"}}},
                    {station_path("S3XX"), {{"body_file", file_of("e.kmz", qlm_test::make_zip({{"a.kml", "<kml/>"}}))}}},
                    {station_path("S4XX"), {{"status", 404}}},
                    {station_path("S5XX"), {{"status", 502}}},
                    {station_path("S6XX"), {{"body_file", file_of("ok.kmz", qlm_test::make_zip({{"a.kml", station_kml()}}))}}}});
  const auto r = weather(52.52, 13.40);
  ASSERT_FALSE(r);
  // The error is that of the last station tried, S5.
  EXPECT_EQ(r.error(), "HTTP 502");
  for (const auto& id : {"S1XX", "S2XX", "S3XX", "S4XX", "S5XX"}) EXPECT_EQ(peer_.hits(station_path(id)), 1) << id;
  // S6 would have answered, but the search ends after five stations.
  EXPECT_EQ(peer_.hits(station_path("S6XX")), 0);
}

TEST_F(ForecastTest, OversizedAndBrokenStationFiles) {
  struct Case {
    std::string what;
    json reply;
    std::string error_start;
  };
  // One file is a single byte over the cap. The other begins with the ZIP signature but has no
  // archive behind it, so the signature alone is not enough.
  const Case cases[] = {
      {"over the cap", {{"body_size", qlm_box::planner::kStationMaxBytes + 1}}, "KMZ-Archiv unlesbar: "},
      {"no ZIP", {{"body", "PK\x03\x04 kaputt"}}, "KMZ-Archiv unlesbar: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The error of the case before is kept for this place and time; without the reset the second
    // case would get it again and fetch nothing.
    app_->plan.lock()->weather.reset();
    peer_.set_routes({{kCatalogPath, {{"body", catalog_line("10382", 52.34, 13.24)}}}, {station_path("10382"), c.reply}});
    const auto r = weather(52.52, 13.40);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
}

TEST_F(ForecastTest, GeoSphereFailureThenDwdAndBothFailing) {
  const std::string vienna_station = catalog_line("11035", 48.15, 16.22);  // 48.25, 16.37: 4 km away
  peer_.set_routes({{kGeoPath, {{"status", 500}}},
                    {kCatalogPath, {{"body", vienna_station}}},
                    {station_path("11035"), {{"body_file", file_of("w.kmz", qlm_test::make_zip({{"a.kml", station_kml()}}))}}}});
  const auto r = weather(48.2076, 16.3749);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->label.starts_with("Deutscher Wetterdienst (Station 11035, ")) << r->label;
  // One millisecond before the limit the DWD result still stands in for GeoSphere, which is
  // therefore not asked again.
  const auto cached = weather(48.2076, 16.3749, kT0 + qlm_box::planner::kWeatherKeepMs - 1);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->label, r->label);
  EXPECT_EQ(peer_.hits(kGeoPath), 1);

  // Both failing inside the area: the joined text, cached for 10 minutes.
  app_->plan.lock()->weather.reset();
  // The kept catalogue has to go as well, or station 11035 would still be found. The new one lists
  // only a station near Berlin, far beyond 80 km from Vienna.
  app_->plan.lock()->stations.reset();
  peer_.set_routes({{kGeoPath, {{"body", "{}"}}}, {kCatalogPath, {{"body", catalog_line("10382", 52.34, 13.24)}}}});
  const auto both = weather(48.2076, 16.3749);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "GeoSphere: Antwort ohne Zeiten; DWD: keine DWD-Station in der Nähe");
  // One millisecond before the limit the error is still kept. At exactly the limit, below, it is
  // fetched again, unlike Open-Meteo answers, which are still used at their limit.
  EXPECT_EQ(weather(48.2076, 16.3749, kT0 + qlm_box::planner::kWeatherErrorKeepMs - 1).error(), both.error());
  EXPECT_EQ(peer_.hits(kGeoPath), 2);
  (void)weather(48.2076, 16.3749, kT0 + qlm_box::planner::kWeatherErrorKeepMs);
  EXPECT_EQ(peer_.hits(kGeoPath), 3);
  // The catalogue was fetched once more and kept for the third run.
  EXPECT_EQ(peer_.hits(kCatalogPath), 2);

  // Outside the area the DWD text alone; an empty catalogue is its own text.
  app_->plan.lock()->stations.reset();
  peer_.set_routes({{kCatalogPath, {{"body", "nichts\n"}}}});
  // Without GeoSphere in play the text has no "DWD: " in front.
  EXPECT_EQ(weather(52.52, 13.40).error(), "Stationskatalog leer");
}

TEST_F(ForecastTest, CorrectionLearnedOncePerHourAndNoneKept) {
  const std::int64_t hour = 3'600'000;
  // There is no history yet, and this empty result is itself kept for the hour.
  EXPECT_EQ(qlm_box::planner::pv_correction(*app_, "wr", kT0, 3600), std::nullopt);
  // Three days of forecast 1000 W against 800 W measured at noon.
  for (int day = 1; day <= 3; ++day) {
    // Rounded down to the quarter, so that forecast and measurement share the same time on each of
    // the three days.
    const std::int64_t t = (kT0 - day * 86'400'000) / 900'000 * 900'000;
    app_->store.sample("quillmere.pv_forecast", t, 1000);
    app_->store.sample("wr.pv_power", t, 800);
  }
  // The correction is learned from the history file, so the samples must be written before the
  // next call.
  ASSERT_TRUE(app_->store.flush(kT0));
  EXPECT_EQ(qlm_box::planner::pv_correction(*app_, "wr", kT0 + hour - 1, 3600), std::nullopt);  // still the kept none
  // Exactly one hour after the first call the kept result has run out and the three days are read.
  const auto learned = qlm_box::planner::pv_correction(*app_, "wr", kT0 + hour, 3600);
  ASSERT_TRUE(learned);
  // 800 W measured over 1000 W forecast is 0.8 on each day, so the overall factor is the same
  // however the days are weighted.
  EXPECT_DOUBLE_EQ(learned->overall, 0.8);
}

}  // namespace
