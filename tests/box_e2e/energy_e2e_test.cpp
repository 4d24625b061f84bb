// The energy settings changed on the running box with curl: accepted, refused by a check,
// refused by the body reader, and refused to a caller without a login.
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

// Sends changes to /api/energy through put_energy() and compares the status, the reply and
// config.json on disk. The first test has no login file, so a caller without credentials is
// accepted; the second writes one, and the same kind of request gets 401. The configuration here
// has no energy section, so the values checked there come from the requests.
const std::string kConfig =
    R"({"devices": [{"id": "wr", "template": "fronius-gen24", "host": "127.0.119.1", "allow_control": false},
                    {"id": "wb", "template": "mennekes-amtron-4you", "host": "127.0.119.2", "allow_control": false}]})";

qlm_test::Reply put_energy(const Box& box, const std::string& body) {
  return curl(box.port(), {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body, "/api/energy"});
}

TEST(EnergyE2E, SettingsArePutCheckedAndSaved) {
  Box box;
  qlm_test::write_text(box.data() / "config.json", kConfig);
  ASSERT_NE(box.serve(), "");

  const auto ok = put_energy(box, R"({"wallbox": "wb", "params": {"mode": "fast"}, "soc_min_pct": 15})");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"result":null})");
  const auto saved = json::parse(qlm_test::read_text(box.data() / "config.json"));
  EXPECT_EQ(saved["energy"]["wallbox"], "wb");
  EXPECT_EQ(saved["energy"]["params"]["mode"], "fast");
  // 15 was sent and 15.0 is expected: nlohmann compares integers and floating-point numbers by
  // value.
  EXPECT_EQ(saved["energy"]["soc_min_pct"], 15.0);
  EXPECT_NE(box.wait_for("Lademodus: Sofortladen"), "");

  // "wb" is a configured device but of the wrong kind, so the check of its role refuses it, not
  // the lookup of the id.
  const auto refused = put_energy(box, R"({"inverter": "wb"})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(json::parse(refused.body), json({{"error", "MENNEKES AMTRON 4You ist kein Wechselrichter"}}));

  const auto wrong_type = put_energy(box, R"({"params": null})");
  // A wrong JSON type gets 422, whereas a well-formed value that fails a check gets 400.
  EXPECT_EQ(wrong_type.code, 422);
  // Nothing of the refused bodies reached the file.
  EXPECT_EQ(json::parse(qlm_test::read_text(box.data() / "config.json")), saved);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

TEST(EnergyE2E, AGuestMayNotChangeTheSettings) {
  Box box;
  qlm_box::test::write_login_file(box.data());
  qlm_test::write_text(box.data() / "config.json", kConfig);
  ASSERT_NE(box.serve(), "");
  const auto r = put_energy(box, R"({"soc_min_pct": 33})");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(json::parse(r.body)["login"], true);
  // operator[] yields null for a missing key, so nullptr here means that the 33 was not stored.
  EXPECT_EQ(json::parse(qlm_test::read_text(box.data() / "config.json"))["energy"]["soc_min_pct"], nullptr);
  EXPECT_EQ(box.stop(SIGTERM), 0);
}

}  // namespace
