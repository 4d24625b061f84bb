// KNX group writes turned into register writes, against a real Modbus TCP server (pymodbus)
// with its request log.
#include "bridge/inbound.hpp"

#include <gtest/gtest.h>

#include "core/app_fixture.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_knx/dpt.hpp"

namespace {

using qlm_core::block_on;
using qlm_knx::knxip::Apci;
using qlm_knx::knxip::Telegram;
using qlm_modbus::Kind;
using qlm_mod_bridge::ValueType;

// Both the parsed type and the encoded value are dereferenced, so `dpt` must be a name that parses
// and `value` must be encodable in it. Only the payload is filled in; the group address is passed
// to `on_telegram` separately.
Telegram telegram(Apci::Kind kind, const char* dpt, double value) {
  Telegram t;
  t.group = true;
  t.apci = Apci{kind, 0};
  const auto gv = qlm_knx::dpt::encode(*qlm_knx::dpt::Dpt::parse(dpt), value);
  // The encoder decides where the payload goes: a short value sits in the telegram's own field,
  // anything else in the data bytes. The other field keeps its default.
  if (gv->kind == qlm_knx::knxip::GroupValue::Kind::Short) {
    t.short_value = gv->short_value;
  } else {
    t.data = gv->bytes;
  }
  return t;
}

// Always writable, so a refused write in these tests comes from the device's release flag and not
// from the register.
qlm_mod_bridge::Register reg(std::string id, std::uint16_t address, ValueType type, double factor = 1) {
  qlm_mod_bridge::Register r;
  r.id = std::move(id);
  r.name = "Register " + r.id;
  r.address = address;
  r.kind = Kind::holding;
  r.type = type;
  r.factor = factor;
  r.writable = true;
  return r;
}

// The first five arguments are all strings and follow the field order of `Inbound`; two swapped
// ones would still compile.
qlm_box::bridge::Inbound mapping(std::string id, std::string ga, std::string dpt, std::string device,
                                 std::string reg, double factor = 1) {
  return {std::move(id), std::move(ga), std::move(dpt), std::move(device), std::move(reg), factor};
}

// The server starts in the constructor, before any test body, because `house` needs its port. It
// serves unit 1 with four holding registers from address 0, all zero, and records each request for
// the tests to compare.
class BridgeInboundTest : public ClockedAppTest {
 public:
  BridgeInboundTest()
      : peer(qlm_test::ModbusPeer::LogRequests{},
             {{"units", {{"1", {{"holding", {{"0", {0, 0, 0, 0}}}}}}}}}) {}

  // Both devices point at the same server and unit and differ in their release flag, so a request
  // that arrives for `wp` would show up in the same log as those for `hz`.
  std::shared_ptr<qlm_box::App> house() {
    qlm_box::Config cfg;
    qlm_mod_bridge::BridgeDevice wp{"wp", "Wärmepumpe", "127.0.0.1", peer.port(), 1, false, {reg("soll", 0, ValueType::u16)}};
    // With factor 0.1 a value of 21.5 is stored as 21.5 / 0.1 = 215. The u32 register at address 2
    // takes up registers 2 and 3, the last two the server has.
    qlm_mod_bridge::BridgeDevice hz{"hz", "Heizung", "127.0.0.1", peer.port(), 1, true,
                                   {reg("soll", 0, ValueType::u16, 0.1), reg("zaehler", 2, ValueType::u32)}};
    cfg.bridge = {wp, hz};
    // i1 and i2 share an address, to show that one telegram serves both in list order. i4 to i6
    // each fail for one reason: type, device, register. i7 is spelled with a leading zero and so
    // matches no received address.
    cfg.inbound = {mapping("i1", "1/2/3", "9.001", "wp", "soll"), mapping("i2", "1/2/3", "9.001", "hz", "soll"),
                   mapping("i3", "1/2/4", "DPST-13-1", "hz", "zaehler", 2),
                   mapping("i4", "1/2/5", "16.000", "hz", "soll"), mapping("i5", "1/2/6", "9", "nix", "soll"),
                   mapping("i6", "1/2/7", "5.010", "hz", "fehlt"), mapping("i7", "01/2/8", "5.010", "hz", "soll")};
    return make_app(std::move(cfg));
  }

  static std::vector<std::string> log_of(qlm_box::App& app) {
    std::vector<std::string> out;
    for (const auto& e : app.bridge.lock()->log) out.push_back(e.to_json().dump());
    return out;
  }

