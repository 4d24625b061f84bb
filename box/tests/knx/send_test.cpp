// The send rule, the send loop without an interface, and the link start in the process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "core/app_fixture.hpp"
#include "knx/gas.hpp"
#include "knx/link_start.hpp"
#include "knx/send.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_test/knx_fake.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_box::knx::Mapping;
using qlm_box::knx::SentRecord;
using Clock = std::chrono::steady_clock;

// The table varies just the two values that the send rule depends on; the other fields stay the
// same throughout.
Mapping send_mapping(double min_change, std::uint64_t cyclic_s) {
  return Mapping{"m1", "wr.p", "1/2/3", "9.001", 1.0, min_change, cyclic_s, false};
}

TEST(KnxSendRule, Table) {
  // The record and the instants in the table are counted from one fixed moment, so the result does
  // not depend on how long the test takes.
  const auto t0 = Clock::now();
  // The third member is the outcome of the last send: empty braces mean success, an unexpected
  // value holds the error text.
  const SentRecord ok{20.0, t0, {}};
  const SentRecord failed{20.0, t0, std::unexpected("Keine Bestätigung vom Bus")};
  struct Case {
    const char* what;
    std::optional<SentRecord> last;
    double value;
    Clock::duration after;
    Mapping m;
    bool send;
  };
  // A change counts only when it is greater than min_change, so 20.0 to 20.5 with 0.5 does not
  // send, and only from 10 s after the last record. With min_change 0 a tiny difference is still
  // ignored: 5e-10 does not send, 2e-9 does. The cycle has its own limit, so cyclic 5 repeats an
  // unchanged value after 5 s, while cyclic 0 never repeats a good one. A failed send is tried
  // again from 10 s on, even with cyclic 0.
  const Case cases[] = {
      {"no record", std::nullopt, 20.0, 0s, send_mapping(0.5, 300), true},
      {"change above min_change after 9 s", ok, 21.0, 9s, send_mapping(0.5, 300), false},
      {"change above min_change after 9.9 s", ok, 21.0, 9900ms, send_mapping(0.5, 300), false},
      {"change above min_change after 10 s", ok, 21.0, 10s, send_mapping(0.5, 300), true},
      {"change of exactly min_change", ok, 20.5, 10s, send_mapping(0.5, 300), false},
      {"min_change 0, a change of 2e-9", ok, 20.000000002, 10s, send_mapping(0, 300), true},
      {"min_change 0, a change of 5e-10", ok, 20.0000000005, 10s, send_mapping(0, 300), false},
      {"cyclic 5, unchanged, after 4 s", ok, 20.0, 4s, send_mapping(0, 5), false},
      {"cyclic 5, unchanged, after 5 s", ok, 20.0, 5s, send_mapping(0, 5), true},
      {"cyclic 0, unchanged and ok", ok, 20.0, 3600s, send_mapping(0, 0), false},
      {"failed, unchanged, after 9 s", failed, 20.0, 9s, send_mapping(0, 0), false},
      {"failed, unchanged, after 10 s", failed, 20.0, 10s, send_mapping(0, 0), true},
      {"failed, unchanged, after 20 s", failed, 20.0, 20s, send_mapping(0, 0), true},
      {"an instant before the record", ok, 30.0, -5s, send_mapping(0, 300), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qlm_box::knx::should_send(c.last, c.value, t0 + c.after, c.m), c.send) << c.what;
}

class KnxBox : public AppTest {};

// Without an interface, with sending allowed: each mapping with a number fails once on the
// first tick, and its record holds the text.
TEST_F(KnxBox, SendLoopWithoutAnInterface) {
  qlm_box::Config config;
  config.allow_send = true;
  // m2 names a datapoint that the registry does not have, so it must leave neither a log line nor
  // a record. m3 carries the input mark, which does not keep its value from being sent.
  config.mappings = {Mapping{"m1", "wr.p", "1/2/3", "9.001", 1.0, 0, 300, false},
                     Mapping{"m2", "wr.none", "1/2/4", "9.001", 1.0, 0, 300, false},
                     Mapping{"m3", "wr.soc", "1/2/5", "5.001", 1.0, 0, 300, true}};
  auto app = make_app(config);
  app->registry.set("wr.p", "P", "W", "test", 1200.5);
  app->registry.set("wr.soc", "SoC", "%", "test", 55.3);
  boost::asio::co_spawn(qlm_core::io(), qlm_box::knx::send_loop(app), boost::asio::detached);
  // This leaves time for the first tick but stays well below the 10 s after which a failed send is
  // tried again, so a second line for the same mapping would be an error.
  std::this_thread::sleep_for(1500ms);
  const auto log = log_text();
  EXPECT_NE(log.find("Senden wr.p → 1/2/3: Keine KNX-Schnittstelle eingerichtet"), std::string::npos) << log;
  EXPECT_NE(log.find("Senden wr.soc → 1/2/5: Keine KNX-Schnittstelle eingerichtet"), std::string::npos) << log;
  // The first and the last match are the same place, so there is exactly one. That both could be
  // "not found" is ruled out by the check above.
  EXPECT_EQ(log.find("Senden wr.p"), log.rfind("Senden wr.p"));  // once
  EXPECT_EQ(log.find("wr.none"), std::string::npos);
  // The guard is held to the end of the test, so the loop, which is still running, cannot change
  // the records between the checks.
  const auto rt = app->knx.lock();
  ASSERT_EQ(rt->last_sent.size(), 2u);
  EXPECT_EQ(rt->last_sent.at("m1").outcome, std::unexpected(std::string("Keine KNX-Schnittstelle eingerichtet")));
  EXPECT_DOUBLE_EQ(rt->last_sent.at("m3").value, 55.3);
}

// While sending is not allowed the loop sleeps; the save that allows it wakes it at once.
TEST_F(KnxBox, SendLoopWakesWhenSendingIsAllowed) {
  qlm_box::Config config;
  // allow_send is left at its default, false, so the loop starts in its sleeping state.
  config.mappings = {Mapping{"m1", "wr.p", "1/2/3", "9.001", 1.0, 0, 300, false}};
  auto app = make_app(config);
  app->registry.set("wr.p", "P", "W", "test", 1200.5);
  boost::asio::co_spawn(qlm_core::io(), qlm_box::knx::send_loop(app), boost::asio::detached);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app->knx.lock()->last_sent.empty());
  {
    // The block ends the lock before the wait below, so the loop is free to read the
    // configuration. The flag is set before the save because the save is what wakes the loop.
    auto cfg = app->config.lock();
    cfg->allow_send = true;
    ASSERT_TRUE(qlm_box::save_config(*cfg));
  }
  // The lock is taken anew for a single look and released again, so the loop can write its record
  // between two looks. The wait ends after about 30 s at the latest.
  const auto sent = [&] { return app->knx.lock()->last_sent.count("m1") == 1; };
  for (int i = 0; i < 3000 && !sent(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent());
  EXPECT_NE(log_text().find("Senden wr.p → 1/2/3: Keine KNX-Schnittstelle eingerichtet"), std::string::npos);
}

TEST_F(KnxBox, GroupAddressFile) {
  // A missing file is no error: it gives an empty list.
  EXPECT_EQ(qlm_box::knx::load_gas(), std::vector<qlm_box::knx::GaEntry>{});
  qlm_test::write_text(dir / "gas.json", R"([{"a":"1/2/3","name":"Licht","dpt":"1.001","path":"EG"},{"a":"1/2/4"}])");
  EXPECT_EQ(qlm_box::knx::load_gas(), (std::vector<qlm_box::knx::GaEntry>{{"1/2/3", "Licht", "1.001", "EG"},
                                                                          {"1/2/4", "", std::nullopt, ""}}));
  // A broken, oversized or foreign file: a German error, the file left as it is.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error_part;
  };
  // The cases build on each other. The second stretches the file left by the first to one byte
  // over the limit, and the third has to remove that file before a folder can take its name.
  const Case cases[] = {
      {"cut short", [&] { qlm_test::write_text(dir / "gas.json", R"([{"a":"1/2/3"},)"); }, "gas.json"},
      {"oversized", [&] { std::filesystem::resize_file(dir / "gas.json", qlm_box::knx::kGasFileMaxBytes + 1); },
       "gas.json"},
      {"a folder",
       [&] {
         std::filesystem::remove(dir / "gas.json");
         std::filesystem::create_directory(dir / "gas.json");
       },
       "gas.json"},
  };
  for (const auto& c : cases) {
    c.make();
    const auto list = qlm_box::knx::load_gas();
    // The ASSERT comes first because there is an error text to read only if loading failed.
    ASSERT_FALSE(list) << c.what;
    EXPECT_NE(list.error().find(c.error_part), std::string::npos) << c.what << ": " << list.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "gas.json")) << c.what;
  }
}

