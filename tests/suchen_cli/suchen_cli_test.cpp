// "qlm-box suchen" run as the real program. The devices are Modbus TCP servers (pymodbus): an
// inverter with SunSpec on 127.0.0.2:502 and a wallbox with plain registers on 127.0.0.3:1502,
// which, like many, stays silent for unit ids it does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlm_test/netns.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_test::Regs;

namespace {

std::string suchen(std::vector<std::string> args) {
  std::vector<std::string> argv = {QLM_BINARY_DIR "/box/qlm-box", "suchen"};
  argv.insert(argv.end(), args.begin(), args.end());
  qlm_test::Process p(argv);
  EXPECT_EQ(p.wait(60000), 0);
  return p.output();
}

}  // namespace

TEST(SuchenCommand, FindsBothDevicesSortedWithProposedTemplates) {
  qlm_test::SunSpecChain inverter;
  inverter.model(1, qlm_test::common_block("Fronius", "Symo GEN24 10.0 Plus", "1.30.4-1", "31012345"));
  inverter.model(103, qlm_test::inverter_103());
  inverter.end();
  qlm_test::ModbusPeer pv({{"units", {{"1", qlm_test::holding_at(40000, inverter.regs())}}}}, "127.0.0.2", 502);
  // "AMTRON" from register 141 on, behind the wallbox's status registers.
  Regs wallbox_regs = {2, 0, 0};
  qlm_test::put_text(wallbox_regs, 1, "AMTRON");
  qlm_test::ModbusPeer wallbox({{"units", {{"1", qlm_test::holding_at(140, wallbox_regs)}}}}, "127.0.0.3", 1502);

  // The wallbox is given first: the output is sorted by address and port all the same.
  EXPECT_EQ(suchen({"127.0.0.3,", "127.0.0.2"}), R"({
  "knx": [],
  "modbus": [
    {
      "base": 40000,
      "host": "127.0.0.2",
      "manufacturer": "Fronius",
      "model": "Symo GEN24 10.0 Plus",
      "port": 502,
      "serial": "31012345",
      "sunspec": true,
      "template": {
        "id": "fronius-gen24",
        "name": "Fronius Symo GEN24"
      },
      "unit": 1,
      "version": "1.30.4-1"
    },
    {
      "host": "127.0.0.3",
      "manufacturer": "MENNEKES",
      "model": "AMTRON 4You",
      "port": 1502,
      "sunspec": false,
      "template": {
        "id": "mennekes-amtron-4you",
        "name": "MENNEKES AMTRON 4You"
      },
      "unit": 1
    }
  ]
}
)");
}

TEST(SuchenCommand, UnreadablePiecesAndNoAddresses) {
  const std::string empty = "{\n  \"knx\": [],\n  \"modbus\": []\n}\n";
  EXPECT_EQ(suchen({}), empty);
  // Nothing listens on these; the bad and empty pieces are skipped without a word.
  EXPECT_EQ(suchen({"127.0.0.211,,foo", "127.0.0.212", "10.0.0.0/8"}), empty);
}

// knxd on port 3671 in a network namespace of the test's own: its record under "knx".
TEST(SuchenCommand, ListsKnxd) {
  if (!qlm_test::enter_own_netns("SuchenCommand.ListsKnxd")) return;
  qlm_test::KnxdPeer knxd(4, 3671);
  const auto out = json::parse(suchen({"127.0.0.1"}));
  ASSERT_EQ(out["knx"].size(), 1u) << out.dump();
  EXPECT_EQ(out["knx"][0]["host"], "127.0.0.1");
  EXPECT_EQ(out["knx"][0]["name"], "knxd");
  EXPECT_EQ(out["knx"][0]["pa"], "0.0.1");
  EXPECT_EQ(out["knx"][0]["tunnelling"], true);
  EXPECT_EQ(out["modbus"], json::array());
}
