// SunSpec discovery against a real Modbus TCP server (pymodbus) serving SunSpec register images.
#include "qlm_modbus/sunspec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "qlm_core/runtime.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

using nlohmann::json;
using qlm_test::Regs;
using qlm_test::SunSpecChain;

namespace {

using namespace std::chrono_literals;

// ---- register images (the inverter and meter chains are in qlm_test/sunspec_image.hpp) -------

// Unit 3: a complete model of 300 registers, one whose last 50 registers are missing, then 120.
json long_models_unit() {
  SunSpecChain c;
  Regs common = qlm_test::common_block("Lang", "L", "1", "S");
  common.resize(300, 0);
  c.model(1, common);
  // The value returned by model() is used as the offset of that model's header. It is 304 here,
  // after the marker and the 302 registers of model 1; two header registers and 250 data registers
  // later the gap starts at 556. It ends at 606, where model 120 begins.
  const auto hole_at = c.model(103, Regs(300, 1)) + 2 + 250;
  const auto after = c.model(120, Regs{0, 3000, 0});
  c.end();
  const auto& r = c.regs();
  return {{"holding",
           {{"40000", Regs(r.begin(), r.begin() + static_cast<long>(hole_at))},
            {std::to_string(40000 + after), Regs(r.begin() + static_cast<long>(after), r.end())}}}};
}

// Unit 7: 40 models of one register each and no end marker; a 41st header is not there.
json endless_unit() {
  SunSpecChain c;
  // Each model takes three registers, so cutting off the last three removes exactly the 41st.
  // Reading its header would fail, which shows that a walk ending well never asked for it.
  for (std::uint16_t i = 0; i < 41; ++i) c.model(static_cast<std::uint16_t>(1000 + i), Regs{i});
  const auto& r = c.regs();
  return qlm_test::holding_at(40000, Regs(r.begin(), r.end() - 3));
}

// Unit 8: 120 twice (the later one counts), then a header of length 0, then junk.
json length_zero_unit() {
  // The headers lie at offsets 2, 7, 12 and 19. The two copies of 120 differ in length and
  // position, so the tests can tell which one was kept.
  SunSpecChain c;
  c.model(1, Regs{0x4142, 0, 0});
  c.model(120, Regs{0, 1000, 0});
  c.model(120, Regs{0, 2000, 0, 2100, 0});
  c.model(7, 0, Regs{12, 5});
  return qlm_test::holding_at(40000, c.regs());
}

// Maps each unit id to the register image of one scenario, so a single server covers them all and
// a test chooses its case by unit id alone.
json image() {
  json units = json::object();
  units["1"] = qlm_test::holding_at(40000, qlm_test::inverter_chain().regs());
  units["2"] = qlm_test::holding_at(40000, qlm_test::meter_chain().regs());
  units["3"] = long_models_unit();
  units["4"] = qlm_test::holding_at(50000, SunSpecChain().end().regs());
  units["5"] = qlm_test::holding_at(0, SunSpecChain().end().regs());
  // Marker words swapped; 0 and 50000 hold other content.
  units["6"] = {{"holding", {{"40000", {0x6E53, 0x5375}}, {"0", {0, 0}}, {"50000", {0x5375, 0}}}}};
  units["7"] = endless_unit();
  units["8"] = length_zero_unit();
  // The announced 66 registers put the next header at 40002 + 2 + 66 = 40070, where nothing is
  // served either.
  units["9"] = qlm_test::holding_at(40000, Regs{0x5375, 0x6E53, 1, 66});  // header without block
  // At 50000 a model whose next header would lie past 65535, at 1 after wrapping around.
  units["10"] = {{"holding", {{"50000", {0x5375, 0x6E53, 1, 15533}}, {"0", {0, 999, 3, 0, 0, 0, 0xFFFF, 0}}}}};
  return {{"units", units}};
}

// One server is started for the whole suite and shared by its tests. They only read from it, so
// their order does not matter. Each helper blocks until its coroutine is finished and returns the
// plain result.
class SunSpecPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<qlm_test::ModbusPeer>(image(), "127.0.0.1"); }
  static void TearDownTestSuite() { peer_.reset(); }

  static auto models(std::uint8_t unit) {
    return qlm_core::block_on(qlm_devices::sunspec_models(peer_->host(), peer_->port(), unit));
  }
  static auto walk(std::uint8_t unit) {
    return qlm_core::block_on(qlm_modbus::sunspec(peer_->host(), peer_->port(), unit));
  }
  static auto base(std::uint8_t unit) {
    return qlm_core::block_on(qlm_modbus::find_base(peer_->host(), peer_->port(), unit, 2500ms));
  }

  // Static because the suite set-up runs before any fixture object exists. It is valid only
  // between set-up and tear-down of the suite.
  static std::unique_ptr<qlm_test::ModbusPeer> peer_;
};

