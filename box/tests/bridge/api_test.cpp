// The bridge operations on a real data folder: ids, checks in their order, saving, the registry
// cleaned after removals and the decisions of allow_write.
#include "bridge/api.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/inbound.hpp"
#include "core/app_fixture.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_knx/dpt.hpp"

namespace {

using namespace qlm_box::bridge;
using qlm_modbus::Kind;
using qlm_mod_bridge::ValueType;

// Folds either outcome into one string, so a table can list ids and refusals in the same column.
// The "! " prefix keeps an error text from passing as an id.
template <class T>
std::string shown(const std::expected<T, std::string>& r) {
  if (!r) return "! " + r.error();
  // A successful void result has no value to return, so it is shown as "ok". The test must be if
  // constexpr, because the other branch would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return *r;
  }
}

// The two trailing members stay empty, so add_device has to fill in its defaults, which come out
// as port 502 and unit 1 when saved.
NewDevice dev(std::string name, std::string host = "192.168.1.20") { return {std::move(name), std::move(host), {}, {}}; }

// Fields not set here keep the defaults of RegisterSpec, among them the factor, which a test below
// expects to be 1.0.
RegisterSpec spec(std::string name, Kind kind = Kind::holding, ValueType type = ValueType::u16, bool writable = true) {
  RegisterSpec s;
  s.name = std::move(name);
  s.kind = kind;
  s.type = type;
  s.writable = writable;
  return s;
}

// A dpt of nullopt means the caller gave no type, so add_inbound has to find one among the known
// group addresses.
NewInbound inbound(std::string ga, std::optional<std::string> dpt, std::string device = "wp", std::string reg = "soll") {
  return {std::move(ga), std::move(dpt), std::move(device), std::move(reg), {}};
}

class BridgeApiTest : public AppTest {};

TEST_F(BridgeApiTest, IdsFromNamesUniqueAmongBridgeAndConfiguredDevicesAndTheBoxItself) {
  EXPECT_EQ(slug("Wärmepumpe Keller"), "waermepumpe_keller");
  EXPECT_EQ(slug("  -Zähler 2-  "), "zaehler_2");
  // Nothing usable is left of this name, so the fixed fallback keeps the id from being empty.
  EXPECT_EQ(slug("***"), "geraet");
  EXPECT_EQ(slug("STRAßE Öl Über"), "strasse_oel_ueber");
  qlm_box::Config cfg;
  // This device is no bridge device, yet its id counts as taken: "WR" becomes "wr" and then
  // "wr_2".
  cfg.devices = {device("wr", "fronius-gen24", "127.0.0.2")};
  auto app = make_app(cfg);
  // All additions go to the same app, so each one sees the ids given before it.
  for (const char* want : {"zaehler", "zaehler_2", "zaehler_3"}) EXPECT_EQ(shown(add_device(*app, dev("Zähler"))), want);
  EXPECT_EQ(shown(add_device(*app, dev("WR"))), "wr_2");
  EXPECT_EQ(shown(add_device(*app, dev("Quillmere"))), "quillmere_2") << "the box's own values lie under quillmere.";
}

TEST_F(BridgeApiTest, AddDeviceChecksHostThenNameAndSaves) {
  auto app = make_app();
  const std::string ip = "! Bitte eine gültige IPv4-Adresse angeben.";
  // The row with a blank name and host "x" fixes the order: both are wrong, and the host is
  // reported. Leading zeros and host names are refused, while surrounding spaces are trimmed.
  const std::pair<NewDevice, std::string> cases[] = {
      {dev("Wärmepumpe", " 192.168.1.20 "), "waermepumpe"},
      {dev("A", "192.168.001.20"), ip},
      {dev("A", "192.168.1"), ip},
      {dev("A", "wp.local"), ip},
      {dev("A", ""), ip},
      {dev(" ", "x"), ip},
      {dev(" ", "192.168.1.21"), "! Bitte einen Namen angeben, z. B. „Wärmepumpe“."},
  };
  for (const auto& [req, want] : cases) EXPECT_EQ(shown(add_device(*app, req)), want) << req.host;
  // Read back from the folder, not from the running app, so this proves the save. Only the first
  // row was accepted, hence one device.
  const auto saved = qlm_box::load_config();
  ASSERT_EQ(saved.bridge.size(), 1u);
  const auto& d = saved.bridge[0];
  EXPECT_EQ(d.host, "192.168.1.20");
  EXPECT_EQ(d.name, "Wärmepumpe");
  EXPECT_EQ(d.port, 502);
  EXPECT_EQ(d.unit, 1);
  EXPECT_FALSE(d.allow_write);
}

