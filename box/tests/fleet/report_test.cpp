// The company-car month view and the monthly CSV, on the fake clock in Vienna's zone.
#include "fleet/report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/app_fixture.hpp"
#include "fleet/store.hpp"
#include "vehicle/store.hpp"

namespace {

namespace fleet = qlm_box::fleet;
namespace vehicle = qlm_box::vehicle;
using nlohmann::json;

constexpr std::int64_t kJuly = 1'784'109'600'000;  // 2026-07-15 12:00 in Vienna
constexpr std::int64_t kHour = 3'600'000;

// No end means that the session is still running. The energy is in watt-hours, while the reports
// show kilowatt-hours.
fleet::Session session(std::string id, std::int64_t start, std::optional<std::int64_t> end, double wh, bool company,
                       std::optional<std::string> car = std::nullopt, std::string note = "") {
  fleet::Session s;
  s.id = std::move(id);
  s.start = start;
  s.end = end;
  s.energy_wh = wh;
  s.company = company;
  s.vehicle = std::move(car);
  s.note = std::move(note);
  return s;
}

// One set of sessions serves both the CSV and the month view, so the two can be compared: the same
// energy and rates must lead to the same sums.
class FleetReport : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "Europe/Vienna", 1);
    ::tzset();
    // July has no session of its own, which lets the tests check how the current month appears
    // when it is empty.
    qlm_core::set_fake_now_ms(kJuly);
    // Both stores live for the whole process, so what an earlier test left in memory has to go
    // first.
    fleet::reset_for_tests();
    vehicle::reset_for_tests();
    vehicle::with([](vehicle::FileData& d) {
      vehicle::VehicleConfig c;
      c.id = "a";
      // The semicolon is the column separator of the CSV; the month view must still return the
      // name unchanged.
      c.name = "Firmen;wagen";
      d.vehicles.push_back(c);
    });
    fleet::Store s;
    s.config.company_enabled = true;
    s.config.vehicle = "W-123";
    // The line break and the leading minus of the employer are there to show the cleaning of the
    // head lines.
    s.config.employee = "Ana\r\nB";
    s.config.employer = "-Firma";
    // s1 is a plain company session, s2 a private one with a difficult note, s3 names a car that
    // isn't configured, and s4 is still running. s5 lies in a year without a rate, and s6 only
    // adds May to the list of months.
    s.sessions = {
        session("s1", 1'772'470'800'000, 1'772'479'800'000, 11000, true, "a"),
        session("s2", 1'773'123'300'000, 1'773'126'000'000, 5500, false, std::nullopt, "=SUM(1;2)\n\"x\""),
        session("s3", 1'774'040'400'000, 1'774'040'400'000 + kHour, 2000, true, "weg"),
        session("s4", 1'774'992'600'000, std::nullopt, 1230, false, "a"),
        session("s5", 1'764'928'800'000, 1'764'936'000'000, 7000, true),
        session("s6", 1'777'802'400'000, 1'777'802'400'000 + kHour, 100, false),
    };
    *fleet::STORE.lock() = s;
  }
  void TearDown() override {
    fleet::reset_for_tests();
    vehicle::reset_for_tests();
    ::unsetenv("TZ");
    ::tzset();
    AppTest::TearDown();
  }
};

// 11 kWh at 32.806 ct give 3.60866 EUR, shown as 3,61, and 2 kWh give 0,66. The total comes from
// the unrounded amounts, 13 x 0.32806 = 4.26478, hence 4,26 and not the 4,27 of the rounded rows.
// Private rows show the rate but no amount, and an unknown car leaves its column blank.
TEST_F(FleetReport, GoldenCsv) {
  EXPECT_EQ(fleet::csv("2026-03"),
            "Quillmere Fleet – Ladungen zu Hause;2026-03\n"
            "Fahrzeug;W-123\n"
            "Mitarbeiter;Ana  B\n"
            "Arbeitgeber;'-Firma\n"
            "\n"
            "Beginn;Ende;Auto;kWh;Dienstwagen;Satz ct/kWh;Betrag EUR;Notiz\n"
            "02.03.2026 18:00;02.03.2026 20:30;Firmen,wagen;11,00;ja;32,806;3,61;\n"
            "10.03.2026 07:15;10.03.2026 08:00;;5,50;nein;32,806;;'=SUM(1,2) 'x'\n"
            "20.03.2026 22:00;20.03.2026 23:00;;2,00;ja;32,806;0,66;\n"
            "31.03.2026 23:30;läuft;Firmen,wagen;1,23;nein;32,806;;\n"
            "\n"
            "Summe Dienstwagen;;;13,00;;;4,26;\n");
  // Without a rate for 2025 both rate and amount stay blank. The energy still counts in the total,
  // whose amount is then 0,00.
  EXPECT_EQ(fleet::csv("2025-12"),
            "Quillmere Fleet – Ladungen zu Hause;2025-12\n"
            "Fahrzeug;W-123\n"
            "Mitarbeiter;Ana  B\n"
            "Arbeitgeber;'-Firma\n"
            "\n"
            "Beginn;Ende;Auto;kWh;Dienstwagen;Satz ct/kWh;Betrag EUR;Notiz\n"
            "05.12.2025 11:00;05.12.2025 13:00;;7,00;ja;;;\n"
            "\n"
            "Summe Dienstwagen;;;7,00;;;0,00;\n");
  // Without sessions the column heads and the total row remain, so the file keeps its shape.
  const std::string empty = fleet::csv("");
  EXPECT_TRUE(empty.starts_with("Quillmere Fleet – Ladungen zu Hause;\n"));
  EXPECT_TRUE(empty.ends_with("Beginn;Ende;Auto;kWh;Dienstwagen;Satz ct/kWh;Betrag EUR;Notiz\n\n"
                              "Summe Dienstwagen;;;0,00;;;0,00;\n"));
}