std::unique_ptr<qlm_test::ModbusPeer> SunSpecPeer::peer_;

// Throws if the model has no "points" at all, and returns null if only the key is missing, so a
// test can tell an unread block from a left-out value.
json model_point(const json& model, const std::string& key) {
  for (const auto& p : model.at("points"))
    if (p["key"] == key) return p;
  return nullptr;
}

// A host that takes connections and requests but never answers; counts the requests.
class SilentHost {
 public:
  // Binds to port 0 so that the system picks a free one, then reads the number back. The thread
  // starts last, once the socket and the port it depends on are set; clients can already queue up
  // from listen onwards.
  SilentHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the sockets are closed, since it uses conns_ without a lock.
  // It notices the stop flag after at most one poll wait of 20 ms when nothing arrives.
  ~SilentHost() {
    stop_ = true;
    thread_.join();
    for (const int c : conns_)
      if (c >= 0) close(c);
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Requests seen so far: every complete frame by the length in its header.
  int requests() const { return requests_; }

 private:
  void run() {
    std::vector<std::string> bufs;
    while (!stop_) {
      // Rebuilt on each pass with the listener at index 0, so entry i belongs to conns_[i - 1] and
      // bufs[i - 1]. A connection accepted below is not in this list yet and gets read on the next
      // pass.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const int c : conns_) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        conns_.push_back(accept(fd_, nullptr, nullptr));
        bufs.emplace_back();
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char tmp[512];
        const auto n = read(fds[i].fd, tmp, sizeof tmp);
        // Closed by the client, or a read error. The slot is kept with -1 instead of being erased,
        // because erasing would shift the indexes that tie connections to their buffers.
        if (n <= 0) {
          close(conns_[i - 1]);
          conns_[i - 1] = -1;  // poll skips it from now on
          continue;
        }
        auto& b = bufs[i - 1];
        b.append(tmp, static_cast<std::size_t>(n));
        // TCP may split a request or join several, so bytes are collected per connection. Six
        // bytes are enough to see the length field at 4 and 5; a length of 6 makes a frame of 12
        // bytes. An incomplete frame waits for more data and is not counted.
        while (b.size() >= 6) {
          const std::size_t frame = 6 + (static_cast<unsigned char>(b[4]) << 8 | static_cast<unsigned char>(b[5]));
          if (b.size() < frame) break;
          b.erase(0, frame);
          ++requests_;
        }
      }
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> conns_;
  // Atomic because the server thread writes it while the test thread reads it; stop_ goes the
  // other way.
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(SunSpecPeer, ModelMapOfInverterAndMeter) {
  const auto inv = models(1);
  ASSERT_TRUE(inv) << inv.error();
  // Each model has two entries: its id gives the address of the first data register, and the id
  // with 0x8000 added gives the length. Model 1 has its header at 40002, so its data starts at
  // 40004; 66 registers later comes the next header at 40070, hence 40072 for 103.
  const qlm_modbus::ModelMap want = {{1, 40004},   {0x8001, 66}, {103, 40072}, {0x8067, 50}, {120, 40124},
                                     {0x8078, 26}, {124, 40152}, {0x807C, 24}, {160, 40178}, {0x80A0, 48}};
  EXPECT_EQ(*inv, want);

  const auto meter = models(2);
  ASSERT_TRUE(meter) << meter.error();
  EXPECT_EQ(*meter, (qlm_modbus::ModelMap{{1, 40004}, {0x8001, 65}, {203, 40071}, {0x80CB, 105}}));
}

TEST_F(SunSpecPeer, IdentityFromTheCommonModel) {
  ASSERT_EQ(base(1), 40000);
  const auto id = qlm_core::block_on(qlm_modbus::identify(peer_->host(), peer_->port(), 1, 40000, 1500ms));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->dump(), R"({"manufacturer":"Heliox Energie","model":"HX-10","serial":"HX10-0042","version":"2.4.1"})");

  // Marker and header there, the block not: no identity at all.
  ASSERT_EQ(base(9), 40000);
  EXPECT_FALSE(qlm_core::block_on(qlm_modbus::identify(peer_->host(), peer_->port(), 9, 40000, 1500ms)));
}

TEST_F(SunSpecPeer, WalkOfTheInverter) {
  const auto doc = walk(1);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["base"], 40000);
  EXPECT_EQ((*doc)["unit"], 1);
  const auto& ms = (*doc)["models"];
  ASSERT_EQ(ms.size(), 5u);
  struct Want {
    int id, len, addr;
    std::string name;
    bool points;
  };
  // Here addr is the header's address, two below the data address that the model map gives. Model
  // 124 is listed with its name but without points, as it has no decoder.
  const Want want[] = {{1, 66, 40002, "Gerätedaten", true},
                       {103, 50, 40070, "Wechselrichter dreiphasig", true},
                       {120, 26, 40122, "Typenschild", true},
                       {124, 24, 40150, "Speicher", false},
                       {160, 48, 40176, "MPP-Tracker (Strings)", true}};
  for (std::size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i]["id"], want[i].id);
    EXPECT_EQ(ms[i]["len"], want[i].len);
    EXPECT_EQ(ms[i]["addr"], want[i].addr);
    EXPECT_EQ(ms[i]["name"], want[i].name);
    EXPECT_EQ(ms[i].contains("points"), want[i].points) << want[i].id;
  }
  EXPECT_EQ(model_point(ms[0], "Hersteller")["value"], "Heliox Energie");
  EXPECT_EQ(model_point(ms[0], "Geräteadresse")["value"], 1.0);
  EXPECT_EQ(model_point(ms[1], "Leistung AC").dump(),
            R"({"key":"Leistung AC","off":12,"sf":-1,"type":"int16","unit":"W","value":250.0})");
  EXPECT_EQ(model_point(ms[1], "Spannung L2-L3")["value"], 400.2);
  EXPECT_EQ(model_point(ms[1], "Energie gesamt")["value"], 100000.0);
  EXPECT_EQ(model_point(ms[1], "Zustand")["value"], "Einspeisung (MPP)");
  EXPECT_EQ(model_point(ms[1], "Ereignisse")["value"], json({"Übertemperatur"}));
  EXPECT_TRUE(model_point(ms[1], "Temperatur Kühlkörper").is_null());
  EXPECT_TRUE(model_point(ms[1], "Zustand (Hersteller)").is_null());
  EXPECT_EQ(model_point(ms[2], "Nennleistung")["value"], 5000.0);
  EXPECT_EQ(model_point(ms[4], "Ost: Strom")["value"], 8.12);
  EXPECT_EQ(model_point(ms[4], "String 2: Leistung")["value"], 3168.0);
  // Keys in byte order, as the command prints them.
  EXPECT_TRUE(doc->dump().starts_with(R"({"base":40000,"models":[{"addr":40002,"id":1,"len":66,"name":"Gerätedaten","points":)"));
}

