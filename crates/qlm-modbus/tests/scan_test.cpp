// The Modbus scan against real Modbus TCP servers (pymodbus) on loopback addresses of its own.
#include "qlm_modbus/scan.hpp"

#include <gtest/gtest.h>

#include "qlm_core/runtime.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_core::Ipv4;
using qlm_test::Regs;

namespace {

// A unit whose every read is answered with an exception (no registers there).
const json kEmptyUnit = json::object({{"holding", json::object()}});

}  // namespace

TEST(ModbusScan, FindsOpenTargetsProbesSunSpecAndSorts) {
  // SunSpec on unit 1 with a full identity.
  qlm_test::ModbusPeer inverter({{"units", {{"1", qlm_test::holding_at(40000, qlm_test::inverter_chain().regs())}}}},
                                "127.0.77.100", 502);
  // SunSpec at 40000, but the common model is too short for the identity read.
  qlm_test::SunSpecChain short_common;
  short_common.model(1, Regs(10, 0));
  short_common.end();
  qlm_test::ModbusPeer no_identity({{"units", {{"1", qlm_test::holding_at(40000, short_common.regs())}}}},
                                   "127.0.77.100", 1502);
  // SunSpec only on unit 126, at 50000; unit 1 is silent, so its search ends with a time-out.
  qlm_test::ModbusPeer meter({{"units", {{"126", qlm_test::holding_at(50000, qlm_test::meter_chain().regs())}}}},
                             "127.0.77.9", 502);
  // No SunSpec on any unit that is asked.
  json plain = {{"units", {{"1", qlm_test::holding_at(141, Regs{0x414D, 0x5452})}}}};
  for (const char* unit : {"126", "3", "71", "2"}) plain["units"][unit] = kEmptyUnit;
  qlm_test::ModbusPeer wallbox(plain, "127.0.77.9", 1502);

  // 127.0.77.50 has nothing at all; port 6607 is closed everywhere.
  const auto found = qlm_core::block_on(qlm_modbus::scan(
      {Ipv4::of(127, 0, 77, 100), Ipv4::of(127, 0, 77, 50), Ipv4::of(127, 0, 77, 9)}, {502, 1502, 6607}));

  const json expected = json::array({
      {{"host", "127.0.77.9"},
       {"port", 502},
       {"unit", 126},
       {"sunspec", true},
       {"base", 50000},
       {"manufacturer", "Zaehlwerk AG"},
       {"model", "ZW-3"},
       {"version", "1.0"},
       {"serial", "Z-7"}},
      {{"host", "127.0.77.9"}, {"port", 1502}, {"unit", 1}, {"sunspec", false}},
      {{"host", "127.0.77.100"},
       {"port", 502},
       {"unit", 1},
       {"sunspec", true},
       {"base", 40000},
       {"manufacturer", "Heliox Energie"},
       {"model", "HX-10"},
       {"version", "2.4.1"},
       {"serial", "HX10-0042"}},
      {{"host", "127.0.77.100"}, {"port", 1502}, {"unit", 1}, {"sunspec", true}, {"base", 40000}},
  });
  EXPECT_EQ(json(found), expected);
}

TEST(ModbusScan, NothingToScan) {
  EXPECT_TRUE(qlm_core::block_on(qlm_modbus::scan({}, {502, 1502, 6607})).empty());
  EXPECT_TRUE(qlm_core::block_on(qlm_modbus::scan({Ipv4::of(127, 0, 77, 51)}, {})).empty());
}
