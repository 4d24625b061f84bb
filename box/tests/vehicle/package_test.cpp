/*
 * Checks the way from the bytes of a portal ZIP archive to a Reading. The archive tests go through
 * decode, which runs read_zip_json and then normalize; the Normalize tests skip the archive and
 * feed JSON straight to normalize. Two further tables cover clean, which turns one raw JSON value
 * into a usable one or none, and is_charging, which maps a status text to yes, no or unknown. The
 * tests are tables whose rows carry a description or the input itself, printed when a row fails.
 * They share nothing but constants and the small builders rec and data.
 */
#include "vehicle/package.hpp"

#include <gtest/gtest.h>

#include "qlm_core/json.hpp"
#include "qlm_test/support.hpp"
#include "qlm_test/zip_maker.hpp"

namespace {

using qlm_box::vehicle::normalize;
using qlm_box::vehicle::read_zip_json;
using qlm_box::vehicle::Reading;

// The three bytes of the UTF-8 byte order mark. The archive tests put it in front of the JSON
// twice, so the reader has to skip repeated marks and not just one.
const std::string kBom = "\xEF\xBB\xBF";
// The value is the text "80", not a number, so a passing test also shows that number texts are
// converted. The time stamp is 1740823200000 in milliseconds.
const std::string kDoc =
    R"({"Data":[{"dataFieldName":"state_of_charge","value":"80","timestampUtc":"2025-03-01T10:00:00Z"}]})";

// The reading of a package, as the portal client decodes it.
std::optional<Reading> decode(const std::string& bytes) {
  // An unreadable archive ends here, before normalize sees anything. A caller therefore gets the
  // same nullopt for a bad archive and for a document without a usable value.
  auto doc = read_zip_json(bytes);
  if (!doc) return std::nullopt;
  // The second argument is the delivery time, absent here, and the third the fetch time, which has
  // to come back as fetched_at 5.
  return normalize(*doc, std::nullopt, 5);
}

TEST(Package, FirstJsonEntryOfTheArchiveIsDecoded) {
  // The text file in front is passed over, and the upper-case name shows that the extension is
  // matched without regard to case.
  const auto r = decode(qlm_test::make_zip({{"liesmich.txt", "kein JSON"}, {"DATA.JSON", kBom + kBom + kDoc}}));
  ASSERT_TRUE(r);
  // The whole struct is compared, so a field that is not set here must have kept its default. A
  // decoder that fills in an extra field fails the test.
  Reading want;
  want.soc = 80;
  want.measured_at = 1740823200000;
  want.fetched_at = 5;
  EXPECT_EQ(*r, want);
}

// Reads an archive from an independent writer, so that the reader is not merely tested against the
// project's own zip maker. It also covers an entry inside a folder and a mixed-case extension.
TEST(Package, WrittenByPythonsZipfile) {
  qlm_test::TempDir dir;
  const auto json = dir / "in.json";
  const auto zip = dir / "p.zip";
  qlm_test::write_text(json, kBom + kBom + kDoc);
  // The shell gets the script in single quotes, so the Python code inside may use double quotes
  // only. The two paths after it arrive as sys.argv[1], the JSON to pack, and sys.argv[2], the
  // archive to write.
  ASSERT_TRUE(qlm_test::sh(std::string(qlm_test::kPython) +
                           " -c 'import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[2], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                           "  z.writestr(\"readme.txt\", \"x\")\n"
                           "  z.write(sys.argv[1], \"Paket/Data.Json\")' " +
                           json.string() + " " + zip.string()));
  const auto r = decode(qlm_test::read_text(zip));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->soc, 80);
  EXPECT_EQ(r->measured_at, 1740823200000);
}

TEST(Package, EntriesPassedOverOrEndingTheSearch) {
  // 30 * 1024 * 1024 is 31457280 bytes, well above the 20 MiB limit. The row using it expects 55
  // from the following entry: an oversized entry is skipped, whereas an encrypted one stops the
  // search.
  const std::string huge(30 * 1024 * 1024, ' ');  // recorded at 30 MiB, deflates to little
  // Uses "key" in place of "dataFieldName" and has no time stamp, so 55 can come from this
  // document and from no other in the table.
  const std::string other = R"({"Data":[{"key":"soc_pct","value":55}]})";
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<double> soc;
  };
  // After the name and content of an entry come the deflate flag and a password. The password
  // matters even for a.txt: encryption ends the search before the extension is of interest, so
  // b.json is not reached. A broken first JSON entry likewise gives nothing instead of falling
  // back to the second. The deeply nested row has to come back as a plain failure, without
  // exhausting the stack.
  const Case cases[] = {
      {"a .json entry over 20 MiB is passed over", qlm_test::make_zip({{"big.json", huge}, {"small.json", other}}), 55},
      {"an encrypted entry ends the search",
       qlm_test::make_zip({{"a.json", kDoc, true, "geheim"}, {"b.json", other}}), std::nullopt},
      {"an encrypted entry before the JSON one ends it too",
       qlm_test::make_zip({{"a.txt", "x", true, "geheim"}, {"b.json", other}}), std::nullopt},
      {"the first JSON entry does not parse: later ones are not tried",
       qlm_test::make_zip({{"a.json", "{kaputt"}, {"b.json", other}}), std::nullopt},
      {"invalid UTF-8", qlm_test::make_zip({{"a.json", "{\"x\":\"\xFF\"}"}}), std::nullopt},
      {"no JSON entry", qlm_test::make_zip({{"a.txt", kDoc}}), std::nullopt},
      {"nested 100000 deep",
       qlm_test::make_zip({{"a.json", R"({"Data":)" + std::string(100000, '[') + std::string(100000, ']') + "}"}}),
       std::nullopt},
      {"stored, not deflated", qlm_test::make_zip({{"a.json", other, false}}), 55},
      {"no archive at all", "PK\x03\x04 und sonst nichts", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = decode(c.bytes);
    // No reading and a reading without soc both become nullopt here, so the table does not tell
    // these two apart.
    EXPECT_EQ(r ? r->soc : std::nullopt, c.soc) << c.what;
  }
}

// One record for a Data list: field name, value, time stamp.
std::string rec(const std::string& name, const std::string& value, const std::string& ts = "") {
  // The value goes in as raw JSON and nothing is escaped, so a text has to bring its own quotes:
  // "80" in C++ gives the number 80, R"("True")" gives a text. With an empty ts the member is left
  // out altogether, which is what the rows without a time stamp rely on.
  std::string r = R"({"dataFieldName":")" + name + R"(","value":)" + value;
  if (!ts.empty()) r += R"(,"timestampUtc":")" + ts + "\"";
  return r + "}";
}
// The comma goes in front of each record but the first, and record order is kept. That order
// matters, since with equal time stamps the later record wins.
std::string data(const std::vector<std::string>& records) {
  std::string out = R"({"Data":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

// One hour before T2, or 3600000 ms, so the rows can tell by measured_at which record was used.
constexpr const char* T1 = "2025-03-01T10:00:00Z";  // 1740823200000
constexpr const char* T2 = "2025-03-01T11:00:00Z";  // 1740826800000

TEST(Normalize, EdgeCases) {
  struct Case {
    const char* what;
    std::string doc;
    const char* want;  // the reading's values other than null, or "none" for no reading
  };
  // A value can be unusable in two ways. 65535 counts as absent, so the search goes on to the next
  // path and finds 80; 255 counts as found but lies outside the soc range, so the search stops and
  // soc stays empty. Seconds become minutes with halves rounded up: 90 / 60 = 1.5 gives 2, and
  // 5430 / 60 = 90.5 gives 91, which rounding to even would make 90. Car time is cut, not rounded:
  // 1740823200.9999 s gives 1740823200999 ms.
  const Case cases[] = {
      {"255 first stops the soc search", data({rec("battery_state_report", R"({"soc":255})"),
                                               rec("state_of_charge", "80"), rec("soc_pct", "50"),
                                               rec("cruising_range_combined", "300")}),
       R"({"range_km":300})"},
      {"out of range and no range: nothing", data({rec("battery_state_report.soc", "255")}), "none"},
      {"65535 is no value: the next path counts",
       data({rec("battery_state_report", R"({"soc":65535})"), rec("state_of_charge", "80")}), R"({"soc":80})"},
      {"4294967295 and 2147483647 are no values either",
       data({rec("battery_level_HV", R"({"value":4294967295})"), rec("state_of_charge", "2147483647"),
             rec("soc_pct", "61")}),
       R"({"soc":61})"},
      {"soc 100 kept", data({rec("soc_pct", "100")}), R"({"soc":100})"},
      {"soc 100.5 dropped", data({rec("soc_pct", "100.5"), rec("cruising_range_combined", "1")}),
       R"({"range_km":1})"},
      {"range 1999.9 kept", data({rec("cruising_range_electric_km", "1999.9")}), R"({"range_km":1999.9})"},
      {"range 2000 dropped", data({rec("cruising_range_electric_km", "2000")}), "none"},
      {"JSON written into a text gives the nested path",
       data({rec("battery_state_report", R"("  {\"soc\": 50, \"charge_power\": \"7.4\"}")")}),
       R"({"soc":50,"charge_kw":7.4})"},
      {"JSON-like text that does not parse stays text",
       data({rec("soc_pct", "40"), rec("charging_state", R"("{kein json")")}),
       R"({"soc":40,"charging":"{kein json"})"},
      {"the later time stamp wins, later record first",
       data({rec("soc_pct", "70", T2), rec("soc_pct", "60", T1)}), R"({"soc":70,"measured_at":1740826800000})"},
      {"the later time stamp wins, later record last",
       data({rec("soc_pct", "60", T1), rec("soc_pct", "70", T2)}), R"({"soc":70,"measured_at":1740826800000})"},
      {"no time stamp loses against one", data({rec("soc_pct", "60", T1), rec("soc_pct", "70")}),
       R"({"soc":60,"measured_at":1740823200000})"},
      {"equal time stamps: the later record", data({rec("soc_pct", "60"), rec("soc_pct", "70")}), R"({"soc":70})"},
      {"measured at the earlier of soc and range",
       data({rec("soc_pct", "60", T2), rec("cruising_range_combined", "200", T1)}),
       R"({"soc":60,"range_km":200,"measured_at":1740823200000})"},
      {"\"Data\" beats \"data\"",
       R"({"data":[{"key":"soc_pct","value":10}],"Data":[{"key":"soc_pct","value":20}]})", R"({"soc":20})"},
      {"\"data\" when \"Data\" is missing", R"({"data":[{"key":"soc_pct","value":10}]})", R"({"soc":10})"},
      {"\"Data\" holding an object: no records",
       R"({"Data":{"x":1},"data":[{"key":"soc_pct","value":10}]})", "none"},
      {"a dataFieldName that is no text skips the record",
       R"({"Data":[{"dataFieldName":5,"key":"soc_pct","value":10}]})", "none"},
      {"texts for no value, case folded; True stays text, charging trimmed",
       data({rec("soc_pct", "1"), rec("charging_state_report", R"({"current_charge_state":"N/A"})"),
             rec("chargingStatus", R"({"currentChargeState":"Unknown"})"), rec("charging_state", R"("True")"),
             rec("chargingState", R"(" charging ")"), rec("plug_state", R"("UNAVAILABLE")"),
             rec("plugConnectionState", R"("invalid")")}),
       R"({"soc":1,"charging":"True"})"},
      {"a boolean is never a charging text",
       data({rec("soc_pct", "1"), rec("charging_state", R"("true")"), rec("chargingState", R"("\u00a0charging\t")")}),
       R"({"soc":1,"charging":"charging"})"},
      {"seconds written with \" s\"", data({rec("soc_pct", "1"), rec("remaining_charging_time", R"("5400 s")")}),
       R"({"soc":1,"remaining_min":90})"},
      {"90 s give 2 min", data({rec("soc_pct", "1"), rec("remaining_charging_time", "90")}),
       R"({"soc":1,"remaining_min":2})"},
      {"5430 s give 91 min", data({rec("soc_pct", "1"), rec("remaining_charging_time", "5430")}),
       R"({"soc":1,"remaining_min":91})"},
      {"minutes first, 0 stops the search",
       data({rec("soc_pct", "1"), rec("remaining_charging_time_to_complete", "0"),
             rec("remaining_charging_time", "600")}),
       R"({"soc":1,"remaining_min":0})"},
      {"the greatest trip mileage beats the plain one",
       data({rec("soc_pct", "1"), rec("RTS", R"({"tripData":[{"mileage":800},{"mileage":"950"}]})"),
             rec("mileage", "123")}),
       R"({"soc":1,"mileage_km":950})"},
      {"mileage fallback in order", data({rec("soc_pct", "1"), rec("mileage", "123"), rec("cycle_data_mileage", "9")}),
       R"({"soc":1,"mileage_km":123})"},
      {"car time in seconds when soc and range have no time stamp",
       data({rec("soc_pct", "1"), rec("vehicle", R"({"carCapturedTimeStamp":{"seconds":1740823200.9999}})"),
             rec("car_captured_time", R"("2025-03-01T09:00:00Z")")}),
       R"({"soc":1,"measured_at":1740823200999})"},
      {"car time as text, the greatest", data({rec("soc_pct", "1"), rec("car_captured_time", R"("2025-03-01T11:00:00Z")"),
                                               rec("x.carCapturedTimeStamp.seconds", "1740823200")}),
       R"({"soc":1,"measured_at":1740826800000})"},
      {"other values of the tables",
       data({rec("ChargingEvent",
                 R"([{"BatteryStatus":[{"currentSocPct":"44","cruisingRangeElectricKm":210}],
                      "ChargingStatus":[{"chargingState":"charging","chargePowerKW":11,
                                         "remainingChargingTimeToCompleteMin":35}]},
                     {"PlugStatus":[{"plugConnectionState":"connected"}]}])",
                 T1)}),
       R"({"soc":44,"range_km":210,"charging":"charging","charge_kw":11,"plug":"connected","remaining_min":35,
           "measured_at":1740823200000})"},
      {"a document that is no object", "[1,2]", "none"},
  };
  for (const auto& c : cases) {
    const auto doc = qlm_core::json::parse(c.doc);
    // An assertion leaves the whole test, so a row with malformed JSON also keeps the rows after
    // it from running.
    ASSERT_TRUE(doc) << c.what << ": " << doc.error().to_string();
    const auto r = normalize(*doc, std::nullopt, 1);
    if (std::string_view(c.want) == "none") {
      EXPECT_FALSE(r) << c.what;
      // With "none" there is no reading to compare, and the text is not JSON that could be parsed
      // below.
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    // The expectation starts from an empty reading in JSON form, with the fetch time that was
    // passed in. Fields a row does not name thus have to be null in the result as well.
    Reading none;
    none.fetched_at = 1;
    nlohmann::json want = qlm_core::json::to_value(none);
    const auto given = qlm_core::json::parse(c.want);
    ASSERT_TRUE(given) << c.what;
    // Overwrites the named fields. A misspelt name would add a member the reading lacks and fail
    // the comparison. Whole numbers may be written without a fraction, since nlohmann::json
    // compares 80 and 80.0 as equal.
    for (const auto& [k, v] : given->items()) want[k] = v;
    EXPECT_EQ(qlm_core::json::to_value(*r), want) << c.what;
  }
}

TEST(Normalize, DeliveryAndFetchTimesPassedThrough) {
  // Two different numbers, so that swapping delivery and fetch time would show. normalize is not
  // told an archive name, hence package stays empty.
  const auto r = normalize(*qlm_core::json::parse(data({rec("soc_pct", "5")})), 1700, 1800);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->delivered_at, 1700);
  EXPECT_EQ(r->fetched_at, 1800);
  EXPECT_FALSE(r->package);
}

TEST(Clean, Values) {
  using qlm_box::vehicle::clean;
  struct Case {
    const char* in;
    const char* out;  // JSON of the cleaned value, or "none"
  };
  // Numbers come out as doubles, so 12 is printed as 12.0. "none" means no value, while "null" is
  // how a value that is present but infinite or not a number is printed; 1e999 joins them because
  // it exceeds the range of a double. The marker 65535 is dropped as a number and as a text, but
  // "65535 s" is a duration and is kept. Text that only resembles a number, such as 0x10 or 1e,
  // stays text. Trimming includes the wide blanks U+00A0 and U+3000.
  const Case cases[] = {
      {"null", "none"},          {"true", "true"},           {"12", "12.0"},
      {"-0.5", "-0.5"},          {"65535", "none"},          {"4294967295.0", "none"},
      {"2147483647", "none"},    {"[1]", "none"},            {"{}", "none"},
      {R"("  ")", "none"},       {R"("n/A")", "none"},       {R"("Unavailable")", "none"},
      {R"("INVALID")", "none"},  {R"("unknown")", "none"},   {R"(" 42 ")", "42.0"},
      {R"("+1.5e2")", "150.0"},  {R"("-.5")", "-0.5"},       {R"("5.")", "5.0"},
      {R"("65535")", "none"},    {R"("inf")", "null"},       {R"("-Infinity")", "null"},
      {R"("NaN")", "null"},      {R"("1e999")", "null"},     {R"("0x10")", "\"0x10\""},
      {"\"nan(1)\"", "\"nan(1)\""}, {R"("+-1")", "\"+-1\""}, {R"("1e")", "\"1e\""},
      {R"("5400 s")", "5400.0"}, {R"("65535 s")", "65535.0"}, {R"("inf s")", "null"},
      {R"(" s")", "\"s\""},      {R"("x s")", "\"x s\""},     {R"("true")", "true"},
      {R"("false")", "false"},   {R"("True")", "\"True\""},  {R"("\u3000Ladung\u00a0")", "\"Ladung\""},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked, so each input in the table has to be valid JSON.
    const auto r = clean(*qlm_core::json::parse(c.in));
    EXPECT_EQ(r ? r->dump() : "none", c.out) << c.in;
  }
}

TEST(IsCharging, Table) {
  using qlm_box::vehicle::is_charging;
  struct Case {
    std::optional<std::string> text;
    // Three outcomes: true, false, and nullopt for a text that is missing or not known.
    std::optional<bool> want;
  };
  // The text is matched as a whole, not searched for "charging": "ready for charging" is false and
  // "chargingActive" is unknown. Case, underscores and camel case do not matter, but a hyphen
  // does, so "not charging" is false and "not-charging" is unknown.
  const Case cases[] = {
      {"Charging", true},
      {"conservation", true},
      {"charge_purpose_reached_and_conservation", true},
      {"NOT_READY_FOR_CHARGING", false},
      {"ready for charging", false},
      {"Off", false},
      {"error", false},
      {"not charging", false},
      {"chargePurposeReachedNotConservationCharging", false},
      {"", std::nullopt},
      {"chargingActive", std::nullopt},
      {"not-charging", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_charging(c.text), c.want) << c.text.value_or("(none)");
}

}  // namespace