TEST_F(SunSpecPeer, WalkOfTheMeterOnItsOwnUnit) {
  const auto doc = walk(2);
  ASSERT_TRUE(doc) << doc.error();
  const auto& meter = (*doc)["models"][1];
  EXPECT_EQ(meter["name"], "Zähler dreiphasig");
  EXPECT_EQ(model_point(meter, "Leistung gesamt")["value"], -1500.0);
  EXPECT_EQ(model_point(meter, "Leistung L3")["value"], -500.0);
  EXPECT_EQ(model_point(meter, "Frequenz")["value"], 50.01);
  EXPECT_EQ(model_point(meter, "Energie Einspeisung")["value"], 12345.0);
  EXPECT_EQ(model_point(meter, "Energie Bezug")["value"], 54321.0);
}

TEST_F(SunSpecPeer, LongBlocksAreReadInChunksAndAFailedChunkDropsOnlyThePoints) {
  const auto doc = walk(3);
  ASSERT_TRUE(doc) << doc.error();
  const auto& ms = (*doc)["models"];
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(model_point(ms[0], "Hersteller")["value"], "Lang");  // 300 registers: 125 + 125 + 50
  // The gap lies in the last chunk, registers 250 to 299. The 250 registers already read are not
  // decoded on their own: the model stays in the list without points, and the walk goes on to the
  // header at 40606.
  EXPECT_EQ(ms[1].dump(), R"({"addr":40304,"id":103,"len":300,"name":"Wechselrichter dreiphasig"})");
  EXPECT_EQ(model_point(ms[2], "Nennleistung")["value"], 3000.0);
}

TEST_F(SunSpecPeer, BaseSearch) {
  EXPECT_EQ(base(1), 40000);
  EXPECT_EQ(base(4), 50000);  // after two exception replies
  EXPECT_EQ(base(5), 0);
  // The marker needs both words in the right order: 0x5375 followed by 0 at 50000 is not enough.
  EXPECT_EQ(base(6), std::nullopt);  // swapped words, then other content
  // A marker followed directly by the end model is a success with an empty map, not an error.
  const auto empty_chain = models(4);
  ASSERT_TRUE(empty_chain) << empty_chain.error();
  EXPECT_TRUE(empty_chain->empty());
}

TEST_F(SunSpecPeer, NoMarkerTexts) {
  // The two entry points word this failure differently: the model map gives the short text, the
  // walk also names the addresses tried.
  EXPECT_EQ(models(6).error(), "Kein SunSpec unter Unit-ID 6");
  EXPECT_EQ(walk(6).error(),
            "Kein SunSpec unter Unit-ID 6 gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht vorhanden)");
}

