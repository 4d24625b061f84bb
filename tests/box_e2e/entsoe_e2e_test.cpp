// The ENTSO-E token set and removed on the running box with curl, tested against a local
// HTTPS stand-in of the platform.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "box_process.hpp"
#include "qlm_test/curl.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_box::test::Box;
using qlm_test::curl;

// The request path of the token test for `token` in the zone DE-LU, made now: yesterday 00:00
// UTC to three days later.
std::string test_path(const std::string& token) {
  using namespace std::chrono;
  // Rounds down to midnight UTC, since system_clock counts in UTC.
  const auto today = floor<days>(system_clock::now());
  const auto stamp = [](sys_days d) {
    const year_month_day ymd{d};
    char buf[16];
    // The padding keeps the width fixed: month 3 and day 5 give 0305. Twelve digits and the
    // terminating null fit into the 16 bytes.
    std::snprintf(buf, sizeof buf, "%04d%02u%02u0000", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  };
  const std::string eic = "10Y1001A1001A82H";
  return "/api?securityToken=" + token + "&documentType=A44&in_Domain=" + eic + "&out_Domain=" + eic +
         "&periodStart=" + stamp(today - days{1}) + "&periodEnd=" + stamp(today + days{2});
}

// A single PT60M point covers one hour, which the reply reports as 4 quarters; the end at 23:00Z
// is its "until" of 1'700'002'800'000 ms.
const std::string kPrices =
    "<Publication_MarketDocument><TimeSeries><Period><timeInterval><start>2023-11-14T22:00Z</start>"
    "<end>2023-11-14T23:00Z</end></timeInterval><resolution>PT60M</resolution><Point><position>1</position>"
    "<price.amount>95.5</price.amount></Point></Period></TimeSeries></Publication_MarketDocument>";

qlm_test::Reply post_token(const Box& box, const std::string& body) {
  return curl(box.port(), {"-H", "Content-Type: application/json", "--data-binary", body, "/api/entsoe"});
}

// The steps build on each other: the token file written at the start must survive both refusals,
// is then replaced, and is finally deleted.
TEST(EntsoeE2E, TokenRemovedRefusedKeptAndSaved) {
  qlm_test::HttpPeer platform(qlm_test::HttpPeer::Tls{}, json::object(), "127.0.119.5");
  Box box;
  box.set_env("QLM_ENTSOE_URL=" + platform.url(""));
  box.set_env("QLM_CA_FILE=" + platform.ca_file());
  const auto file = box.data() / "entsoe-token";
  qlm_test::write_text(file, "alter-schluessel");
  ASSERT_NE(box.serve(), "");

  // The underscore breaks the rule for tokens, so the box refuses by itself and the platform sees
  // no request.
  const auto bad = post_token(box, R"({"token": "abc_123"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(json::parse(bad.body),
            json({{"error", "Das sieht nicht wie ein ENTSO-E-Zugangsschlüssel aus (Buchstaben, Ziffern und Bindestriche)."}}));
  EXPECT_TRUE(platform.requests().empty());

  // The platform refuses the new token: the old file stays byte for byte.
  platform.set_routes({{test_path("neu-123"), {{"status", 401}}}, {test_path("neu-456"), {{"body", kPrices}}}});
  // The platform's 401 reaches the caller as 400 with an explanation.
  const auto refused = post_token(box, R"({"token": "neu-123", "zone": "DE-LU"})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(json::parse(refused.body)["error"], "ENTSO-E lehnt den Zugangsschlüssel ab (ungültig oder nicht freigeschaltet).");
  // ASSERT rather than EXPECT, because the next line reads element 0.
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].header("User-Agent"), "KNX-Quillmere/0.39.2");
  EXPECT_EQ(qlm_test::read_text(file), "alter-schluessel");

  // The blanks around the token are removed before use: the route is registered for neu-456 alone,
  // and the file holds just that.
  const auto saved = post_token(box, R"({"token": " neu-456 ", "zone": "DE-LU"})");
  EXPECT_EQ(saved.code, 200);
  EXPECT_EQ(json::parse(saved.body),
            json({{"ok", true},
                  {"result", {{"quarters", 4}, {"token", true}, {"until", 1'700'002'800'000}, {"zone", "DE-LU"}}}}));
  EXPECT_EQ(qlm_test::read_text(file), "neu-456");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A token of nothing but blanks means removal and needs no zone.
  const auto removed = post_token(box, R"({"token": "   "})");
  EXPECT_EQ(removed.code, 200);
  EXPECT_EQ(removed.body, R"({"ok":true,"result":{"token":false}})");
  EXPECT_FALSE(std::filesystem::exists(file));
  // Stopped before the log is searched, so lines written during shutdown are covered too.
  EXPECT_EQ(box.stop(SIGTERM), 0);
  // The token reached the platform only: no line of the box's log names it.
  EXPECT_EQ(box.output().find("neu-123"), std::string::npos);
  EXPECT_EQ(box.output().find("neu-456"), std::string::npos);
  EXPECT_EQ(box.output().find("alter-schluessel"), std::string::npos);
}

}  // namespace