  qlm_test::ModbusPeer peer;
};

TEST_F(BridgeInboundTest, EveryMappingOfTheAddressInOrderEachWithItsDecisionAndLogEntry) {
  auto app = house();
  block_on(qlm_box::bridge::on_telegram(*app, "1/2/3", telegram(Apci::Kind::Write, "9.001", 21.5)));
  // The factor 2 belongs to the mapping: 35000 * 2 = 70000. The mapping names its type as
  // DPST-13-1 while the telegram is encoded as 13.001; both spellings mean the same type.
  block_on(qlm_box::bridge::on_telegram(*app, "1/2/4", telegram(Apci::Kind::Write, "13.001", 35000)));

  // Function 6 writes one register, function 16 several. 70000 does not fit 16 bits and goes out
  // high word first: 1 * 65536 + 4464.
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"write 1 6 0 215", "write 1 16 2 1 4464"}))
      << "nothing sent to the device that is not released";
  EXPECT_EQ(decision_rows(*app),
            (std::vector<std::string>{
                "bridge | wp.soll nicht geschrieben | Wert von 1/2/3 abgelehnt: Schreiben auf „Wärmepumpe“ ist nicht "
                "freigegeben",
                "bridge | hz.soll = 21.5 geschrieben | Wert von KNX-Gruppenadresse 1/2/3",
                "bridge | hz.zaehler = 70000 geschrieben | Wert von KNX-Gruppenadresse 1/2/4"}));
  const std::string t = std::to_string(kT0);
  // Newest first, the reverse of the decision rows above. The fake clock stands still, so the
  // entries share one timestamp and only their position shows the order. A refused write has a
  // null value.
  EXPECT_EQ(log_of(*app),
            (std::vector<std::string>{
                R"({"ts":)" + t + R"(,"ga":"1/2/4","target":"hz.zaehler","value":70000.0,"result":{"Ok":null}})",
                R"({"ts":)" + t + R"(,"ga":"1/2/3","target":"hz.soll","value":21.5,"result":{"Ok":null}})",
                R"({"ts":)" + t + R"(,"ga":"1/2/3","target":"wp.soll","value":null,"result":{"Err":"Schreiben auf )"
                                  R"(„Wärmepumpe“ ist nicht freigegeben"}})"}));
  EXPECT_NE(log_text().find("Modbus schreiben: Heizung Register zaehler (Adresse 2) = 70000\n"), std::string::npos);
}

TEST_F(BridgeInboundTest, FailuresBeforeTheWriteReadsResponsesAndOtherAddressesDoNothing) {
  auto app = house();
  const auto write = [&](const char* ga, const char* dpt, double v) {
    block_on(qlm_box::bridge::on_telegram(*app, ga, telegram(Apci::Kind::Write, dpt, v)));
  };
  // Only a group write carries a new value to pass on; a read request or a response on a mapped
  // address must leave no trace.
  block_on(qlm_box::bridge::on_telegram(*app, "1/2/3", telegram(Apci::Kind::Read, "9.001", 0)));
  block_on(qlm_box::bridge::on_telegram(*app, "1/2/3", telegram(Apci::Kind::Response, "9.001", 21.5)));
  write("1/2/9", "9.001", 21.5);  // no mapping
  write("1/2/8", "5.010", 3);     // the mapping reads "01/2/8": never the received text
  // Checked before the failing writes below, so that an entry from an ignored telegram cannot hide
  // among theirs.
  EXPECT_TRUE(decision_rows(*app).empty());
  EXPECT_TRUE(log_of(*app).empty());

  write("1/2/5", "9.001", 1);
  write("1/2/6", "9.001", 1);  // "9" parses; the device is missing
  write("1/2/7", "5.010", 1);
  Telegram short_payload = telegram(Apci::Kind::Write, "9.001", 1);
  // Type 9.001 needs two bytes, so one byte cannot be decoded. Even `wp.soll` then reports the
  // unreadable value and not the missing release: decoding comes first.
  short_payload.data.resize(1);
  block_on(qlm_box::bridge::on_telegram(*app, "1/2/3", short_payload));
  EXPECT_EQ(decision_rows(*app),
            (std::vector<std::string>{
                "bridge | hz.soll nicht geschrieben | Wert von 1/2/5 abgelehnt: Datenpunkttyp nicht unterstützt",
                "bridge | nix.soll nicht geschrieben | Wert von 1/2/6 abgelehnt: Gerät nicht gefunden",
                "bridge | hz.fehlt nicht geschrieben | Wert von 1/2/7 abgelehnt: Register nicht gefunden",
                "bridge | wp.soll nicht geschrieben | Wert von 1/2/3 abgelehnt: KNX-Wert nicht lesbar",
                "bridge | hz.soll nicht geschrieben | Wert von 1/2/3 abgelehnt: KNX-Wert nicht lesbar"}));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(BridgeInboundTest, TheLogKeepsTheThirtyNewestNewestFirst) {
  auto app = house();
  for (int i = 1; i <= 31; ++i) {
    // A separate millisecond for each telegram makes the timestamp tell which entries survived.
    qlm_core::set_fake_now_ms(kT0 + i);
    // The mapping of this address names a missing device, so each telegram adds a log entry
    // without any Modbus traffic.
    block_on(qlm_box::bridge::on_telegram(*app, "1/2/6", telegram(Apci::Kind::Write, "9.001", i)));
  }
  const auto log = app->bridge.copy().log;
  ASSERT_EQ(log.size(), 30u);
  // Of entries 1 to 31 the first is dropped, which leaves 31 at the front and 2 at the back.
  EXPECT_EQ(log.front().ts, kT0 + 31);
  EXPECT_EQ(log.back().ts, kT0 + 2);
}

}  // namespace
