// Control writes against a real Modbus TCP server (pymodbus) that keeps written values and logs
// every request it carries out: wallbox limits on the built-in wallbox templates, battery
// commands through the SunSpec storage model of the built-in inverter template.
#include "qlm_devices/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "qlm_core/json.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_modbus/client.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

namespace {

using nlohmann::json;
using qlm_core::block_on;
using qlm_devices::ControlDef;
using qlm_devices::DeviceConfig;
using qlm_devices::MODEL_CACHE;
using qlm_devices::RegType;
using qlm_devices::Source;
using qlm_devices::StorageCmd;
using qlm_devices::Template;
using qlm_test::ModbusPeer;
using qlm_test::Regs;
using Lines = std::vector<std::string>;
using Registers = std::map<std::uint16_t, std::uint16_t>;

// The tests that expect no request to go out use this host too, with a port where nothing listens.
const std::string kHost = "127.0.0.108";
constexpr qlm_modbus::Duration kTimeout{2500};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The template list is built once, on first use, and lives until the program ends, so references
// into it stay valid from test to test. The id must name a built-in template, because the lookup
// result is dereferenced as it comes.
const Template& builtin(std::string_view id) {
  static const auto all = qlm_devices::builtin_templates();
  return *qlm_devices::find_template(all, id);
}

// The peer's port goes into the config because a device port takes precedence over the one in the
// template; without it a command would go to the template's own port.
DeviceConfig device_at(const ModbusPeer& peer) {
  DeviceConfig d;
  d.id = "geraet";
  d.host = peer.host();
  d.port = peer.port();
  return d;
}

// Gives each register a block of its own, keyed by its decimal address, so the addresses may have
// gaps: {99: 7} becomes {"holding": {"99": [7]}}.
json unit_image(const Registers& regs) {
  json holding = json::object();
  for (const auto& [a, v] : regs) holding[std::to_string(a)] = json::array({v});
  return {{"holding", holding}};
}

// Takes just the addresses from `like`, not its values, and asks for one register per request, so
// gaps between the addresses are not read. These reads land in the peer's log as well, so the log
// has to be emptied before the next command is checked.
Registers read_back(const ModbusPeer& peer, std::uint8_t unit, const Registers& like) {
  Registers now;
  for (const auto& [a, v] : like) {
    const auto r = block_on(qlm_modbus::read(peer.host(), peer.port(), unit, qlm_modbus::Kind::holding, a, 1, kTimeout));
    if (!r) throw std::runtime_error(r.error());
    now[a] = (*r)[0];
  }
  return now;
}

// Sets up server state through an ordinary Modbus write, which is logged too; callers empty the
// log before they run the command under test. A failure throws, so no case is checked against
// registers that were not set.
void put(const ModbusPeer& peer, std::uint8_t unit, std::uint16_t at, std::vector<std::uint16_t> values) {
  const auto r = block_on(qlm_modbus::write_registers(peer.host(), peer.port(), unit, at, std::move(values), kTimeout));
  if (!r) throw std::runtime_error(r.error());
}

// An empty string stands for success, so one comparison covers both outcomes and prints the error
// text when a command fails unexpectedly.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

// ---------------------------------------------------------------- wallbox limits

// Every register that the template reads or writes, each with a value of its own.
Registers wallbox_registers(const Template& t) {
  Registers regs;
  // Sources that are not registers are skipped. Address 2002 gets 2002 % 997 + 1 = 9, and the
  // second register of a 32-bit value there would get 19. The + 1 keeps each value above 0, so a
  // written 0 shows up as a change.
  const auto add = [&](const Source& s) {
    if (const auto* r = std::get_if<Source::Register>(&s.form))
      for (std::uint16_t i = 0; i < qlm_devices::reg_count(r->type); ++i)
        regs[static_cast<std::uint16_t>(r->address + i)] = static_cast<std::uint16_t>(r->address % 997 + 10 * i + 1);
  };
  for (const auto& dp : t.datapoints) add(dp.source);
  for (const auto& c : t.controls) add(c.target);
  return regs;
}

TEST(ControlWrite, PowerLimitOfEachBuiltInWallbox) {
  struct Case {
    double watts;
    std::uint16_t four_you;      // register 2002, W
    std::uint16_t professional;  // register 1000, A for three phases, 0 below 6 A
  };
  // Three phases at 230 V make 690 W per ampere: 4250 W is 6.16 A and is cut to 6, 22080 W is
  // exactly 32 A. The pair 4139 and 4140 sits on both sides of the 6 A minimum, 5.998 A becoming 0
  // and 6 A staying 6.
  const Case cases[] = {{4250, 4250, 6}, {4139, 4139, 0}, {22080, 22080, 32}, {0, 0, 0}, {4140, 4140, 6}};
  for (const auto* id : {"mennekes-amtron-4you", "mennekes-amtron-professional"}) {
    const Template& t = builtin(id);
    const ControlDef& limit = *t.control("power_limit");
    const auto address = std::get<Source::Register>(limit.target.form).address;
    const Registers image = wallbox_registers(t);
    // One server serves all cases of a template and keeps what they write. That does not blur the
    // comparison below, since each case overwrites the same single register.
    ModbusPeer peer(ModbusPeer::LogRequests{}, {{"units", {{"1", unit_image(image)}}}}, kHost);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(id) + " " + std::to_string(c.watts));
      // The id is a plain C string, so one side has to be a string_view; comparing two pointers
      // would compare addresses instead of text.
      const std::uint16_t want = id == std::string_view("mennekes-amtron-4you") ? c.four_you : c.professional;
      ASSERT_EQ(error_of(block_on(qlm_devices::write_control(device_at(peer), t, limit, c.watts))), "");
      // A logged write reads: unit, function code, address, values. Function 6 writes a single
      // register and 16 writes several; comparing the whole log also proves that the command sent
      // nothing else.
      EXPECT_EQ(peer.requests(), Lines{"write 1 6 " + std::to_string(address) + " " + std::to_string(want)});
      // Starts from the original image with just the limit changed, so a write that spilled into
      // another register of the template would fail here.
      Registers expected = image;
      expected[address] = want;
      EXPECT_EQ(read_back(peer, 1, image), expected);
      // requests() hands out the log and empties it. This call throws away the reads made by
      // read_back, which would otherwise appear in front of the next case's write.
      peer.requests();
    }
  }
}

