// The device poll against real peers on loopback: a pymodbus server with SunSpec and register
// images and a small HTTP server with the JSON documents.
#include "qlm_devices/poll.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qlm_core/clock.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_devices/checks.hpp"
#include "qlm_modbus/client.hpp"
#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_core::Quality;
using qlm_core::Registry;
using qlm_devices::DeviceConfig;
using qlm_devices::DeviceState;
using qlm_devices::RegType;
using qlm_devices::Template;

namespace {

// Expected wherever a register was read but holds no usable value: its type's marker for a missing
// value, an offset past the SunSpec block, or an unusable scale factor.
constexpr const char* kNotAvailableText = "Wert nicht verfügbar";

// A refused template is recorded as a non-fatal failure and an empty Template comes back, so the
// test runs on. The streamed t.error() is evaluated only when the expectation fails; a result that
// holds a template has no error to read.
Template checked_template(const std::string& yaml) {
  auto t = qlm_devices::read_template(yaml);
  EXPECT_TRUE(t.has_value()) << t.error();
  return t ? *t : Template{};
}

// A template named "Testgerät" with the given connections and datapoints (YAML block lists).
Template test_template(const std::string& connections, const std::string& datapoints) {
  // Both arguments are pasted right below their key, so their lines must bring their own
  // indentation and end in a line break. Otherwise the next key would end up inside the last
  // entry.
  return checked_template("id: test\nname: Testgerät\nmanufacturer: M\ncategory: meter\nconnections:\n" + connections +
                       "datapoints:\n" + datapoints);
}

// Without a port the ports of the template apply. A given port replaces the port of a Modbus
// connection but not that of an HTTP one. The id becomes the prefix of the registry entries, as in
// "dev.volt".
DeviceConfig polled_device(std::string host, std::optional<std::uint16_t> port = std::nullopt,
                    std::string template_id = "test", std::string id = "dev") {
  DeviceConfig d;
  d.id = std::move(id);
  d.template_id = std::move(template_id);
  d.host = std::move(host);
  d.port = port;
  return d;
}

// Runs one poll to its end before returning. What a poll learns stays in state and reg, so calling
// this again with the same two objects tests the behaviour of a later poll.
void poll_once(const DeviceConfig& d, const Template& t, DeviceState& state, Registry& reg) {
  qlm_core::block_on(qlm_devices::poll(d, t, state, reg));
}

// Returns a copy, so a later poll does not change what the caller holds. A missing id fails the
// test without stopping it and yields a default Datapoint.
qlm_core::Datapoint entry(const Registry& reg, const std::string& id) {
  auto dp = reg.get(id);
  EXPECT_TRUE(dp.has_value()) << id << " missing";
  return dp ? *dp : qlm_core::Datapoint{};
}

// Counts whole-line matches, so a read with another length or address is not counted.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::ranges::count(lines, line));
}