// A changed interface replaces the link: the old tunnel is closed, the send records stay.
TEST_F(KnxBox, RestartLinkReplacesTheLink) {
  qlm_test::KnxdPeer knxd(1);
  qlm_box::Config config;
  config.knx = qlm_box::knx::KnxConfig{"127.0.0.1", knxd.port()};
  auto app = make_app(config);
  // This record is put in before any link exists, so finding it after the restart shows that
  // changing links does not clear the records.
  app->knx.lock()->last_sent["m1"] = SentRecord{1.0, Clock::now(), {}};
  qlm_box::knx::restart_link(app);
  const auto connected = [&] {
    for (int i = 0; i < 500; ++i) {
      // The lock lasts for this one look and is released before the sleep, so the link's own work
      // is not held up. After about 5 s without a connection the answer is false.
      if (auto rt = app->knx.lock(); rt->link && rt->link->status().state == "connected") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(connected());

  qlm_test::KnxFake fake;
  app->config.lock()->knx = qlm_box::knx::KnxConfig{"127.0.0.1", fake.port()};
  qlm_box::knx::restart_link(app);
  // connected() alone cannot tell which peer the link talks to, so the fake must first have
  // received a 0x0205 frame from the new link.
  EXPECT_TRUE(fake.wait_for(0x0205, 1));
  ASSERT_TRUE(connected());
  EXPECT_EQ(app->knx.lock()->last_sent.count("m1"), 1u);

  // knxd's one tunnel address is free again for another client.
  const qlm_test::UdpSocket client;
  const qlm_knx::knxip::Endpoint me{qlm_core::Ipv4::of(127, 0, 0, 1), client.port()};
  bool accepted = false;
  // The old tunnel may take a moment to be given up, so a refused or unanswered request is
  // repeated, up to 50 times. The length is checked before the eighth byte is read; 0 there counts
  // as accepted.
  for (int i = 0; i < 50 && !accepted; ++i) {
    client.send_to(knxd.port(), qlm_knx::knxip::connect_request(me, qlm_knx::knxip::kTunnelLinkLayer));
    if (const auto d = client.receive(2000); d && d->bytes.size() >= 8) accepted = d->bytes[7] == 0;
    if (!accepted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(accepted);

  // With no interface configured, the restart only takes the link down: none is left, and the fake
  // must see a 0x0209 frame.
  app->config.lock()->knx.reset();
  qlm_box::knx::restart_link(app);
  EXPECT_FALSE(app->knx.lock()->link);
  EXPECT_TRUE(fake.wait_for(0x0209, 1));
}

}  // namespace
