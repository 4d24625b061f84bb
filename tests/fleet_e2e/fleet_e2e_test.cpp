// The company-car routes on the running box, spoken to with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/crypto.hpp"
#include "box_process.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_modbus/client.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

// Runs the box as a real process and checks its company-car feature from outside. The first test
// seeds auth.json and fleet.json, then exercises the CSV export, edits to one stored session and
// changes to the settings, as three callers: nobody, the customer by app token and the integrator
// by signed cookie. Its steps share that one session, so later checks rest on earlier edits. The
// second test makes a charging session arise from register changes on a Modbus peer and polls the
// HTTP view until each change shows.
const std::string kAppToken(40, 'c');
const std::string kType = "Content-Type: application/json";
// The same text goes into auth.json as "secret"; if the two differed, the signed cookie below
// would not match the box's key.
const std::string kSecret(43, 'S');

// A session of the integrator, signed with the login file's key.
std::string integrator_cookie() {
  const std::int64_t expiry = qlm_core::now_ms() + 3'600'000;
  // The value is "<expiry>.<signature>", and the signature covers the expiry's decimal digits, so
  // both parts must come from the same number.
  return "Cookie: qlm_session=" + std::to_string(expiry) + "." + qlm_box::auth::sign(kSecret, std::to_string(expiry));
}