// A TCP port that takes connections into its backlog and never answers: a device that hangs.
class SilentPort {
 public:
  // The port in the address stays 0, which lets the kernel pick a free one; getsockname then reads
  // back which it was. Nothing here calls accept: the kernel finishes the TCP handshake on its
  // own, so a client connects at once and then waits for an answer until its own time-out.
  explicit SilentPort(const std::string& host) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  // Owned by this object and open until its destructor, so the port keeps taking connections as
  // long as the object lives.
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace

// Two polls with one DeviceState: the first fills the registry and finds the SunSpec models, the
// second must get by with the three block reads. The checks are then judged on what the second
// poll left behind.
TEST(DevicePoll, BuiltinInverterFillsEveryDatapoint) {
  const std::string host = "127.0.105.2";
  // The device below has no port of its own, so both peers must listen on the ports written in the
  // built-in template. Ports below 1024 usually need extra rights on Linux.
  qlm_test::ModbusPeer modbus(qlm_test::ModbusPeer::LogRequests{}, qlm_test::inverter_image(), host, 502);
  const qlm_test::HttpPeer http(qlm_test::inverter_routes(), host, 80);

  const auto templates = qlm_devices::builtin_templates();
  // Relies on the inverter template being the first built-in one. The reference points into
  // templates, which therefore has to stay alive for the whole test.
  const Template& fronius = templates[0];
  const DeviceConfig wr = polled_device(host, std::nullopt, "fronius-gen24", "wr");
  DeviceState state;
  Registry reg;
  // A fixed clock makes the time stamps exactly comparable. It is cleared right after the first
  // poll, so the second one runs on real time and its stamps are not compared.
  qlm_core::set_fake_now_ms(1'700'000'000'000);
  poll_once(wr, fronius, state, reg);
  qlm_core::clear_fake_now_ms();

  struct Want {
    std::string id;
    double value;
    std::string unit;
    bool http;
  };
  // The rows must stand in the order of the template's datapoints, because the loop below pairs
  // both by index. A datapoint added to the template needs a row at the same place here.
  const Want wants[] = {
      {"pv_power", 5230.5, "W", true},
      {"house_power", 1234.568, "W", true},  // the load comes negative; the house consumes
      {"grid_power_api", -3000.1, "W", true},
      {"battery_power", -995, "W", true},
      {"backup_mode", 0, "", true},
      {"battery_soc", 55.3, "%", false},
      {"battery_min_reserve", 10, "%", false},
      {"battery_capacity", 10240, "Wh", false},
      {"battery_control_mode", 0, "", false},
      {"battery_charge_rate", 100, "%", false},
      {"battery_discharge_rate", 100, "%", false},
      {"battery_revert_s", 900, "s", false},
      {"battery_grid_charge", 1, "", false},
      {"inverter_ac_power", 250, "W", false},
      {"inverter_state", 4, "", false},
      {"grid_power", -1500, "W", false},
      {"grid_power_l1", -500, "W", false},
      {"grid_power_l2", -500, "W", false},
      {"grid_power_l3", -500, "W", false},
  };
  // Fatal, since a shorter table would make wants[i] read past its end in the loop.
  ASSERT_EQ(std::size(wants), fronius.datapoints.size());
  for (std::size_t i = 0; i < fronius.datapoints.size(); ++i) {
    const auto& def = fronius.datapoints[i];
    const auto& w = wants[i];
    ASSERT_EQ(def.id, w.id);
    const auto dp = entry(reg, "wr." + w.id);
    EXPECT_EQ(dp.quality, Quality::ok) << w.id << ": " << dp.error.value_or("");
    // Fatal as well: get<double>() on a JSON value that is not a number throws.
    ASSERT_TRUE(dp.value.is_number()) << w.id;
    EXPECT_DOUBLE_EQ(dp.value.get<double>(), w.value) << w.id;
    EXPECT_EQ(dp.name, def.name);
    EXPECT_EQ(dp.unit, w.unit) << w.id;
    EXPECT_EQ(dp.source, w.http ? "Fronius Symo GEN24 @ 127.0.105.2 (HTTP)" : "Fronius Symo GEN24 @ 127.0.105.2 (Modbus)");
    EXPECT_EQ(dp.ts, 1'700'000'000'000);
  }
  // The label is picked by the value: 0 gives the first text here, and 1 gives "Ja" for
  // battery_grid_charge. The states field carries the whole label table and is absent for a
  // datapoint without labels, such as battery_soc.
  EXPECT_EQ(entry(reg, "wr.backup_mode").label, "Netzbetrieb");
  EXPECT_EQ(entry(reg, "wr.backup_mode").states->size(), 2u);
  EXPECT_EQ(entry(reg, "wr.battery_grid_charge").label, "Ja");
  EXPECT_FALSE(entry(reg, "wr.battery_soc").states);

  // One GET for the five values of one URL, one block read per model.
  EXPECT_EQ(http.hits(qlm_test::kSolarApiPath), 1);
  // requests() returns what was logged since the last call. It has to be called before the second
  // poll, or the exact comparison further down would see the reads of both polls.
  const auto first = modbus.requests();
  // A log line holds unit, function code, start address and register count: unit 1, function 3
  // (read holding registers), 24 registers from 40124. Only these lines are counted here, because
  // the first poll also logs the reads that search for the models.
  EXPECT_EQ(count(first, "read 1 3 40124 24"), 1u);
  EXPECT_EQ(count(first, "read 1 3 40072 50"), 1u);
  EXPECT_EQ(count(first, "read 200 3 40071 105"), 1u);
  // One entry per connection that was used; an empty optional means that the poll met no error on
  // it.
  EXPECT_EQ((state.status), (std::map<std::string, std::optional<std::string>>{{"modbus", std::nullopt},
                                                                                {"solarapi", std::nullopt}}));

  // The model maps are kept: the next poll reads the three blocks and nothing else.
  poll_once(wr, fronius, state, reg);
  // Comparing the whole vector fixes the order of the blocks too and rules out a new search for
  // the SunSpec marker.
  EXPECT_EQ(modbus.requests(),
            (std::vector<std::string>{"read 1 3 40124 24", "read 1 3 40072 50", "read 200 3 40071 105"}));
  EXPECT_EQ(http.hits(qlm_test::kSolarApiPath), 2);

  // The checks work on the stored state and registry entries and come back in a fixed order, which
  // the table below follows.
  const auto results = qlm_devices::checks(wr, fronius, state, reg);
  ASSERT_EQ(results.size(), 5u);
  const std::pair<qlm_devices::CheckState, std::string> want_checks[] = {
      {qlm_devices::CheckState::ok, "Die Solar API antwortet."},
      {qlm_devices::CheckState::ok, "Modbus TCP ist aktiv, Wechselrichter, Speicher und Zähler liefern Werte."},
      {qlm_devices::CheckState::ok, "Derzeit setzt kein anderes System Lade- oder Entladegrenzen."},
      {qlm_devices::CheckState::warn, "Nicht freigegeben: Die Box liest nur und gibt nichts vor."},
      {qlm_devices::CheckState::ok, "Der Speicher darf aus dem Netz geladen werden, wenn es sich rechnet."},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].state, want_checks[i].first) << results[i].id;
    EXPECT_EQ(results[i].text, want_checks[i].second) << results[i].id;
    // Guide steps come exactly with the results that are not ok; a result that is ok has an empty
    // guide.
    EXPECT_EQ(results[i].guide.empty(), results[i].state == qlm_devices::CheckState::ok) << results[i].id;
  }
}