// A control of the given encoding on register 100 of unit 1, over the 4You's connection.
ControlDef scratch_control(RegType type, std::optional<double> scale, std::optional<double> zero_below) {
  // Works on a copy, since the built-in templates are shared by the tests. The connection name
  // "modbus" has to match one in the template that is later passed to write_control.
  ControlDef c = *builtin("mennekes-amtron-4you").control("power_limit");
  c.target.form = Source::Register{"modbus", 1, 100, type, scale};
  // Assigned even when empty, so that a threshold from the copied control cannot turn small test
  // values into 0.
  c.zero_below = zero_below;
  return c;
}

TEST(ControlWrite, EncodingsAndValuesThatDoNotFit) {
  struct Case {
    RegType type;
    std::optional<double> scale;
    std::optional<double> zero_below;
    double value;
    std::string written;  // the logged write, empty when refused
    std::string error;
  };
  // The value is divided by the scale before it is rounded and checked: 7.25 / 0.5 = 14.5 gives
  // 15, while -12 / 10 = -1.2 goes down to -2. Each type is tried at or just past its limits, such
  // as 4294967295 accepted and 4294967296 refused for 32 bits. A scale of 0 yields inf, -inf or
  // NaN, and the error text shows that scaled result, not the value passed in.
  const Case cases[] = {
      {RegType::uint16, 0.5, {}, 7.25, "write 1 6 100 15", ""},         // 14.5, half away from zero
      {RegType::int16, {}, {}, -2.5, "write 1 6 100 65533", ""},        // -3
      {RegType::int16, {}, 6, -4, "write 1 6 100 65532", ""},           // negative is never made 0
      {RegType::int16, 10, {}, -12, "write 1 6 100 65534", ""},         // a scale above 1 cuts down: -2
      {RegType::uint32, {}, {}, 65536, "write 1 16 100 1 0", ""},       // high word first
      {RegType::acc32, {}, {}, 4294967295.0, "write 1 16 100 65535 65535", ""},
      {RegType::int32, {}, {}, -2, "write 1 16 100 65535 65534", ""},
      {RegType::int32, {}, {}, -2147483648.0, "write 1 16 100 32768 0", ""},
      {RegType::uint16, {}, {}, 70000, "", "Wert 70000 passt nicht in das Register"},
      {RegType::uint16, {}, {}, -1, "", "Wert -1 passt nicht in das Register"},
      {RegType::int16, {}, {}, 32768, "", "Wert 32768 passt nicht in das Register"},
      {RegType::int16, {}, {}, -40000, "", "Wert -40000 passt nicht in das Register"},
      {RegType::uint32, {}, {}, 4294967296.0, "", "Wert 4294967296 passt nicht in das Register"},
      {RegType::int32, {}, {}, 2147483648.0, "", "Wert 2147483648 passt nicht in das Register"},
      {RegType::uint16, 0, {}, 5, "", "Wert inf passt nicht in das Register"},
      {RegType::uint16, 0, {}, 0, "", "Wert NaN passt nicht in das Register"},
      {RegType::int16, 0, {}, -5, "", "Wert -inf passt nicht in das Register"},
      {RegType::uint32, {}, {}, kNaN, "", "Wert NaN passt nicht in das Register"},
      {RegType::int32, {}, {}, kInf, "", "Wert inf passt nicht in das Register"},
  };
  // Registers 99 and 102 lie next to the one or two registers a case may write, so a refused
  // command that touched a neighbour would be noticed.
  const Registers image{{99, 7}, {100, 11}, {101, 12}, {102, 13}};
  ModbusPeer peer(ModbusPeer::LogRequests{}, {{"units", {{"1", unit_image(image)}}}}, kHost);
  const Template& t = builtin("mennekes-amtron-4you");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written + c.error);
    // Earlier cases leave their values in registers 100 and 101; without this reset the comparison
    // with the image after a refusal would fail.
    put(peer, 1, 99, {7, 11, 12, 13});
    peer.requests();
    const auto r = block_on(qlm_devices::write_control(device_at(peer), t, scratch_control(c.type, c.scale, c.zero_below), c.value));
    EXPECT_EQ(error_of(r), c.error);
    // A refused value must leave the log empty: the range check comes before any request, not just
    // before the write.
    EXPECT_EQ(peer.requests(), c.written.empty() ? Lines{} : Lines{c.written});
    if (!c.error.empty()) {
      // Done for refused values alone, since for accepted ones the logged write already states the
      // address and the content.
      EXPECT_EQ(read_back(peer, 1, image), image);
    }
  }
}