TEST(FleetE2E, ExportSessionsAndSettings) {
  Box box;
  box.set_env("QLM_APP_TOKEN=" + kAppToken);
  // Fixes the local time of the export: the seeded start 1772470800000 is 17:00 UTC on 2 March
  // 2026 and must appear as 18:00.
  box.set_env("TZ=Europe/Vienna");
  const std::string key(43, 'A');
  // A managed site whose customer may not change settings; the app token is the customer.
  qlm_test::write_text(box.data() / "auth.json", R"({"salt":")" + key + R"(","hash":")" + key +
                                                     R"(","iterations":1,"secret":")" + kSecret + R"(","managed":true})");
  // One finished session of 2.5 hours and 11000 Wh. Its id is the one the edit requests below put
  // in their path.
  qlm_test::write_text(box.data() / "fleet.json",
                       R"({"config":{"enabled":true,"company_enabled":true,"company_vehicles":["a"]},"sessions":[)"
                       R"({"id":"s1772470800000","start":1772470800000,"end":1772479800000,"energy_wh":11000,)"
                       R"("company":true,"vehicle":"a","note":"x"}]})");
  ASSERT_NE(box.serve(), "");
  const std::string customer = "x-qlm-app: " + kAppToken;

  // Sent without cookie or token: reading the export needs no login, unlike the edits further
  // down.
  const auto file = curl(box.port(), {"/api/fleet/export?month=2026-03"});
  EXPECT_EQ(file.code, 200);
  EXPECT_NE(file.headers.find("Content-Type: text/csv; charset=utf-8\r\n"
                              "Content-Disposition: attachment; filename=\"Quillmere-Fleet-2026-03.csv\"\r\n"),
            std::string::npos)
      << file.headers;
  ASSERT_GE(file.body.size(), 3u);
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
  EXPECT_EQ(file.body.substr(0, 3), "\xEF\xBB\xBF");
  // 11000 Wh become 11,00 kWh, and 11 × 32,806 cents give 360,866 cents, rounded to 3,61 euros.
  EXPECT_NE(file.body.find("02.03.2026 18:00;02.03.2026 20:30;;11,00;ja;32,806;3,61;x\n"), std::string::npos);
  // The first value decodes to a month followed by a line break and "X: 1", which must not turn
  // into a response header of its own. The others have a month outside 01 to 12 or a year of two
  // digits.
  for (const char* bad : {"2026-03%0D%0AX:%201", "2026-13", "26-03", "2026-00"}) {
    const auto r = curl(box.port(), {std::string("/api/fleet/export?month=") + bad});
    EXPECT_EQ(r.code, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"Monat bitte als JJJJ-MM angeben."})") << bad;
    EXPECT_EQ(r.headers.find("Content-Disposition"), std::string::npos) << bad;
    EXPECT_EQ(r.headers.find("X: 1"), std::string::npos) << bad;
  }
  const auto no_month = curl(box.port(), {"/api/fleet/export"});
  EXPECT_NE(no_month.headers.find("filename=\"Quillmere-Fleet-.csv\""), std::string::npos);

  // `who` holds the curl options that identify the caller; empty means a guest. --data-binary
  // makes curl send a POST. The body must not begin with "/", or the curl helper would turn it
  // into a URL.
  const auto session = [&](const std::vector<std::string>& who, const std::string& body) {
    std::vector<std::string> args = who;
    args.insert(args.end(), {"-H", kType, "--data-binary", body, "/api/fleet/sessions/s1772470800000"});
    return curl(box.port(), args);
  };
  const auto guest = session({}, R"({"company":false})");
  EXPECT_EQ(guest.code, 401);
  EXPECT_EQ(json::parse(guest.body), json({{"error", "Bitte anmelden."}, {"login", true}}));
  // Values of the wrong type do not fail the request, but the note stays "x" instead of becoming
  // 5. The company flag was true before, so its check shows only that it was not lost.
  const auto string_flag = session({"-H", customer}, R"({"company":"true","note":5})");
  EXPECT_EQ(string_flag.code, 200);
  EXPECT_EQ(string_flag.body, R"({"ok":true,"result":{"ok":true}})");
  auto view = json::parse(curl(box.port(), {"/api/fleet?month=2026-03"}).body);
  EXPECT_EQ(view["sessions"][0]["company"], true);
  EXPECT_EQ(view["sessions"][0]["note"], "x");
  // Clearing the vehicle also takes the company flag away. As this is the month's only session,
  // the amount falls to 0.
  EXPECT_EQ(session({"-H", customer}, R"({"vehicle":null})").code, 200);
  view = json::parse(curl(box.port(), {"/api/fleet?month=2026-03"}).body);
  EXPECT_EQ(view["sessions"][0]["vehicle"], nullptr);
  EXPECT_EQ(view["sessions"][0]["company"], false);
  EXPECT_EQ(view["amount_eur"], 0.0);
  // A C1 control and a Unicode line break in a note are blanks in the CSV, like the other controls.
  ASSERT_EQ(session({"-H", customer}, R"({"note":"a\u0085b\u2028c"})").code, 200);
  const auto with_note = curl(box.port(), {"/api/fleet/export?month=2026-03"}).body;
  // The note is the last column, so the line end right after "c" shows that the record was not
  // split.
  EXPECT_NE(with_note.find(";a b c\n"), std::string::npos) << with_note;
  const auto missing = curl(box.port(), {"-H", customer, "-H", kType, "--data-binary", "{}", "/api/fleet/sessions/s9"});
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.body, R"({"error":"Ladung nicht gefunden"})");

  // Same pattern as `session`, but -X PUT is needed because --data-binary alone would send a POST.
  const auto put = [&](const std::vector<std::string>& who, const std::string& body) {
    std::vector<std::string> args = who;
    args.insert(args.end(), {"-X", "PUT", "-H", kType, "--data-binary", body, "/api/fleet/config"});
    return curl(box.port(), args);
  };
  EXPECT_EQ(put({}, R"({"enabled":true})").code, 401);
  EXPECT_EQ(put({"-H", customer}, R"({"enabled":true})").code, 401);  // no edit right
  const std::string admin = integrator_cookie();
  EXPECT_EQ(put({"-H", admin}, R"({"enabled":true,"rates":{"2026":30}})").code, 200);
  // Valid JSON that is not an object gives 422 with the name of the expected struct, while errors
  // in the content are worded for the user.
  const auto not_struct = put({"-H", admin}, R"("x")");
  EXPECT_EQ(not_struct.code, 422);
  EXPECT_NE(not_struct.body.find("struct FleetConfig"), std::string::npos) << not_struct.body;
  const auto bad_year = put({"-H", admin}, R"({"rates":{"26":1}})");
  EXPECT_EQ(bad_year.body, R"({"error":"Jahr „26“ ist ungültig."})");

  // A directory in the place of the temporary file makes the save fail. This comes last because it
  // stays there for the rest of the test.
  std::filesystem::create_directory(box.data() / "fleet.json.tmp");
  const auto failed = put({"-H", admin}, R"({"enabled":true,"employee":"Neu"})");
  EXPECT_EQ(failed.code, 400);
  EXPECT_NE(failed.body.find("Dienstwagen-Daten nicht gespeichert: "), std::string::npos) << failed.body;
  // The failed save does not undo the change: the running box already shows the new employee
  // although the caller got an error.
  EXPECT_EQ(json::parse(curl(box.port(), {"/api/fleet"}).body)["config"]["employee"], "Neu");
  EXPECT_NE(box.wait_for("Dienstwagen-Daten nicht gespeichert"), "");
}