// Each type has its own marker for a missing value: 0xFFFF for uint16, 0x8000 for int16, all ones
// for uint32, 0x80000000 for int32 and 0 for acc32. A block too short for the type gives the same
// empty result instead of an error.
TEST(DecodeRegister, MarkersSignsAndShortBlocks) {
  // The wanted value is 64 bits wide so that both the largest 32-bit counter, 4294967295, and
  // negative values fit.
  struct Case {
    std::vector<std::uint16_t> regs;
    std::size_t at;
    RegType type;
    std::optional<std::int64_t> want;
  };
  // The high word comes first: 0x0001, 0x0000 is 1 * 65536 + 0 = 65536. Signed types use two's
  // complement, so 0x8001 is 32769 - 65536 = -32767. The neighbours of the markers are listed to
  // show that only the exact marker counts as missing.
  const Case cases[] = {
      {{0xFFFF}, 0, RegType::uint16, std::nullopt},
      {{0xFFFE}, 0, RegType::uint16, 65534},
      {{0x8000}, 0, RegType::int16, std::nullopt},
      {{0x8001}, 0, RegType::int16, -32767},
      {{0xFFFF, 0xFFFF}, 0, RegType::uint32, std::nullopt},
      {{0x0001, 0x0000}, 0, RegType::uint32, 65536},
      {{0x8000, 0x0000}, 0, RegType::int32, std::nullopt},
      {{0xFFFF, 0xFFFE}, 0, RegType::int32, -2},
      {{0x0000, 0x0000}, 0, RegType::acc32, std::nullopt},
      {{0xFFFF, 0xFFFF}, 0, RegType::acc32, 4294967295},
      {{7, 0x0001}, 1, RegType::uint16, 1},
      {{7, 0x0001}, 1, RegType::uint32, std::nullopt},  // one register short
      {{7}, 1, RegType::uint16, std::nullopt},          // past the end
      {{}, 5, RegType::int16, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qlm_devices::decode_register(c.regs, c.at, c.type), c.want)
        << json(c.regs).dump() << " at " << c.at << " as " << qlm_devices::reg_type_word(c.type);
  }
}