TEST(ControlWrite, TargetsThatCannotBeWritten) {
  const Template& fronius = builtin("fronius-gen24");
  // The control is borrowed from a wallbox and merely carries the targets below. Which connections
  // exist is decided by the inverter template passed to write_control.
  ControlDef c = *builtin("mennekes-amtron-4you").control("power_limit");
  DeviceConfig d;
  d.host = kHost;  // nothing listens: a write that went out would fail with another text
  d.port = 9;
  struct Case {
    Source target;
    std::string error;
  };
  // The first two targets are of kinds that write_control refuses. The last two are registers on a
  // connection that cannot carry them: "zaehler" is not in the template, while "solarapi" is there
  // but has no Modbus port, and both get the same message.
  const Case cases[] = {
      {{Source::Json{"solarapi", "/x", "a.b", {}}}, "Diese Art von Steuerung wird noch nicht unterstützt"},
      {{Source::Sunspec{"modbus", 1, 124, 3, RegType::uint16, {}}}, "Diese Art von Steuerung wird noch nicht unterstützt"},
      {{Source::Register{"zaehler", 1, 100, RegType::uint16, {}}}, "Verbindung zaehler fehlt in der Vorlage"},
      {{Source::Register{"solarapi", 1, 100, RegType::uint16, {}}}, "Verbindung solarapi fehlt in der Vorlage"},
  };
  for (const auto& k : cases) {
    c.target = k.target;
    // The value 1000 would fit a uint16 register, so the expected error can stem from the target
    // alone.
    EXPECT_EQ(error_of(block_on(qlm_devices::write_control(d, fronius, c, 1000))), k.error);
  }
}