TEST_F(BridgeApiTest, RegistersPerDeviceWithTheirChecks) {
  auto app = make_app();
  ASSERT_EQ(shown(add_device(*app, dev("wp"))), "wp");
  ASSERT_EQ(shown(add_device(*app, dev("hz"))), "hz");
  RegisterSpec zero = spec("Null");
  zero.factor = 0;
  RegisterSpec input = spec("Eingang", Kind::input);
  // Register ids need to be unique only within their device: "Temp" gives "temp" on both wp and
  // hz, and "temp_2" the second time on wp. The rows share one app, so their order matters.
  const std::tuple<std::string, RegisterSpec, std::string> cases[] = {
      {"wp", spec("Temp"), "temp"},
      {"hz", spec("Temp"), "temp"},
      {"wp", spec("Temp"), "temp_2"},
      {"wp", input, "eingang"},
      {"wp", spec("Spule", Kind::coil, ValueType::u16), "! Spulen und Eingänge sind immer Ein/Aus (Typ „bool“)."},
      {"wp", spec("Spule", Kind::coil, ValueType::bool_), "spule"},
      {"wp", zero, "! Der Faktor darf nicht 0 sein."},
      {"wp", spec("  "), "! Bitte einen Namen für das Register angeben."},
      {"nix", spec("Temp"), "! Gerät nicht gefunden"},
  };
  for (const auto& [device, s, want] : cases) EXPECT_EQ(shown(add_register(*app, device, s)), want) << s.name;
  const auto wp = app->config.copy().bridge[0];
  // Index 2 is "Eingang", after temp and temp_2, as refused rows add nothing. spec() asked for
  // writable, so add_register itself cleared the flag.
  EXPECT_FALSE(wp.registers[2].writable) << "an input register is never writable";
  EXPECT_EQ(wp.registers[0].factor, 1.0);
  TestRead bad;
  // Assigns only the RegisterSpec part of the request; the device is set separately.
  static_cast<RegisterSpec&>(bad) = zero;
  bad.device = "wp";
  const auto read = qlm_core::block_on(test_read(*app, bad));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Der Faktor darf nicht 0 sein.");
}

// A test read asks the device (a pymodbus peer) and keeps nothing: no entry for the "test"
// register, nor any other, appears in the registry.
TEST_F(BridgeApiTest, TestReadStoresNothing) {
  // Unit 1 holds 421 in holding register 7. With the factor 0.1 the read below must give 42.1.
  const nlohmann::json image = {{"units", {{"1", {{"holding", {{"7", {421}}}}}}}}};
  qlm_test::ModbusPeer peer(image);
  auto app = make_app();
  ASSERT_EQ(shown(add_device(*app, {"WP", "127.0.0.1", peer.port(), {}})), "wp");
  TestRead req;
  static_cast<RegisterSpec&>(req) = spec("Test");
  req.address = 7;
  req.factor = 0.1;
  req.device = "wp";
  const auto value = qlm_core::block_on(test_read(*app, req));
  ASSERT_TRUE(value) << value.error();
  EXPECT_DOUBLE_EQ(*value, 42.1);
  EXPECT_TRUE(app->registry.with_prefix("").empty());
}