TEST(DevicePoll, RegistersScaleLabelAndKeepTheOldValueWhenNotAvailable) {
  const std::string host = "127.0.105.5";
  // Laid out from address 100: 1; 0xFFFD, which is -3 as int16; 0 and 500 as one acc32; 0xFFFF and
  // 0xFFFE, which is -2 as int32; 0x0001 and 0x0000, which is 65536; then 1500 and 2305 for the
  // two scaled datapoints at 108 and 109.
  const std::vector<std::uint16_t> image{1, 0xFFFD, 0, 500, 0xFFFF, 0xFFFE, 0x0001, 0x0000, 1500, 2305};
  qlm_test::ModbusPeer peer({{"units", {{"1", {{"holding", {{"100", image}}}}}}}}, host);
  const Template t = test_template("  mb: {type: modbus, port: 1502}\n",
                                   "  - {id: u16, name: Status, unit: '', source: {conn: mb, unit: 1, address: 100, "
                                   "type: uint16}, labels: {'1': Bereit, '2': Lädt}}\n"
                                   "  - {id: i16, name: I16, unit: W, source: {conn: mb, unit: 1, address: 101, type: int16}}\n"
                                   "  - {id: acc, name: Zähler, unit: Wh, source: {conn: mb, unit: 1, address: 102, type: acc32}}\n"
                                   "  - {id: i32, name: I32, unit: W, source: {conn: mb, unit: 1, address: 104, type: int32}}\n"
                                   "  - {id: u32, name: U32, unit: W, source: {conn: mb, unit: 1, address: 106, type: uint32}}\n"
                                   "  - {id: neg, name: Neg, unit: W, source: {conn: mb, unit: 1, address: 108, type: int16, "
                                   "scale: -1}}\n"
                                   "  - {id: volt, name: Spannung, unit: V, source: {conn: mb, unit: 1, address: 109, "
                                   "type: uint16, scale: 0.1}}\n");
  const DeviceConfig d = polled_device(host, peer.port());  // the device's port replaces the template's
  DeviceState state;
  Registry reg;
  qlm_core::set_fake_now_ms(1000);
  poll_once(d, t, state, reg);
  // The raw value is multiplied by the scale: 1500 * -1 = -1500 and 2305 * 0.1 = 230.5. Without a
  // scale it stays as decoded.
  const std::map<std::string, double> first{{"u16", 1},  {"i16", -3},   {"acc", 500},   {"i32", -2},
                                            {"u32", 65536}, {"neg", -1500}, {"volt", 230.5}};
  for (const auto& [id, v] : first) {
    const auto dp = entry(reg, "dev." + id);
    EXPECT_EQ(dp.quality, Quality::ok) << id << ": " << dp.error.value_or("");
    EXPECT_DOUBLE_EQ(dp.value.get<double>(), v) << id;
    EXPECT_EQ(dp.source, "Testgerät @ 127.0.105.5 (Modbus)");
  }
  EXPECT_EQ(entry(reg, "dev.u16").label, "Bereit");
  EXPECT_EQ(entry(reg, "dev.u16").states, (std::map<std::string, std::string>{{"1", "Bereit"}, {"2", "Lädt"}}));

  // The device now reports every value as missing: errors, the old values and times stay.
  auto write = [&](std::uint16_t at, std::vector<std::uint16_t> words) {
    // ASSERT_TRUE returns from the function it stands in, which must return void. Here that is the
    // lambda: a failed write ends the lambda and is reported, but the test goes on.
    ASSERT_TRUE(qlm_core::block_on(qlm_modbus::write_registers(host, peer.port(), 1, at, std::move(words),
                                                               std::chrono::milliseconds(2000))));
  };
  // Writes the marker of each type over addresses 100 to 107. Addresses 108 and 109 are left
  // alone, so neg and volt stay readable in the same poll.
  write(100, {0xFFFF, 0x8000, 0, 0, 0x8000, 0x0000, 0xFFFF, 0xFFFF});
  qlm_core::advance_fake_now_ms(5000);
  poll_once(d, t, state, reg);
  for (const std::string id : {"u16", "i16", "acc", "i32", "u32"}) {
    const auto dp = entry(reg, "dev." + id);
    EXPECT_EQ(dp.quality, Quality::error) << id;
    EXPECT_EQ(dp.error, kNotAvailableText) << id;
    // An entry in error still shows the last good value with the time it was read, 1000. A
    // consumer has to look at the quality to see that the value is old.
    EXPECT_DOUBLE_EQ(dp.value.get<double>(), first.at(id)) << id;
    EXPECT_EQ(dp.ts, 1000) << id;
  }
  // 1000 + 5000 = 6000: a datapoint that was read gets the new time, while its neighbours in error
  // keep theirs.
  EXPECT_EQ(entry(reg, "dev.volt").ts, 6000);
  EXPECT_EQ(state.status.at("mb"), std::nullopt) << "a missing value is no connection error";

  // A value without a label keeps the states table.
  write(100, {12});
  // 12 is a valid reading again but has no entry in the label table, so the value is taken over
  // and the label is dropped rather than kept from the first poll.
  poll_once(d, t, state, reg);
  qlm_core::clear_fake_now_ms();
  const auto u16 = entry(reg, "dev.u16");
  EXPECT_DOUBLE_EQ(u16.value.get<double>(), 12);
  EXPECT_EQ(u16.label, std::nullopt);
  EXPECT_EQ(u16.states->size(), 2u);
}