// The wallbox template's registers on a real Modbus peer, changed between the box's ticks.
TEST(FleetE2E, SessionFromTheWallbox) {
  // Register 122 is the charging state, and 218 with 219 is the meter in Wh, high word first: 0 ×
  // 65536 + 1000 = 1000.
  qlm_test::ModbusPeer wallbox(json::parse(R"({"units":{"1":{"holding":{"122":[1],"218":[0,1000],"220":[0,0]}}}})"),
                               "127.0.119.9");
  // Writes over Modbus like any other client. The ASSERT leaves only this lambda, so after a
  // failed write the test still goes on.
  const auto write = [&](std::uint16_t address, std::vector<std::uint16_t> words) {
    const auto r = qlm_core::block_on(qlm_modbus::write_registers(wallbox.host(), wallbox.port(), 1, address,
                                                                  std::move(words), std::chrono::seconds(2)));
    ASSERT_TRUE(r) << r.error();
  };
  Box box;
  qlm_test::write_text(box.data() / "config.json",
                       R"({"devices":[{"id":"wb","template":"mennekes-amtron-4you","host":")" + wallbox.host() +
                           R"(","port":)" + std::to_string(wallbox.port()) +
                           R"(,"allow_control":false}],"energy":{"wallbox":"wb"}})");
  qlm_test::write_text(box.data() / "fleet.json", R"({"config":{"enabled":true}})");
  ASSERT_NE(box.serve(), "");
  // Waits until GET /api/fleet shows what `done` looks for; gives the last reply.
  const auto until = [&](const std::function<bool(const json&)>& done) {
    json view;
    // 80 rounds with 250 ms pauses give about 20 s. Running out of time is no failure here, so
    // callers must check the returned view again.
    for (int i = 0; i < 80; ++i) {
      view = json::parse(curl(box.port(), {"/api/fleet"}).body);
      if (done(view)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return view;
  };

  write(122, {2});
  auto view = until([](const json& v) { return v["sessions"].size() == 1; });
  // Has to stop the test: the later predicates read sessions[0] of a const json, which is
  // undefined when the array is empty.
  ASSERT_EQ(view["sessions"].size(), 1u) << view.dump();
  EXPECT_EQ(view["sessions"][0]["end"], nullptr);
  EXPECT_EQ(view["sessions"][0]["meter_start"], 1000.0);
  // The session's energy is the meter's difference from its start: 1990 − 1000 = 990 Wh.
  write(218, {0, 1990});
  view = until([](const json& v) { return v["sessions"][0]["energy_wh"] == 990.0; });
  EXPECT_EQ(view["sessions"][0]["energy_wh"], 990.0);
  // Back to the initial state, which ends the session; its energy must stay at 990.
  write(122, {1});
  view = until([](const json& v) { return !v["sessions"][0]["end"].is_null(); });
  EXPECT_TRUE(view["sessions"][0]["end"].is_number_integer()) << view.dump();
  EXPECT_EQ(view["sessions"][0]["energy_wh"], 990.0);
  EXPECT_NE(box.wait_for("[fleet] Ladung beendet: 0,99 kWh – Als privat erfasst (Quillmere Fleet)."), "");
  // Read from disk rather than over HTTP, to show that the energy was saved and not just held in
  // memory.
  const auto file = json::parse(qlm_test::read_text(box.data() / "fleet.json"));
  EXPECT_EQ(file["sessions"][0]["energy_wh"], 990.0);
}

}  // namespace
