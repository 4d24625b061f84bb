// The box's writes to wallbox and battery against a real Modbus TCP server (pymodbus) that
// logs every request it carries out: repeat rules, the command log, the hand-back.
#include "energy/commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_test/builtin_devices.hpp"

namespace {

using qlm_core::block_on;
using qlm_devices::StorageCmd;
using Lines = std::vector<std::string>;

constexpr const char* kWallbox = "mennekes-amtron-4you";
constexpr const char* kInverter = "fronius-gen24";
// The first data register of the storage model in the built-in inverter's image.
constexpr int kStorageBase = 40124;

// Success becomes the empty string, so one comparison covers both outcomes and a mismatch prints
// the error text.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

// Only the writes of a peer's request log.
Lines writes(qlm_test::ModbusPeer& peer) {
  // Each reading of requests() yields what the peer carried out since the reading before, so the
  // step tests can compare one step alone. An entry holds unit, function code, first register and
  // values: "write 1 6 2002 7400" puts 7400 into register 2002 of unit 1.
  Lines out;
  for (auto& l : peer.requests())
    if (l.rfind("write", 0) == 0) out.push_back(l);
  return out;
}

// Drives the set-point functions on an app with exactly one device, on a clock the tests move by
// hand. Readings are put into the registry directly, so a test decides what the preconditions see.
// Each test has loopback addresses of its own.
class EnergyCommandsTest : public ClockedAppTest {
 public:

  // One device "geraet" of the template at the peer (or a closed port), control allowed or not.
  std::shared_ptr<qlm_box::App> app_for(const std::string& templ, const std::string& host, std::uint16_t port,
                                        bool allow = true) {
    qlm_box::Config cfg;
    auto d = device("geraet", templ, host);
    d.port = port;
    d.allow_control = allow;
    cfg.devices.push_back(d);
    return make_app(std::move(cfg));
  }

  // The wallbox accepts set-points (its HEMS mode read as 2, fresh).
  static void hems_ready(qlm_box::App& app) { app.registry.set("geraet.hems_mode", "", "", "test", 2); }

  // An empty result means only that nothing failed: a command skipped by the repeat rules returns
  // it too, so the tests look at the peer's log as well.
  static std::string limit(qlm_box::App& app, double w, bool force = false) {
    return error_of(block_on(qlm_box::energy::command(app, "geraet", "power_limit", w, force)));
  }
  static std::string battery(qlm_box::App& app, StorageCmd cmd, bool force = false) {
    return error_of(block_on(qlm_box::energy::storage_command(app, "geraet", cmd, force)));
  }

  // The command log, newest first, as "control value error".
  static Lines log_of(qlm_box::App& app) {
    Lines out;
    for (const auto& c : app.control.lock()->commands)
      out.push_back(c.control + " " + qlm_core::plain_number(c.value) + (c.label ? " " + *c.label : "") +
                    (c.error ? " !" : ""));
    return out;
  }
};

TEST_F(EnergyCommandsTest, LimitIsWrittenOnChangeAndAfterTheRefreshTimeOnly) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.110.1");
  auto app = app_for(kWallbox, peer.host(), peer.port());
  hems_ready(*app);
  struct Step {
    std::int64_t at_s;  // seconds after the start
    double w;
    Lines written;
    std::size_t logged;
  };
  // The distance counts from the last value written, not the last one asked for: 7450 is 50 away
  // from 7400, though only 30 from the skipped 7420. At 45 s 7420 lies 30 from 7450, so it goes
  // out as a refresh and logged stays at 2.
  const Step steps[] = {
      {0, 7400, {"write 1 6 2002 7400"}, 1},   // first write: a change
      {10, 7420, {}, 1},                       // within refresh_s and closer than 50: nothing
      {15, 7450, {"write 1 6 2002 7450"}, 2},  // 50 away from the last write: a change
      {44, 7420, {}, 2},                       // 29 s after the last write
      {45, 7420, {"write 1 6 2002 7420"}, 2},  // 30 s: written again, not logged
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_s);
    // The clock moves before hems_ready, so the mode reading bears the time of this step; the
    // other way round it would be as old as the step before and could count as outdated.
    qlm_core::set_fake_now_ms(kT0 + s.at_s * 1000);
    hems_ready(*app);
    EXPECT_EQ(limit(*app, s.w), "");
    EXPECT_EQ(writes(peer), s.written);
    EXPECT_EQ(app->control.lock()->commands.size(), s.logged);
  }
  EXPECT_EQ(log_of(*app), (Lines{"Ladeleistungs-Grenze 7450", "Ladeleistungs-Grenze 7400"}));
  const auto newest = app->control.lock()->commands.front();
  // The time is in milliseconds and belongs to the write at 15 s: kT0 is 1700000040000, plus 15 *
  // 1000. The refresh at 45 s has left the entry untouched.
  EXPECT_EQ(qlm_core::json::dump(qlm_core::json::to_value(newest)),
            R"({"control":"Ladeleistungs-Grenze","device":"geraet","error":null,"label":null,"ts":1700000055000,"value":7450.0})");
}