// The failing datapoint stands before the working one in the template. The later success must not
// clear the connection's error, and the error must not stop the later read.
TEST(DevicePoll, ConnectionKeepsTheFirstErrorOfThePoll) {
  const std::string host = "127.0.105.5";
  // The image holds nothing but address 10, so reading address 11 is answered with Modbus
  // exception 2, illegal data address.
  qlm_test::ModbusPeer peer({{"units", {{"1", {{"holding", {{"10", {7}}}}}}}}}, host);
  const Template t = checked_template(
      "id: test\nname: Testgerät\nmanufacturer: M\ncategory: meter\n"
      "connections: {mb: {type: modbus, port: 1}}\n"
      "datapoints:\n"
      "  - {id: gone, name: Fehlt, unit: W, source: {conn: mb, unit: 1, address: 11, type: uint16}}\n"
      "  - {id: here, name: Da, unit: W, source: {conn: mb, unit: 1, address: 10, type: uint16}}\n"
      "checks:\n"
      "  - {id: found, label: Gefunden, ok_text: Antwortet., test: {kind: conn_ok, conn: mb}, guide: [Kabel prüfen.]}\n");
  // The template names port 1; the poll reaches the peer only because the device's port takes its
  // place.
  const DeviceConfig d = polled_device(host, peer.port());
  DeviceState state;
  Registry reg;
  poll_once(d, t, state, reg);
  const std::string exception2 = "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)";
  EXPECT_EQ(entry(reg, "dev.gone").error, exception2);
  EXPECT_DOUBLE_EQ(entry(reg, "dev.here").value.get<double>(), 7);
  EXPECT_EQ(state.status.at("mb"), exception2);
  // The conn_ok check takes its text from the connection's stored error, so the ok_text does not
  // appear, and the guide of the template is passed on.
  const auto results = qlm_devices::checks(d, t, state, reg);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].state, qlm_devices::CheckState::fail);
  EXPECT_EQ(results[0].text, exception2);
  EXPECT_EQ(results[0].guide, std::vector<std::string>{"Kabel prüfen."});
}

// One block per kind of outcome: a usable scale factor, unusable ones, offsets at the block's end,
// a missing model and a unit without SunSpec. The request log then shows how often the device was
// asked.
TEST(DevicePoll, SunSpecScaleFactorsBlocksAndMissingModels) {
  const std::string host = "127.0.105.7";
  qlm_test::Regs block103(50, 0);
  // Register 1 is the scale factor of register 0: 12345 * 10^-2 = 123.45.
  block103[0] = 12345, block103[1] = static_cast<std::uint16_t>(-2);
  // 0x8000 is the SunSpec marker for a scale factor that is not implemented, so the value 5 beside
  // it can't be used.
  block103[2] = 5, block103[3] = 0x8000;
  // SunSpec scale factors run from -10 to 10; 11 lies just outside and makes the value unavailable
  // instead of scaling it.
  block103[4] = 5, block103[5] = 11;
  qlm_test::Regs block160(8, 0);
  block160[0] = 42;
  qlm_test::SunSpecChain chain;
  chain.model(1, qlm_test::common_block("Heliox", "HX", "1", "2"));
  chain.model(103, block103);
  chain.model(160, block160);
  chain.end();
  // Unit 2 answers, but its image has just one register at address 0 and so no SunSpec marker.
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{},
                            {{"units",
                              {{"1", qlm_test::holding_at(40000, chain.regs())},
                               {"2", {{"holding", {{"0", {1}}}}}}}}},
                            host);
  // Ends right after "type: ", so each use must go on with the register type and close both
  // braces.
  const std::string src = "source: {conn: mb, unit: 1, type: ";
  // The missing model 124 stands first on purpose of the order: its error must stay the
  // connection's status although other_unit reports a different one at the end. With 50 registers
  // the valid offsets are 0 to 49, so offset 50 is past the end both as a value and as a scale
  // factor.
  const Template t = test_template(
      "  mb: {type: modbus, port: 1}\n",
      "  - {id: storage, name: Speicher, unit: '%', " + src + "uint16, model: 124, offset: 0}}\n"
      "  - {id: ac, name: AC, unit: W, " + src + "uint16, model: 103, offset: 0, sf_offset: 1}}\n"
      "  - {id: sf_missing, name: A, unit: W, " + src + "uint16, model: 103, offset: 2, sf_offset: 3}}\n"
      "  - {id: sf_11, name: B, unit: W, " + src + "uint16, model: 103, offset: 4, sf_offset: 5}}\n"
      "  - {id: at_end, name: C, unit: W, " + src + "uint16, model: 103, offset: 50}}\n"
      "  - {id: sf_past_end, name: D, unit: W, " + src + "uint16, model: 103, offset: 0, sf_offset: 50}}\n"
      "  - {id: raw, name: E, unit: W, " + src + "uint16, model: 103, offset: 0, scale: 10}}\n"
      "  - {id: mppt, name: F, unit: W, " + src + "uint16, model: 160, offset: 0}}\n"
      "  - {id: other_unit, name: G, unit: W, source: {conn: mb, unit: 2, type: uint16, model: 103, offset: 0}}\n");
  const DeviceConfig d = polled_device(host, peer.port());
  DeviceState state;
  Registry reg;
  poll_once(d, t, state, reg);

  EXPECT_EQ(entry(reg, "dev.storage").error, "SunSpec-Modell 124 fehlt unter Unit-ID 1");
  EXPECT_DOUBLE_EQ(entry(reg, "dev.ac").value.get<double>(), 123.45);
  for (const std::string id : {"sf_missing", "sf_11", "at_end", "sf_past_end"})
    EXPECT_EQ(entry(reg, "dev." + id).error, kNotAvailableText) << id;
  EXPECT_DOUBLE_EQ(entry(reg, "dev.raw").value.get<double>(), 12345) << "a SunSpec source has no scale";
  EXPECT_DOUBLE_EQ(entry(reg, "dev.mppt").value.get<double>(), 42);
  EXPECT_EQ(entry(reg, "dev.other_unit").error, "Kein SunSpec unter Unit-ID 2");
  EXPECT_EQ(state.status.at("mb"), "SunSpec-Modell 124 fehlt unter Unit-ID 1");

  // The missing model dropped the map, so the unit was walked twice; each block was read once.
  const auto reads = peer.requests();
  // The walk begins with the two marker registers at 40000, so counting this line counts the walks
  // of unit 1: one for model 124, one for the datapoint after it.
  EXPECT_EQ(count(reads, "read 1 3 40000 2"), 2u);
  // The address follows from the chain: 2 marker registers, 2 of header, 66 of common block and 2
  // of header put model 103 at 40072. Its 50 registers and the next header put model 160 at 40124.
  // Seven datapoints share these two blocks.
  EXPECT_EQ(count(reads, "read 1 3 40072 50"), 1u);
  EXPECT_EQ(count(reads, "read 1 3 40124 8"), 1u);
  // The maps are kept per unit ID. Unit 2 had nothing to map and so leaves no entry.
  EXPECT_TRUE(state.models.contains(1));
  EXPECT_FALSE(state.models.contains(2));
}