TEST_F(FleetReport, CsvTexts) {
  // Each control character becomes one blank, so CR LF gives two. A leading =, +, - or @ gets an
  // apostrophe in front, which keeps a spreadsheet from taking the text as a formula; inside a
  // text, as in "a=b", the sign stays.
  const std::pair<const char*, const char*> cases[] = {
      {"a;b", "a,b"}, {"a\r\nb\tc\x7f", "a  b c "}, {"\"x\"", "'x'"}, {"=1+1", "'=1+1"}, {"+49", "'+49"},
      {"-1", "'-1"},  {"@a", "'@a"},                {"a=b", "a=b"},  {"", ""},
      // C1 controls and the two Unicode line breaks; the letters and blanks beside them stay.
      {"a\u0085b\u009fc\u2028d\u2029e", "a b c d e"}, {"\u0080\u00a0\u00e9\u2027\u202a", " \u00a0\u00e9\u2027\u202a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fleet::csv_text(in), out) << in;
}

TEST_F(FleetReport, MonthView) {
  const auto march = fleet::state("2026-03");
  EXPECT_EQ(march["month"], "2026-03");
  // Newest first. The current month is listed even without sessions, while other empty months are
  // left out.
  EXPECT_EQ(march["months"], json({"2026-07", "2026-05", "2026-03", "2025-12"}));
  ASSERT_EQ(march["sessions"].size(), 4u);
  EXPECT_EQ(march["sessions"][3]["end"], nullptr);
  // The view hands on the id of an unknown car, where the CSV leaves the column blank.
  EXPECT_EQ(march["sessions"][2]["vehicle"], "weg");
  EXPECT_DOUBLE_EQ(march["company_kwh"].get<double>(), 13.0);
  // The running session counts with its energy so far: 5.5 + 1.23 = 6.73 kWh.
  EXPECT_DOUBLE_EQ(march["private_kwh"].get<double>(), 6.73);
  EXPECT_NEAR(march["amount_eur"].get<double>(), 4.26478, 1e-9);
  EXPECT_EQ(march["rate"], 32.806);
  EXPECT_EQ(march["official"], json::parse(R"([{"ct":32.806,"source":"BMF, Sachbezugswerteverordnung","year":"2026"}])"));
  EXPECT_EQ(march["official_now"], json::parse(R"({"ct":32.806,"provisional":false,"year":"2026"})"));
  EXPECT_EQ(march["config"]["employer"], "-Firma");
  EXPECT_EQ(march["vehicles"][0]["name"], "Firmen;wagen");
  // The list of vehicles must not carry the vehicle identification number out to the page.
  EXPECT_FALSE(march["vehicles"][0].contains("vin"));

  const auto december = fleet::state("2025-12");
  // There is company energy but no rate for it, so the amount is null. July below has no company
  // session at all and gives 0.0 instead.
  EXPECT_EQ(december["amount_eur"], nullptr);
  EXPECT_DOUBLE_EQ(december["company_kwh"].get<double>(), 7.0);
  EXPECT_EQ(december["rate"], 32.806);  // none at its start: the rate of now

  const auto now = fleet::state(std::nullopt);
  EXPECT_EQ(now["month"], "2026-07");
  EXPECT_TRUE(now["sessions"].empty());
  EXPECT_EQ(now["amount_eur"], 0.0);
  EXPECT_EQ(now["company_kwh"], 0.0);

  // The country is changed between two calls, so the view has to read the file anew and not keep
  // the earlier answer.
  qlm_test::write_text(dir / "config.json", R"({"country":"CH"})");
  const auto swiss = fleet::state("2026-03");
  EXPECT_EQ(swiss["official"], json::array());
  EXPECT_EQ(swiss["official_now"], nullptr);
  EXPECT_EQ(swiss["rate"], nullptr);
  // The March sessions are still there, but without an own or official rate no amount can be
  // formed.
  EXPECT_EQ(swiss["amount_eur"], nullptr);
}

}  // namespace
