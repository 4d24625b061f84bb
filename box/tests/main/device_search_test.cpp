// The joint search against real Modbus TCP servers (pymodbus): configured devices mark what
// they stand for, everything else gets the template the matching proposes.
#include "main/device_search.hpp"

#include <gtest/gtest.h>

#include "qlm_core/runtime.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_core::Ipv4;
using qlm_devices::DeviceConfig;
using qlm_test::Regs;

namespace {

json fronius_unit() {
  qlm_test::SunSpecChain c;
  c.model(1, qlm_test::common_block("Fronius", "Symo GEN24 8.0", "1.2", "S-1"));
  c.end();
  return qlm_test::holding_at(40000, c.regs());
}

// A wallbox with "AMTRON" at 141; the other unit ids answer with exceptions.
json wallbox_image() {
  json image = {{"units", {{"1", qlm_test::holding_at(141, {0x414D, 0x5452, 0x4F4E})}}}};
  for (const char* unit : {"126", "3", "71", "2"}) image["units"][unit] = {{"holding", json::object()}};
  return image;
}

// A template that reads the device over HTTP only.
qlm_devices::Template web_meter() {
  qlm_devices::Template t;
  t.id = "web-meter";
  t.name = "Acme Acme  Web Meter";
  t.manufacturer = "Acme ";
  t.category = "meter";
  t.connections.emplace("api", qlm_devices::Connection{qlm_devices::Connection::Http{80}});
  return t;
}

}  // namespace

TEST(DeviceSearch, ConfiguredDevicesAndProposedTemplates) {
  qlm_test::ModbusPeer configured_pv({{"units", {{"1", fronius_unit()}}}}, "127.0.88.2", 502);
  qlm_test::ModbusPeer wallbox(wallbox_image(), "127.0.88.3", 1502);
  qlm_test::ModbusPeer other_pv({{"units", {{"1", fronius_unit()}}}}, "127.0.88.4", 502);

  auto templates = qlm_devices::builtin_templates();
  templates.push_back(web_meter());
  const std::vector<DeviceConfig> devices = {
      {"ghost", "no-such-template", "127.0.88.3", false, 1502},
      {"wb", "mennekes-amtron-4you", "127.0.88.3", true, 1502},
      {"wb-again", "mennekes-amtron-4you", "127.0.88.3", false, 1502},
      {"pv-other-port", "fronius-gen24", "127.0.88.2", false, 1502},
      // No Modbus connection in the template and no port of its own: port 502.
      {"meter", "web-meter", "127.0.88.2", false, std::nullopt},
      // The host must be the same text.
      {"typo", "fronius-gen24", "127.0.88.04", false, std::nullopt},
  };

  const json pv_identity = {{"sunspec", true}, {"unit", 1},     {"base", 40000},
                            {"version", "1.2"}, {"serial", "S-1"}, {"port", 502}};
  json meter = pv_identity;
  meter.update({{"host", "127.0.88.2"},
                {"configured", {{"id", "meter"}, {"template", "web-meter"}, {"name", "Acme Acme  Web Meter"},
                                {"category", "meter"}}},
                {"template", {{"id", "web-meter"}, {"name", "Acme Acme  Web Meter"}}},
                {"manufacturer", "Acme "},
                {"model", "Web Meter"}});
  json proposed = pv_identity;
  proposed.update({{"host", "127.0.88.4"},
                   {"template", {{"id", "fronius-gen24"}, {"name", "Fronius Symo GEN24"}}},
                   {"manufacturer", "Fronius"},
                   {"model", "Symo GEN24 8.0"}});
  const json expected = {
      {"knx", json::array()},
      {"modbus",
       {meter,
        {{"host", "127.0.88.3"},
         {"port", 1502},
         {"sunspec", false},
         {"unit", 1},
         {"configured",
          {{"id", "wb"}, {"template", "mennekes-amtron-4you"}, {"name", "MENNEKES AMTRON 4You"}, {"category", "wallbox"}}},
         {"template", {{"id", "mennekes-amtron-4you"}, {"name", "MENNEKES AMTRON 4You"}}},
         {"manufacturer", "MENNEKES"},
         {"model", "AMTRON 4You"}},
        proposed}}};
  // The search's time limits for a connection and a read are the box's own; on a loaded
  // machine the peers may miss them once, so the search runs up to three times.
  json result;
  for (int i = 0; i < 3 && result != expected; ++i) {
    result = qlm_core::block_on(qlm_box::search_devices(
        {Ipv4::of(127, 0, 88, 4), Ipv4::of(127, 0, 88, 3), Ipv4::of(127, 0, 88, 2)}, templates, devices));
  }
  EXPECT_EQ(result, expected) << result.dump(2);
}

TEST(DeviceSearch, NoAddresses) {
  const auto result = qlm_core::block_on(qlm_box::search_devices({}, qlm_devices::builtin_templates(), {}));
  EXPECT_EQ(result, json({{"knx", json::array()}, {"modbus", json::array()}}));
}