TEST(ControlWrite, DevicePortReplacesTheTemplatePort) {
  const Registers image{{2002, 0}};
  // Both servers share the host and hold the same register, so the port alone decides which one a
  // command reaches, and the two logs show it.
  ModbusPeer by_template(ModbusPeer::LogRequests{}, {{"units", {{"1", unit_image(image)}}}}, kHost);
  ModbusPeer by_device(ModbusPeer::LogRequests{}, {{"units", {{"1", unit_image(image)}}}}, kHost);
  // A copy, because the port is changed on the next line and the built-in template must stay as it
  // is for the other tests.
  Template t = builtin("mennekes-amtron-4you");
  t.connections.at("modbus").kind = qlm_devices::Connection::Modbus{by_template.port()};
  const ControlDef& limit = *t.control("power_limit");

  DeviceConfig d = device_at(by_device);
  EXPECT_EQ(qlm_devices::modbus_port(d, t, "modbus"), by_device.port());
  ASSERT_EQ(error_of(block_on(qlm_devices::write_control(d, t, limit, 3000))), "");
  EXPECT_EQ(by_device.requests(), Lines{"write 1 6 2002 3000"});
  // Checked on the other server as well, to show that the command was not sent to both ports.
  EXPECT_EQ(by_template.requests(), Lines{});

  // With no port of its own the device falls back to the template's port. The first command has
  // already been taken out of both logs, so the checks below see just the second one.
  d.port.reset();
  EXPECT_EQ(qlm_devices::modbus_port(d, t, "modbus"), by_template.port());
  ASSERT_EQ(error_of(block_on(qlm_devices::write_control(d, t, limit, 5000))), "");
  EXPECT_EQ(by_template.requests(), Lines{"write 1 6 2002 5000"});
  EXPECT_EQ(by_device.requests(), Lines{});

  // http connections and missing ones have no Modbus port.
  EXPECT_EQ(qlm_devices::modbus_port(d, builtin("fronius-gen24"), "solarapi"), std::nullopt);
  // The changed wallbox template has no connection of this name. Absence is reported as nullopt,
  // the same answer an http connection gives.
  EXPECT_EQ(qlm_devices::modbus_port(d, t, "solarapi"), std::nullopt);
}

// ---------------------------------------------------------------- battery commands

using Key = qlm_devices::ModelCache::Key;

// Storage model 124 as the inverter reports it: 10 kWh, limits at 100 %, grid charging allowed.
Regs storage_block() {
  // Offsets count from the first register after the model's id and length. What is not set stays
  // 0, including the scale factor of WChaMax at offset 16, so 10000 means 10000 W.
  Regs b(24, 0);
  b[0] = 10000;                                  // WChaMax
  // With the scale factor -2 set below, 700 is 7 % and 5430 is 54.3 %.
  b[5] = 700, b[6] = 5430;                       // MinRsvPct, ChaState
  b[10] = 10000, b[11] = 10000;                  // OutWRte, InWRte
  b[15] = 1;                                     // ChaGriSet
  // Scale factors are signed powers of ten in an unsigned register: -2 is stored as 65534 and
  // multiplies by 0.01.
  b[19] = b[20] = static_cast<std::uint16_t>(-2);
  b[23] = static_cast<std::uint16_t>(-2);        // InOutWRte_SF
  return b;
}

// Takes an int, so a negative register value must be cast to uint16 first; the log shows -2500 as
// 63036.
std::string n(int v) { return std::to_string(v); }

// Drops the reads and keeps the order, for tests where the number of reads depends on whether the
// model chain has been looked up before.
Lines writes_of(const Lines& requests) {
  Lines out;
  for (const auto& l : requests)
    if (l.starts_with("write ")) out.push_back(l);
  return out;
}