// Mixes usable fields, unusable fields, a failing URL and datapoints that don't fit their
// connection, all in one poll.
TEST(DevicePoll, JsonValuesOneRequestPerUrlAndTheirErrors) {
  const std::string host = "127.0.105.8";
  // The field u is 2^64 - 1, above the signed 64-bit range, and must arrive as a positive number.
  const qlm_test::HttpPeer http(
      {{"/a",
        {{"body", R"({"v": 1234.56789, "n": -0.0125, "t": true, "s": "12", "l": [1], "z": null,
                     "o": {"k": {"d": 7}}, "u": 18446744073709551615})"}}},
       {"/fail", {{"status", 500}, {"body", "{}"}}}},
      host);
  const std::string web = "source: {conn: web, path: /a, json: ";
  const std::string fail = "source: {conn: web, path: /fail, json: ";
  // The datapoints of /fail stand between those of /a, so one request per URL can't come from
  // neighbouring entries alone.
  const Template t = test_template(
      "  web: {type: http, port: " + std::to_string(http.port()) + "}\n  mb: {type: modbus, port: 502}\n",
      "  - {id: v, name: V, unit: W, " + web + "v}}\n"
      "  - {id: f1, name: F1, unit: W, " + fail + "x}}\n"
      "  - {id: n, name: N, unit: W, " + web + "n}}\n"
      "  - {id: t, name: T, unit: '', " + web + "t}}\n"
      "  - {id: s, name: S, unit: '', " + web + "s}}\n"
      "  - {id: l, name: L, unit: '', " + web + "l}}\n"
      "  - {id: z, name: Z, unit: '', " + web + "z}}\n"
      "  - {id: l0, name: L0, unit: '', " + web + "l.0}}\n"
      "  - {id: d, name: D, unit: W, " + web + "o.k.d, scale: -1}}\n"
      "  - {id: u, name: U, unit: W, " + web + "u}}\n"
      "  - {id: f2, name: F2, unit: W, " + fail + "y}}\n"
      "  - {id: f3, name: F3, unit: W, " + fail + "z}}\n"
      "  - {id: wrong_kind, name: W, unit: W, source: {conn: mb, path: /a, json: v}}\n"
      "  - {id: no_conn, name: X, unit: W, source: {conn: nope, path: /a, json: v}}\n");
  const DeviceConfig d = polled_device(host, 1);  // a device's port never replaces an http port
  DeviceState state;
  Registry reg;
  poll_once(d, t, state, reg);

  // Values are rounded to three decimals: 1234.56789 becomes 1234.568 and -0.0125 becomes -0.013.
  // The truth value true counts as 1, and o.k.d walks two nested objects to 7, which the scale
  // turns into -7.
  const std::map<std::string, double> values{{"v", 1234.568}, {"n", -0.013}, {"t", 1}, {"d", -7},
                                             {"u", 18446744073709551615.0}};
  for (const auto& [id, v] : values) {
    const auto dp = entry(reg, "dev." + id);
    EXPECT_EQ(dp.quality, Quality::ok) << id << ": " << dp.error.value_or("");
    EXPECT_DOUBLE_EQ(dp.value.get<double>(), v) << id;
    EXPECT_EQ(dp.source, "Testgerät @ 127.0.105.8 (HTTP)");
  }
  // A string of digits, a list and a null are reported like a missing field, and a path step such
  // as "0" does not index into a list. The error names the JSON path, not the datapoint id.
  for (const std::string path : {"s", "l", "z", "l.0"})
    EXPECT_EQ(entry(reg, "dev." + std::string(path == "l.0" ? "l0" : path)).error,
              "Feld " + path + " fehlt in der Antwort");
  for (const std::string id : {"f1", "f2", "f3"}) EXPECT_EQ(entry(reg, "dev." + id).error, "HTTP-Fehler 500");
  // A source whose form does not fit its connection, or whose connection does not exist, is left
  // out of the registry entirely instead of getting an error entry.
  EXPECT_FALSE(reg.get("dev.wrong_kind"));
  EXPECT_FALSE(reg.get("dev.no_conn"));
  EXPECT_EQ(http.hits("/a"), 1);
  // The failed answer is reused like a good one: three datapoints, one request.
  EXPECT_EQ(http.hits("/fail"), 1);
  // Comparing the whole map also shows that mb, which no valid datapoint used, gets no status.
  EXPECT_EQ(state.status, (std::map<std::string, std::optional<std::string>>{{"web", "HTTP-Fehler 500"}}));
}

// A device moved to another address is read there from scratch: its SunSpec models are found
// anew, never read at the addresses of the old device.
TEST(DevicePoll, NewHostOrPortDropsTheModelMaps) {
  // The extra model 120 takes 26 registers and a 2-register header, which moves model 103 from
  // 40072 to 40100. With the old map, offset 12 would be read at 40084, inside the filler, and
  // give 0x0101 = 257 instead of the power.
  const auto chain_with = [](std::uint16_t power, bool extra_model) {
    qlm_test::Regs block103(50, 0);
    block103[12] = power;
    qlm_test::SunSpecChain c;
    c.model(1, qlm_test::common_block("Heliox", "HX", "1", "2"));
    if (extra_model) c.model(120, qlm_test::Regs(26, 0x0101));
    c.model(103, block103);
    c.end();
    return json{{"units", {{"1", qlm_test::holding_at(40000, c.regs())}}}};
  };
  const qlm_test::ModbusPeer old_device(chain_with(1111, false), "127.0.105.9", 502);
  qlm_test::ModbusPeer moved(qlm_test::ModbusPeer::LogRequests{}, chain_with(2222, true), "127.0.105.10", 502);
  qlm_test::ModbusPeer new_port(qlm_test::ModbusPeer::LogRequests{}, chain_with(3333, true), "127.0.105.9", 1502);
  const Template t = test_template(
      "  mb: {type: modbus, port: 502}\n",
      "  - {id: ac, name: AC, unit: W, source: {conn: mb, unit: 1, type: uint16, model: 103, offset: 12}}\n");

  struct Case {
    DeviceConfig next;
    qlm_test::ModbusPeer* peer;
    double want;
  };
  // One case changes the host and keeps the port, the other keeps the host and changes the port,
  // so each part must be enough to drop the maps.
  const Case cases[] = {
      {polled_device("127.0.105.10"), &moved, 2222},
      {polled_device("127.0.105.9", 1502), &new_port, 3333},
  };
  // A fresh state per case, because the poll of the old device has to build the map that the
  // second poll must then drop.
  for (const auto& c : cases) {
    DeviceState state;
    Registry reg;
    poll_once(polled_device("127.0.105.9"), t, state, reg);
    // Fatal: if the old device was not read, no map exists and the rest would prove nothing.
    ASSERT_DOUBLE_EQ(entry(reg, "dev.ac").value.get<double>(), 1111);
    poll_once(c.next, t, state, reg);
    const auto dp = entry(reg, "dev.ac");
    EXPECT_EQ(dp.quality, Quality::ok) << c.want << ": " << dp.error.value_or("");
    EXPECT_DOUBLE_EQ(dp.value.get<double>(), c.want);
    const auto reads = c.peer->requests();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), "read 1 3 40000 2") << "the new device is searched first";
    EXPECT_EQ(dp.source, "Testgerät @ " + c.next.host + " (Modbus)");
  }
}