TEST_F(EnergyCommandsTest, ChecksBeforeTheWriteFailWithoutLogging) {
  // Comparisons with NaN are false, so a check that only looks for values below or above the
  // bounds would let it pass; the last case requires a refusal.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string what;
    std::string device, control;
    double w;
    bool allow;
    std::optional<double> hems;  // fresh HEMS mode, none: not read
    std::string error;
  };
  // Each case spoils one thing and leaves the rest valid, so the text shows which check refused.
  // 22080.5 is half a watt too high and is not rounded into the range.
  const Case cases[] = {
      {"unknown device", "anderes", "power_limit", 1000, true, 2, "Gerät anderes nicht gefunden"},
      {"unknown control", "geraet", "strom", 1000, true, 2, "MENNEKES AMTRON 4You kennt keine Steuerung „strom“"},
      {"not allowed", "geraet", "power_limit", 1000, false, 2, "Steuerung von MENNEKES AMTRON 4You ist nicht freigegeben."},
      {"precondition unread", "geraet", "power_limit", 1000, true, std::nullopt,
       "Voraussetzung nicht prüfbar: hems_mode fehlt oder ist veraltet."},
      {"precondition unmet", "geraet", "power_limit", 1000, true, 1,
       "Die Wallbox nimmt keine Vorgaben an: Modbus/HEMS steht nicht auf „Lesen und Schreiben“."},
      {"above bounds", "geraet", "power_limit", 22080.5, true, 2,
       "Ladeleistungs-Grenze 22080.5 W liegt außerhalb der Grenzen der Vorlage (0–22080 W)."},
      {"below bounds", "geraet", "power_limit", -1, true, 2,
       "Ladeleistungs-Grenze -1 W liegt außerhalb der Grenzen der Vorlage (0–22080 W)."},
      {"not a number", "geraet", "power_limit", kNaN, true, 2,
       "Ladeleistungs-Grenze NaN W liegt außerhalb der Grenzen der Vorlage (0–22080 W)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 9 on this address: nothing listens, so a write that went out would fail otherwise.
    auto app = app_for(kWallbox, "127.0.110.2", 9, c.allow);
    if (c.hems) app->registry.set("geraet.hems_mode", "", "", "test", *c.hems);
    EXPECT_EQ(error_of(block_on(qlm_box::energy::command(*app, c.device, c.control, c.w, false))), c.error);
    // A refusal leaves no entry in the log; a write that was attempted and failed does, as the
    // next test shows.
    EXPECT_TRUE(app->control.lock()->commands.empty());
  }
}

TEST_F(EnergyCommandsTest, AFailedWriteIsTriedAgainAndEachFailureLogged) {
  auto app = app_for(kWallbox, "127.0.110.3", qlm_test::free_port("127.0.110.3"));
  hems_ready(*app);
  const std::string first = limit(*app, 7400);
  EXPECT_NE(first, "");
  EXPECT_EQ(limit(*app, 7400), first);
  EXPECT_EQ(log_of(*app), (Lines{"Ladeleistungs-Grenze 7400 !", "Ladeleistungs-Grenze 7400 !"}));
  EXPECT_EQ(app->control.lock()->commands.front().error, first);
  // A failed write is not remembered as the last one. That is why the second call, with the same
  // value at the same time, was not skipped as a repeat.
  EXPECT_TRUE(app->control.lock()->last_writes.empty());
}

TEST_F(EnergyCommandsTest, TheLogKeepsTheFiftyNewest) {
  auto app = app_for(kWallbox, "127.0.110.4", qlm_test::free_port("127.0.110.4"));
  hems_ready(*app);
  // Runs 51 commands, 0 to 5000 in steps of 100. Each fails on the closed port and is logged, so
  // the oldest entry, 0, is pushed out.
  for (int i = 0; i <= 50; ++i) limit(*app, 100.0 * i);
  const auto rt = app->control.lock();
  ASSERT_EQ(rt->commands.size(), 50u);
  EXPECT_EQ(rt->commands.front().value, 5000);
  EXPECT_EQ(rt->commands.back().value, 100);
}