TEST(StorageWrite, CommandsOnTheInverterWriteTheRatesBeforeTheMode) {
  qlm_test::SunSpecChain chain;
  chain.model(1, qlm_test::common_block("Fronius", "Symo GEN24 10.0 Plus", "1.30.7-1", "34119102"));
  chain.model(103, qlm_test::inverter_103());
  chain.model(120, qlm_test::nameplate_120());
  // chain.model() returns where the model's header starts, counted from 40000. The 2 skips the id
  // and length registers, so `at` is offset 0 of the storage block and has to be taken while the
  // chain is being built.
  const int at = 40000 + static_cast<int>(chain.model(124, storage_block())) + 2;
  chain.model(160, qlm_test::mppt_160());
  chain.end();
  ModbusPeer peer(ModbusPeer::LogRequests{},
                  {{"units",
                    {{"1", qlm_test::holding_at(40000, chain.regs())},
                     {"200", qlm_test::holding_at(40000, qlm_test::meter_chain().regs())}}}},
                  kHost);
  const Template& fronius = builtin("fronius-gen24");
  const DeviceConfig d = device_at(peer);

  struct Case {
    StorageCmd cmd;
    int out, in, mode;  // OutWRte, InWRte in 0.01 %, StorCtl_Mod
  };
  // Charging pins the battery to one power: a discharge limit of -25 % demands at least 25 %
  // charging, and the charge limit of 25 % allows no more. Mode 3 puts both limits in force, mode
  // 2 just the discharge limit, so holding blocks discharging yet leaves charging free, and mode 0
  // neither. Powers that are negative or NaN count as 0, which stops both directions.
  const Case cases[] = {
      {StorageCmd::charging(2500), -2500, 2500, 3},   // 25 % of 10 kWh
      {StorageCmd::holding(), 0, 10000, 2},
      {StorageCmd::automatic(), 10000, 10000, 0},
      {StorageCmd::charging(0), 0, 0, 3},
      {StorageCmd::charging(20000), -10000, 10000, 3},  // above WChaMax: 100 %
      {StorageCmd::charging(-500), 0, 0, 3},
      {StorageCmd::charging(kNaN), 0, 0, 3},
      {StorageCmd::charging(3333), -3333, 3333, 3},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(qlm_core::json::dump(qlm_core::json::to_value(c.cmd)));
    ASSERT_EQ(error_of(block_on(qlm_devices::write_storage(d, fronius, c.cmd))), "");
    Lines lines = peer.requests();
    // Cases depend on their order here: the first one fills the model cache that the later ones
    // rely on.
    if (first) {
      // The first command finds the model chain; every later one reads only the storage block.
      ASSERT_GT(lines.size(), 3u);
      // Two registers at 40000 hold the SunSpec marker, where the search for the models begins.
      EXPECT_EQ(lines.front(), "read 1 3 40000 2");
      // Keeps the last three lines, the part each command has in common. The size check above is
      // needed, as end() - 3 would lie before the beginning of a shorter log.
      lines.erase(lines.begin(), lines.end() - 3);
      EXPECT_TRUE(MODEL_CACHE.contains(Key{kHost, peer.port(), 1}));
      first = false;
    }
    // The rates go out before the mode, so that switching a limit on cannot bring stale rates into
    // force. Offsets 10 to 13 travel in one request: both rates, then the window time 0 and the
    // revert time 900. The discharge rate is cast because it can be negative, while the charge
    // rate in these cases is not.
    EXPECT_EQ(lines, (Lines{"read 1 3 " + n(at) + " 24",
                            "write 1 16 " + n(at + 10) + " " + n(static_cast<std::uint16_t>(c.out)) + " " + n(c.in) +
                                " 0 900",
                            "write 1 6 " + n(at + 3) + " " + n(c.mode)}));
  }
  // The state after the last case, charging with 3333 W: 33.33 % of 10 kWh in steps of 0.01 % is
  // 3333. The other registers must still hold what the block started with.
  Regs block = storage_block();
  block[3] = 3, block[10] = static_cast<std::uint16_t>(-3333), block[11] = 3333, block[12] = 0, block[13] = 900;
  Registers expected, image;
  for (std::size_t i = 0; i < block.size(); ++i) {
    expected[static_cast<std::uint16_t>(at + i)] = block[i];
    // The zeros are placeholders; read_back needs the addresses alone.
    image[static_cast<std::uint16_t>(at + i)] = 0;
  }
  EXPECT_EQ(read_back(peer, 1, image), expected);
}

TEST(StorageWrite, ATemplateWithoutBatteryControlIsRefusedBeforeAnyRequest) {
  DeviceConfig d;
  d.host = kHost;  // nothing listens: a request that went out would fail with another text
  d.port = 9;
  // The message carries the template's display name, not its id.
  EXPECT_EQ(error_of(block_on(qlm_devices::write_storage(d, builtin("mennekes-amtron-4you"), StorageCmd::holding()))),
            "MENNEKES AMTRON 4You hat keine Speichersteuerung");
}