// Runs a whole pass over several devices and checks that a hanging one delays it by a bounded time
// and that the others still get their values.
TEST(DevicePass, DeadHostCostsItsOwnTimeOutsOnly) {
  const std::string good_host = "127.0.105.11";
  const std::string dead_host = "127.0.105.12";
  qlm_test::ModbusPeer peer({{"units", {{"1", {{"holding", {{"0", {230}}}}}}}}}, good_host);
  // Two ports on one host: the Modbus one reaches the poll through the device's port, the HTTP one
  // is written into the template.
  const SilentPort dead_modbus(dead_host);
  const SilentPort dead_http(dead_host);
  std::vector<Template> templates;
  templates.push_back(checked_template(
      "id: dead\nname: Stumm\nmanufacturer: M\ncategory: meter\n"
      "connections: {mb: {type: modbus, port: 502}, web: {type: http, port: " + std::to_string(dead_http.port()) +
      "}}\n"
      "datapoints:\n"
      "  - {id: a, name: A, unit: W, source: {conn: mb, unit: 1, address: 0, type: uint16}}\n"
      "  - {id: b, name: B, unit: W, source: {conn: web, path: /x, json: v}}\n"
      "  - {id: c, name: C, unit: W, source: {conn: web, path: /x, json: w}}\n"
      "checks:\n  - {id: found, label: Gefunden, test: {kind: conn_ok, conn: web}}\n"));
  templates.push_back(checked_template(
      "id: good\nname: Gut\nmanufacturer: M\ncategory: meter\nconnections: {mb: {type: modbus, port: 502}}\n"
      "datapoints:\n  - {id: v, name: Spannung, unit: V, source: {conn: mb, unit: 1, address: 0, type: uint16}}\n"));

  // The silent device comes first, so the good one is listed behind it. The third names a template
  // that does not exist.
  const std::vector<DeviceConfig> devices{polled_device(dead_host, dead_modbus.port(), "dead", "dead"),
                                          polled_device(good_host, peer.port(), "good", "good"),
                                          polled_device(good_host, peer.port(), "gibt-es-nicht", "unknown")};
  qlm_devices::DeviceStates states;
  // A state left over from a device that is not in the list; the pass has to remove it.
  states["removed"] = DeviceState{};
  Registry reg;
  std::map<std::string, std::vector<qlm_devices::CheckResult>> stored;
  const auto store = [&](const std::string& id, std::vector<qlm_devices::CheckResult> r) { stored[id] = std::move(r); };

  const auto start = std::chrono::steady_clock::now();
  qlm_core::block_on(qlm_devices::poll_devices(devices, templates, states, reg, store));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_NE(entry(reg, "dead.a").error->find("Zeitüberschreitung"), std::string::npos) << *entry(reg, "dead.a").error;
  EXPECT_EQ(entry(reg, "dead.b").error, "Keine Verbindung (HTTP)");
  EXPECT_EQ(entry(reg, "dead.c").error, "Keine Verbindung (HTTP)");
  EXPECT_DOUBLE_EQ(entry(reg, "good.v").value.get<double>(), 230);
  // One Modbus and one HTTP time-out of 2.5 s each, the cached URL is not asked again.
  EXPECT_LT(took, std::chrono::milliseconds(2 * 2500 + 2000));

  EXPECT_TRUE(reg.with_prefix("unknown.").empty());
  // Results are stored for the two devices with a template. The good one has no checks, yet store
  // is called for it with an empty list.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("dead").at(0).state, qlm_devices::CheckState::fail);
  EXPECT_EQ(stored.at("dead").at(0).text, "Keine Verbindung (HTTP)");
  EXPECT_TRUE(stored.at("good").empty());
  EXPECT_EQ(states.size(), 2u) << "no state for the removed device or the one without template";
  EXPECT_TRUE(states.contains("dead") && states.contains("good"));
}