TEST_F(EnergyCommandsTest, ReleaseWritesTheWallboxOwnMaximumOrTheTemplateValue) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.110.5");
  struct Case {
    std::string what;
    std::optional<double> own_max;  // "hems_power_max", fresh
    std::string written;
  };
  // The wallbox's own maximum counts only within the template's bounds of 0 to 22080 W: 30000 is
  // not cut to 22080 but replaced by the template's release value, 11040.
  const Case cases[] = {
      {"own maximum within the bounds", 7360, "write 1 6 2002 7360"},
      {"own maximum above the bounds", 30000, "write 1 6 2002 11040"},
      {"no own maximum", std::nullopt, "write 1 6 2002 11040"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = app_for(kWallbox, peer.host(), peer.port());
    hems_ready(*app);
    if (c.own_max) app->registry.set("geraet.hems_power_max", "", "W", "test", *c.own_max);
    app->energy.lock()->controlling = "geraet";
    block_on(qlm_box::energy::release(*app, "geraet", "Test."));
    EXPECT_EQ(writes(peer), Lines{c.written});
    EXPECT_EQ(app->energy.lock()->controlling, std::nullopt);
    EXPECT_EQ(app->control.lock()->commands.size(), 1u);
  }
}

TEST_F(EnergyCommandsTest, ReleaseAlwaysWritesAndLogsEvenWithoutPermission) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.110.6");
  auto app = app_for(kWallbox, peer.host(), peer.port());
  hems_ready(*app);
  // Puts 11040 on record as the last write. The release below sends the same value at the same
  // time, which the repeat rules would skip if they applied.
  EXPECT_EQ(limit(*app, 11040), "");
  app->energy.lock()->controlling = "geraet";
  // The permission is withdrawn while the box controls the wallbox.
  app->config.lock()->devices[0].allow_control = false;
  EXPECT_EQ(limit(*app, 5000), "Steuerung von MENNEKES AMTRON 4You ist nicht freigegeben.");
  block_on(qlm_box::energy::release(*app, "geraet", "Freigabe entzogen."));
  EXPECT_EQ(writes(peer), (Lines{"write 1 6 2002 11040", "write 1 6 2002 11040"}));
  EXPECT_EQ(log_of(*app), (Lines{"Ladeleistungs-Grenze 11040", "Ladeleistungs-Grenze 11040"}));
  EXPECT_EQ(decision_rows(*app),
            Lines{"energy | MENNEKES AMTRON 4You: Steuerung abgegeben, Grenze wieder 11,0 kW | Freigabe entzogen."});
  EXPECT_EQ(app->energy.lock()->controlling, std::nullopt);
}

TEST_F(EnergyCommandsTest, AFailedReleaseIsLoggedAndStillEndsControl) {
  // The closed port makes the hand-back write fail. The box gives up control all the same, so an
  // empty controlling is no proof that the wallbox got its limit back.
  auto app = app_for(kWallbox, "127.0.110.7", qlm_test::free_port("127.0.110.7"));
  hems_ready(*app);
  app->energy.lock()->controlling = "geraet";
  block_on(qlm_box::energy::release(*app, "geraet", "Test."));
  const auto rows = decision_rows(*app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind("energy | MENNEKES AMTRON 4You: Steuerung abgeben fehlgeschlagen | ", 0), 0u) << rows[0];
  EXPECT_EQ(app->energy.lock()->controlling, std::nullopt);
}

TEST_F(EnergyCommandsTest, ReleaseLeavesADeviceWithoutPowerLimitAlone) {
  // No write is tried: one to this closed port would have failed and left an entry in commands.
  // With nothing handed back, controlling keeps its value, unlike after a failed release.
  auto app = app_for(kInverter, "127.0.110.8", 9);
  app->energy.lock()->controlling = "geraet";
  block_on(qlm_box::energy::release(*app, "geraet", "Test."));
  EXPECT_EQ(app->energy.lock()->controlling, "geraet");
  EXPECT_TRUE(decision_rows(*app).empty());
  EXPECT_TRUE(app->control.lock()->commands.empty());
}