TEST(StorageWrite, ScaleFactorsAndAnUnusableMaximum) {
  qlm_test::SunSpecChain chain;
  chain.model(1, qlm_test::common_block("Fronius", "Symo GEN24 8.0", "1", "2"));
  const int at = 40000 + static_cast<int>(chain.model(124, storage_block())) + 2;
  chain.end();
  ModbusPeer peer(ModbusPeer::LogRequests{}, {{"units", {{"1", qlm_test::holding_at(40000, chain.regs())}}}}, kHost);
  const Template& fronius = builtin("fronius-gen24");

  struct Case {
    std::uint16_t wcha_max;
    int wcha_sf, rate_sf;
    StorageCmd cmd;
    std::string error;
    // The defaults serve the refused cases, where no write is expected and the rates are not
    // looked at.
    int out = 0, in = 0;
  };
  const auto sf = [](int v) { return static_cast<std::uint16_t>(v); };
  // The rate is the share of WChaMax in percent, divided by ten to the power of rate_sf. 12500 W
  // of 5000 * 10 W is 25 %, so 25 at factor 0; 250 W of 500 W is 50 %, so 5000 at factor -2.
  // Factors from -10 to 10 for the maximum and -4 to 4 for the rates are accepted, one step beyond
  // is refused. A maximum of 0xFFFF is SunSpec's mark for a value that is not implemented, and
  // -32768 is that mark for a signed register, which is why the rate stops at -32767.
  const Case cases[] = {
      {0xFFFF, 0, -2, StorageCmd::charging(1000), "WChaMax des Speichers nicht lesbar"},
      {0, 0, -2, StorageCmd::holding(), "WChaMax des Speichers nicht lesbar"},
      {5000, 11, -2, StorageCmd::holding(), "WChaMax des Speichers nicht lesbar"},
      {5000, -11, -2, StorageCmd::holding(), "WChaMax des Speichers nicht lesbar"},
      {5000, -10, -2, StorageCmd::holding(), "WChaMax des Speichers nicht lesbar"},  // 0.0000005 W: 0.000
      {5000, 0, 5, StorageCmd::holding(), "Skalierung InOutWRte_SF ungültig"},
      {5000, 0, -5, StorageCmd::automatic(), "Skalierung InOutWRte_SF ungültig"},
      {5000, 1, 0, StorageCmd::charging(12500), "", -25, 25},       // 50 kW
      {5000, -1, -2, StorageCmd::charging(250), "", -5000, 5000},   // 500 W
      {5000, 10, -2, StorageCmd::charging(1e12), "", -200, 200},    // WChaMax_SF 10 still counts: 2 %
      {5000, 0, -4, StorageCmd::automatic(), "", 32767, 32767},     // 1000000 cut down
      {5000, 0, -3, StorageCmd::charging(6000), "", -32767, 32767},  // never -32768
      {5000, 0, 2, StorageCmd::charging(2500), "", -1, 1},          // 0.5 half away from zero
      {5000, 0, 4, StorageCmd::charging(5000), "", 0, 0},           // 0.01 rounds to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wcha_max) + " " + std::to_string(c.wcha_sf) + " " + std::to_string(c.rate_sf));
    // Sets WChaMax and, below, the two scale factors at offsets 16 and 23. The command reads the
    // block anew each time, so they take effect although the position of the model is cached by
    // then.
    put(peer, 1, static_cast<std::uint16_t>(at), {c.wcha_max});
    put(peer, 1, static_cast<std::uint16_t>(at + 16), {sf(c.wcha_sf)});
    put(peer, 1, static_cast<std::uint16_t>(at + 23), {sf(c.rate_sf)});
    peer.requests();
    EXPECT_EQ(error_of(block_on(qlm_devices::write_storage(device_at(peer), fronius, c.cmd))), c.error);
    // A refused command must write neither rates nor mode, so no half-applied state is left on the
    // device.
    const Lines expected = c.error.empty() ? Lines{"write 1 16 " + n(at + 10) + " " + n(sf(c.out)) + " " +
                                                       n(sf(c.in)) + " 0 900",
                                                   "write 1 6 " + n(at + 3) + " " +
                                                       n(c.cmd.kind == StorageCmd::Kind::charge ? 3
                                                         : c.cmd.kind == StorageCmd::Kind::hold ? 2
                                                                                                : 0)}
                                           : Lines{};
    // Reads are filtered out because the first case also searches the model chain.
    EXPECT_EQ(writes_of(peer.requests()), expected);
  }
}