TEST_F(BridgeApiTest, InboundMappingsIdsTypesAndAddresses) {
  auto app = make_app();
  ASSERT_TRUE(add_device(*app, dev("wp")));
  ASSERT_TRUE(add_register(*app, "wp", spec("Soll")));
  ASSERT_TRUE(add_register(*app, "wp", spec("Ist", Kind::holding, ValueType::u16, false)));
  // One address with a known type and one without: the first lets a mapping omit its type, the
  // second must still be refused.
  app->knx.lock()->gas = {{"1/2/3", "Soll", "DPST-9-1", ""}, {"1/2/4", "Ohne", std::nullopt, ""}};
  // Accepted rows take i1 to i4 and refused ones use up no number. A blank type counts as not
  // given. In the last three rows address and type are fine, so the register or device is what
  // fails.
  const std::pair<NewInbound, std::string> cases[] = {
      {inbound("1/2/3", std::nullopt), "i1"},
      {inbound("1/2/5", " 9.001 "), "i2"},
      {inbound("1/2/6", "DPT-9"), "i3"},
      {inbound("01/2/7", "9.001"), "i4"},
      {inbound("1/2/8", "16.000"), "! Datenpunkttyp wird nicht unterstützt"},
      {inbound("1/2", "9.001"), "! Bitte eine Gruppenadresse im Format 1/2/3 angeben."},
      {inbound("1/2/4", std::nullopt), "! Für diese Gruppenadresse ist kein Datenpunkttyp bekannt. Bitte angeben, z. B. 9.001."},
      {inbound("1/2/9", "  "), "! Für diese Gruppenadresse ist kein Datenpunkttyp bekannt. Bitte angeben, z. B. 9.001."},
      {inbound("1/2/3", "9.001", "wp", "ist"), "! Register „Ist“ ist nicht als beschreibbar angelegt."},
      {inbound("1/2/3", "9.001", "wp", "nix"), "! Register nicht gefunden"},
      {inbound("1/2/3", "9.001", "nix"), "! Gerät nicht gefunden"},
  };
  for (const auto& [req, want] : cases) EXPECT_EQ(shown(add_inbound(*app, req)), want) << req.ga;
  const auto list = app->config.copy().inbound;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].dpt, "9.001");
  EXPECT_EQ(list[1].dpt, "9.001");
  EXPECT_EQ(list[2].dpt, "9") << "a type without subtype stored so that it reads back";
  EXPECT_EQ(list[3].ga, "1/2/7") << "stored as the receive path writes it";

  // Ids: i1, i7 and x give i8; i8 removed gives i8 again; an empty list gives i1.
  app->config.lock()->inbound = {list[0], list[1], list[2]};
  app->config.lock()->inbound[1].id = "i7";
  app->config.lock()->inbound[2].id = "x";
  EXPECT_EQ(shown(add_inbound(*app, inbound("1/2/5", "9.001"))), "i8");
  EXPECT_EQ(shown(remove_inbound(*app, "i8")), "ok");
  EXPECT_EQ(shown(add_inbound(*app, inbound("1/2/5", "9.001"))), "i8");
  EXPECT_EQ(shown(remove_inbound(*app, "i99")), "! Zuordnung nicht gefunden");
  app->config.lock()->inbound.clear();
  EXPECT_EQ(shown(add_inbound(*app, inbound("1/2/5", "9.001"))), "i1");

  // The stored forms fire: "9" and "1/2/7" reach the device (refused there: not released).
  EXPECT_EQ(shown(add_inbound(*app, inbound("01/2/7", "DPT-9"))), "i2");
  qlm_knx::knxip::Telegram t;
  t.group = true;
  t.apci = qlm_knx::knxip::Apci{qlm_knx::knxip::Apci::Kind::Write, 0};
  // The payload is encoded as 9.001, while the mapping holds just "9".
  t.data = qlm_knx::dpt::encode(*qlm_knx::dpt::Dpt::parse("9.001"), 21.5)->bytes;
  qlm_core::block_on(on_telegram(*app, "1/2/7", t));
  // Only i2 has this address, as i1 listens on 1/2/5, so one log entry is expected.
  ASSERT_EQ(app->bridge.copy().log.size(), 1u);
  EXPECT_EQ(app->bridge.copy().log[0].result.error(), "Schreiben auf „wp“ ist nicht freigegeben");
}