TEST_F(SunSpecPeer, ChainWithoutEndStopsAfterFortyHeaders) {
  const auto map = models(7);
  ASSERT_TRUE(map) << map.error();
  // Forty models with two entries each. The last one, 1039, has its data at 40002 + 39 x 3 + 2 =
  // 40121.
  EXPECT_EQ(map->size(), 80u);
  EXPECT_EQ(map->at(1039), 40002 + 39 * 3 + 2);
  EXPECT_FALSE(map->contains(1040));
  const auto doc = walk(7);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["models"].size(), 40u);
}

TEST_F(SunSpecPeer, LengthZeroEndsTheChainAndTheLaterDuplicateWins) {
  const auto map = models(8);
  ASSERT_TRUE(map) << map.error();
  // The map can hold only one entry per id, so the second 120 replaces address and length of the
  // first. The walk returns a list and keeps both, which makes three models with the first one.
  // The header of length 0 appears in neither.
  EXPECT_EQ(*map, (qlm_modbus::ModelMap{{1, 40004}, {0x8001, 3}, {120, 40014}, {0x8078, 5}}));
  const auto doc = walk(8);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["models"].size(), 3u);
}

TEST_F(SunSpecPeer, ChainEndsAtTheTopOfTheAddressSpace) {
  const auto map = models(10);
  ASSERT_TRUE(map) << map.error();
  // The next header would be at 50002 + 2 + 15533 = 65537, which is 1 in 16 bits. Unit 10 serves a
  // plausible model 999 there, so a wrapped address would show up as an extra entry.
  EXPECT_EQ(*map, (qlm_modbus::ModelMap{{1, 50004}, {0x8001, 15533}}));
  const auto doc = walk(10);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->at("models").dump(), R"([{"addr":50002,"id":1,"len":15533,"name":"Gerätedaten"}])");
}

// A header that cannot be read makes the chain's length unknown, so the model found before it is
// not returned either. This differs from a failed block read, which costs only the points. Both
// entry points pass on the same error text.
TEST_F(SunSpecPeer, FailedHeaderReadFailsTheWholeWalk) {
  // Unit 9: the block of model 1 is missing, so is the next header at 40070.
  const auto map = models(9);
  const auto doc = walk(9);
  ASSERT_FALSE(map);
  ASSERT_FALSE(doc);
  EXPECT_FALSE(doc.error().empty());
  EXPECT_EQ(doc.error(), map.error());
}

TEST(SunSpecSilent, FindBaseGivesUpAfterOneTimeOut) {
  SilentHost host;
  EXPECT_EQ(qlm_core::block_on(qlm_modbus::find_base("127.0.0.1", host.port(), 1, 300ms)), std::nullopt);
  // An exception reply moves the search on to the next address, but silence ends it. Without that
  // rule a dead unit would cost three time-outs and three requests.
  EXPECT_EQ(host.requests(), 1);
}

TEST(SunSpecSilent, WalkGivesUpAfterOneTimeOut) {
  SilentHost host;
  const auto doc = qlm_core::block_on(qlm_modbus::sunspec("127.0.0.1", host.port(), 1));
  ASSERT_FALSE(doc);
  // The walk does not tell silence from a missing marker: the text is the same as for a unit that
  // answered at all three addresses.
  EXPECT_EQ(doc.error(),
            "Kein SunSpec unter Unit-ID 1 gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht vorhanden)");
  EXPECT_EQ(host.requests(), 1);
}

TEST(SunSpecSilent, ModelMapAsksASilentUnitOnce) {
  SilentHost host;
  const auto map = qlm_core::block_on(qlm_devices::sunspec_models("127.0.0.1", host.port(), 1));
  ASSERT_FALSE(map);
  // Unlike the walk, the model map reports the time-out as such.
  EXPECT_EQ(map.error(), "Keine Antwort von Unit-ID 1 (Zeitüberschreitung)");
  EXPECT_EQ(host.requests(), 1);
}

TEST(SunSpecSilent, RefusedConnection) {
  const auto port = qlm_test::free_port();  // nobody listens there
  // A refused connection is not an error of its own for the search: it yields no base, and the
  // walk then gives its usual text for a missing marker.
  EXPECT_EQ(qlm_core::block_on(qlm_modbus::find_base("127.0.0.1", port, 1, 300ms)), std::nullopt);
  EXPECT_EQ(qlm_core::block_on(qlm_modbus::sunspec("127.0.0.1", port, 1)).error(),
            "Kein SunSpec unter Unit-ID 1 gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht vorhanden)");
}