TEST_F(EnergyCommandsTest, BatteryCommandsWriteRatesThenModeWithTheirRepeatRules) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::inverter_image(), "127.0.110.9");
  auto app = app_for(kInverter, peer.host(), peer.port());
  // Four registers from 40134 on in one request: discharge rate, charge rate and two that are the
  // same in all steps. The mode, register 40127, follows, so it does not take effect with the old
  // rates.
  const auto rates = [](std::string words) { return "write 1 16 " + std::to_string(kStorageBase + 10) + " " + words; };
  const auto mode = [](int m) { return "write 1 6 " + std::to_string(kStorageBase + 3) + " " + std::to_string(m); };
  // Charging is a negative discharge rate with the same positive charge rate: -2930 as a 16-bit
  // register is 65536 - 2930 = 62606, and 3300 W gives 3223 and 62313. Holding sets the discharge
  // rate to 0 and leaves charging at 10000, that is 100 %.
  struct Step {
    std::int64_t at_s;
    StorageCmd cmd;
    Lines written;
    std::string logged;  // the newest log entry afterwards
  };
  // WChaMax 10240 W, InOutWRte_SF -2: 3000 W is 29.296875 %, written as 2930 hundredths.
  const Step steps[] = {
      {0, StorageCmd::charging(3000), {rates("62606 2930 0 900"), mode(3)}, "Speicher 3000 Netzladen 3,0 kW"},
      {10, StorageCmd::charging(3200), {}, "Speicher 3000 Netzladen 3,0 kW"},
      {20, StorageCmd::charging(3300), {rates("62313 3223 0 900"), mode(3)}, "Speicher 3300 Netzladen 3,3 kW"},
      {21, StorageCmd::holding(), {rates("0 10000 0 900"), mode(2)}, "Speicher -1 Halten (nicht entladen)"},
      {22, StorageCmd::automatic(), {rates("10000 10000 0 900"), mode(0)}, "Speicher 0 Normalbetrieb"},
      {321, StorageCmd::automatic(), {}, "Speicher 0 Normalbetrieb"},                               // 299 s later
      {322, StorageCmd::automatic(), {rates("10000 10000 0 900"), mode(0)}, "Speicher 0 Normalbetrieb"},  // 300 s
      {323, StorageCmd::charging(0), {rates("0 0 0 900"), mode(3)}, "Speicher 1 Netzladen 0,0 kW"},
      {324, StorageCmd::charging(250), {}, "Speicher 1 Netzladen 0,0 kW"},  // both charges: 249 W apart
  };
  // Between two charges the distance decides: 200 W is skipped, 300 W written. A change of kind is
  // written whatever the distance: holding is kept as -1, automatic as 0 and a charge of 0 W as 1,
  // only 1 apart.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_s);
    qlm_core::set_fake_now_ms(kT0 + s.at_s * 1000);
    EXPECT_EQ(battery(*app, s.cmd), "");
    EXPECT_EQ(writes(peer), s.written);
    EXPECT_EQ(log_of(*app).front(), s.logged);
  }
  // The repeat after 300 s went out without an entry of its own.
  EXPECT_EQ(app->control.lock()->commands.size(), 5u);
}

TEST_F(EnergyCommandsTest, BatteryChecksAndAnUnreadableMaximum) {
  EXPECT_EQ(battery(*app_for(kWallbox, "127.0.110.10", 9), StorageCmd::holding()),
            "MENNEKES AMTRON 4You hat keine Speichersteuerung");
  EXPECT_EQ(battery(*app_for(kInverter, "127.0.110.10", 9, false), StorageCmd::holding()),
            "Speichersteuerung von Fronius Symo GEN24 ist nicht freigegeben.");
  auto image = qlm_test::inverter_image();
  // A reference into the copied image, so the change below reaches the peer started afterwards.
  // The list begins at register 40000, hence index 124 for 40124.
  auto& regs = image["units"]["1"]["holding"]["40000"];
  regs[kStorageBase - 40000] = 65535;  // WChaMax not implemented
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, image, "127.0.110.11");
  auto app = app_for(kInverter, peer.host(), peer.port());
  // The rates are percentages of this maximum, so it is read first. Without it nothing is written,
  // but the command is logged with its error.
  EXPECT_EQ(battery(*app, StorageCmd::charging(3000)), "WChaMax des Speichers nicht lesbar");
  EXPECT_EQ(writes(peer), Lines{});
  EXPECT_EQ(log_of(*app), Lines{"Speicher 3000 Netzladen 3,0 kW !"});
}

TEST_F(EnergyCommandsTest, ForcedBatteryHandBackReachesADeviceWithoutPermission) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::inverter_image(), "127.0.110.12");
  auto app = app_for(kInverter, peer.host(), peer.port(), false);
  // force passes over both the permission and the repeat rules: two identical calls at the same
  // time give two writes each, rates and mode, and two log entries.
  EXPECT_EQ(battery(*app, StorageCmd::automatic(), true), "");
  EXPECT_EQ(writes(peer).size(), 2u);
  EXPECT_EQ(battery(*app, StorageCmd::automatic(), true), "");  // forced: again at once, logged
  EXPECT_EQ(writes(peer).size(), 2u);
  EXPECT_EQ(log_of(*app), (Lines{"Speicher 0 Normalbetrieb", "Speicher 0 Normalbetrieb"}));
}

}  // namespace