TEST_F(BridgeApiTest, RemovalCleansExactlyItsOwnEntriesAndAFailedSaveKeepsThem) {
  auto app = make_app();
  // Equal names give the ids wp and wp_2, and the registers below become temp and temp_2. Each id
  // is thus the beginning of another, which would expose a removal that matches by bare prefix.
  for (const char* n : {"wp", "wp"}) ASSERT_TRUE(add_device(*app, dev(n)));
  for (const char* d : {"wp", "wp_2"})
    for (const char* r : {"Temp", "Temp"}) ASSERT_TRUE(add_register(*app, d, spec(r)));
  ASSERT_TRUE(add_inbound(*app, inbound("1/2/3", "9.001", "wp", "temp")));
  ASSERT_TRUE(add_inbound(*app, inbound("1/2/3", "9.001", "wp_2", "temp")));
  for (const char* k : {"wp.temp", "wp.temp_2", "wp_2.temp", "wp_2.temp_2"}) app->registry.set(k, k, "", "test", 1);
  // Lists the whole registry in the order it returns, each id followed by a space, so one
  // comparison shows both what went and what stayed.
  const auto keys = [&] {
    std::string out;
    for (const auto& dp : app->registry.with_prefix("")) out += dp.id + " ";
    return out;
  };

  // A folder where the save writes its temporary file: nothing is cleaned, no decision.
  std::filesystem::create_directories(dir / "config.json.tmp");
  EXPECT_TRUE(shown(remove_register(*app, "wp", "temp")).starts_with("! Konfiguration nicht gespeichert: "));
  EXPECT_TRUE(shown(set_allow_write(*app, "wp", true)).starts_with("! Konfiguration nicht gespeichert: "));
  EXPECT_EQ(keys(), "wp.temp wp.temp_2 wp_2.temp wp_2.temp_2 ");
  EXPECT_TRUE(decision_rows(*app).empty());
  std::filesystem::remove(dir / "config.json.tmp");

  // The failed change stays in the running configuration (the next save writes it).
  EXPECT_EQ(shown(remove_register(*app, "wp", "temp")), "! Register nicht gefunden");

  EXPECT_EQ(shown(remove_register(*app, "wp_2", "temp")), "ok");
  // wp.temp is still there: its register left the configuration in the failed call, and the second
  // attempt stopped at "not found" before any cleaning.
  EXPECT_EQ(keys(), "wp.temp wp.temp_2 wp_2.temp_2 ");
  // Removing the device clears the leftover wp.temp as well, but must not touch wp_2.temp_2.
  EXPECT_EQ(shown(remove_device(*app, "wp")), "ok");
  EXPECT_EQ(keys(), "wp_2.temp_2 ");
  EXPECT_EQ(shown(remove_device(*app, "wp")), "! Gerät nicht gefunden");
  const auto cfg = qlm_box::load_config();
  EXPECT_TRUE(cfg.inbound.empty()) << "the mappings of the removed register and device are gone";
  EXPECT_EQ(cfg.bridge.size(), 1u);

  EXPECT_EQ(shown(set_allow_write(*app, "wp_2", true)), "ok");
  // Setting the same value again still records a decision, so three calls give three rows. The
  // rows show the device name "wp", not the id wp_2.
  EXPECT_EQ(shown(set_allow_write(*app, "wp_2", true)), "ok");
  EXPECT_EQ(shown(set_allow_write(*app, "wp_2", false)), "ok");
  EXPECT_EQ(decision_rows(*app),
            (std::vector<std::string>{"bridge | Schreiben auf „wp“ freigegeben | Einstellung in der Oberfläche geändert",
                                      "bridge | Schreiben auf „wp“ freigegeben | Einstellung in der Oberfläche geändert",
                                      "bridge | Schreiben auf „wp“ gesperrt | Einstellung in der Oberfläche geändert"}));
}

}  // namespace