TEST(StorageWrite, AUnitWithoutTheModelIsNotCachedAndAskedAgain) {
  // Unit 1 carries the storage block under another model id; unit 3 has no SunSpec at all.
  qlm_test::SunSpecChain chain;
  chain.model(1, qlm_test::common_block("Fronius", "Symo GEN24 6.0", "1", "2"));
  // Without the usual + 2 this is the address of the model id itself, which is overwritten further
  // down to turn model 64 into 124. The block behind it already has the right length.
  const auto header = static_cast<std::uint16_t>(40000 + chain.model(64, storage_block()));
  chain.end();
  ModbusPeer peer(ModbusPeer::LogRequests{},
                  {{"units", {{"1", qlm_test::holding_at(40000, chain.regs())}, {"3", unit_image({{0, 0}})}}}},
                  kHost);
  const Template& fronius = builtin("fronius-gen24");
  const DeviceConfig d = device_at(peer);
  const Key key{kHost, peer.port(), 1};

  EXPECT_EQ(error_of(block_on(qlm_devices::write_storage(d, fronius, StorageCmd::holding()))),
            "SunSpec-Modell 124 fehlt unter Unit-ID 1");
  EXPECT_EQ(writes_of(peer.requests()), Lines{});
  // Remembering the failed search would keep the device without battery control even after it
  // starts to report the model.
  EXPECT_FALSE(MODEL_CACHE.contains(key));

  // The device now reports the model: the next command looks for it again and writes.
  put(peer, 1, header, {124});
  peer.requests();
  EXPECT_EQ(error_of(block_on(qlm_devices::write_storage(d, fronius, StorageCmd::holding()))), "");
  // Kept in a variable because requests() empties the log and three checks need it.
  const Lines lines = peer.requests();
  ASSERT_FALSE(lines.empty());
  // The command starts at the SunSpec marker again, which proves that the failed search left
  // nothing behind to reuse.
  EXPECT_EQ(lines.front(), "read 1 3 40000 2");
  EXPECT_EQ(writes_of(lines).size(), 2u);
  EXPECT_TRUE(MODEL_CACHE.contains(key));

  // A cached map without the model is looked up again; when that fails it is dropped.
  Template on_unit_3 = fronius;
  on_unit_3.storage->unit = 3;
  const Key key3{kHost, peer.port(), 3};
  // This map has no entry for model 124, so it cannot serve the command although the key is
  // present.
  MODEL_CACHE.store(key3, {{1, 40002}, {0x8001, 66}});
  // The message is about SunSpec as a whole, not about the missing model: the stored map was not
  // taken at its word and unit 3 was asked again.
  EXPECT_EQ(error_of(block_on(qlm_devices::write_storage(d, on_unit_3, StorageCmd::automatic()))),
            "Kein SunSpec unter Unit-ID 3");
  EXPECT_EQ(writes_of(peer.requests()), Lines{});
  EXPECT_FALSE(MODEL_CACHE.contains(key3));
}

TEST(StorageCmdJson, WrittenAndReadBack) {
  const std::pair<StorageCmd, std::string> cases[] = {
      {StorageCmd::automatic(), R"({"kind":"auto"})"},
      {StorageCmd::holding(), R"({"kind":"hold"})"},
      {StorageCmd::charging(2500), R"({"kind":"charge","w":2500.0})"},
      {StorageCmd::charging(1234.5), R"({"kind":"charge","w":1234.5})"},
  };
  // `w` is written for charge alone, and a whole number keeps its decimal point, as in 2500.0. The
  // comparison after reading back covers the power as well as the kind.
  for (const auto& [cmd, text] : cases) {
    EXPECT_EQ(qlm_core::json::write(cmd), text);
    const auto back = qlm_core::json::read<StorageCmd>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, cmd);
  }
  // A whole power reads too; a key the command does not use is skipped.
  EXPECT_EQ(qlm_core::json::read<StorageCmd>(R"({"w": 3000, "kind": "charge"})"), StorageCmd::charging(3000));
  // Equal to holding() only because the given power is dropped and not stored in the command.
  EXPECT_EQ(qlm_core::json::read<StorageCmd>(R"({"kind": "hold", "w": 1})"), StorageCmd::holding());
}

TEST(StorageCmdJson, RefusesWhatIsNoCommand) {
  // `kind` is required throughout, `w` just for charge. Text is not converted to a number, and a
  // bare "auto" is no substitute for the object.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind": "boost"})", "unknown variant `boost`, expected one of `auto`, `hold`, `charge`"},
      {R"({"kind": 1})", "invalid type: number, expected one of `auto`, `hold`, `charge`"},
      {R"({"kind": "charge"})", "missing field `w`"},
      {R"({"kind": "charge", "w": "2500"})", "invalid type: string, expected f64"},
      {R"({"w": 2500})", "missing field `kind`"},
      {R"("auto")", "invalid type: string, expected struct StorageCmd"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = qlm_core::json::read<StorageCmd>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

}  // namespace
