// The receive loop in the process, through the scripted interface (which chooses the sender),
// and through a channel fed by hand (no link); the monitor's value texts; the state object.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "core/app_fixture.hpp"
#include "knx/link_start.hpp"
#include "knx/receive.hpp"
#include "knx/state.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_knx/knxip.hpp"
#include "qlm_test/knx_fake.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_box::knx::Mapping;
using qlm_knx::knxip::Telegram;
using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

// A received telegram as the link hands it on; the TPDU from its APCI octets on.
Telegram telegram(std::uint16_t src, std::uint16_t dst, Bytes tpdu) {
  const auto cemi = [&] {
    Bytes b{0x29, 0x00, 0xBC, 0xE0, static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(src),
            static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), static_cast<std::uint8_t>(tpdu.size() - 1)};
    b.insert(b.end(), tpdu.begin(), tpdu.end());
    return b;
  }();
  return std::get<Telegram>(*qlm_knx::knxip::parse_cemi(cemi));
}

std::uint16_t ga(const char* text) { return *qlm_knx::knxip::parse_ga(text); }
std::uint16_t pa(int area, int line, int dev) { return static_cast<std::uint16_t>(area << 12 | line << 8 | dev); }

TEST(KnxMonitorValue, Table) {
  const Bytes write = {0x00, 0x80};
  const auto with = [&](Bytes head, Bytes data) {
    head.insert(head.end(), data.begin(), data.end());
    return telegram(pa(1, 1, 9), ga("1/2/3"), head);
  };
  struct Case {
    std::optional<std::string> dpt;
    Telegram t;
    std::string value;
  };
  const Case cases[] = {
      {"DPST-9-1", with(write, {0x0C, 0x33}), "21.5 (9.001)"},
      {"DPT-9", with(write, {0x0C, 0x33}), "21.5 (9.xxx)"},
      {"DPST-9-1", with({0x00, 0x40}, {0x0C, 0x33}), "21.5 (9.001)"},
      {"1.001", telegram(pa(1, 1, 9), ga("1/2/3"), {0x00, 0x81}), "1 (1.001)"},
      {std::nullopt, telegram(pa(1, 1, 9), ga("1/2/3"), {0x00, 0x81}), "$01"},
      {"DPST-16-0", with(write, {0x0C, 0x1A}), "0C 1A"},
      {"9.001", with(write, {0x7F, 0xFF}), "7F FF"},       // the invalid marker
      {"DPST-9-1", telegram(pa(1, 1, 9), ga("1/2/3"), {0x00, 0x00}), ""},  // a read
      {"DPST-14-56", with(write, {0x43, 0x7A, 0x00, 0x00}), "250 (14.056)"},
      {"9.001", with(write, {}), "$00"},  // too short for the type
  };
  for (const auto& c : cases) EXPECT_EQ(qlm_box::knx::monitor_value(c.dpt, c.t), c.value) << c.value;
}

class KnxReceive : public ClockedAppTest {
 protected:
  // Interfaces of the box's own address 1.1.5 (the fake's tunnel address).
  static constexpr std::uint16_t kOwn = 0x1105;

  qlm_box::Config config(std::uint16_t port) {
    qlm_box::Config c;
    c.knx = qlm_box::knx::KnxConfig{"127.0.0.1", port};
    c.mappings = {Mapping{"m1", "quillmere.wallbox_max_current", "1/2/6", "5.010", 1.0, 0, 0, true},
                  Mapping{"m2", "wr.p", "1/2/7", "9.024", 1.0, 0, 0, false},
                  Mapping{"m3", "quillmere.wallbox_mode", "1/2/7", "5.010", 1.0, 0, 0, true},
                  Mapping{"m4", "quillmere.wallbox_max_current", "01/2/8", "5.010", 1.0, 0, 0, true}};
    c.energy.extra_pv = qlm_box::energy::ExtraPv{"Garage", "knx", "1/2/7", "9.024"};
    c.energy.params.max_current_a = 10;
    c.energy.params.mode = qlm_mod_energy::Mode::fast;
    return c;
  }

  std::vector<std::string> knx_decisions() {
    std::vector<std::string> out;
    for (auto& row : decision_rows(*app))
      if (row.starts_with("knx | ")) out.push_back(row.substr(6));
    return out;
  }
  double max_current() { return app->config.lock()->energy.params.max_current_a; }
  std::size_t monitor_size() { return app->knx.lock()->monitor.size(); }

  // Sends the cEMI frame through the fake, then a read of 31/7/255, and waits until the read
  // is in the monitor: the frame before it has been handled whole.
  void through(qlm_test::KnxFake& fake, const Telegram& t) {
    const std::size_t before = monitor_size();
    fake.send_tunnelling(t.raw);
    fake.send_tunnelling(telegram(pa(15, 15, 1), ga("31/7/255"), {0x00, 0x00}).raw);
    for (int i = 0; i < 500 && monitor_size() < before + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(monitor_size(), before + 2);
  }

  std::shared_ptr<qlm_box::App> app;
};

TEST_F(KnxReceive, ThroughTheInterface) {
  qlm_test::KnxFake fake;
  app = make_app(config(fake.port()));
  qlm_box::knx::restart_link(app);
  for (int i = 0; i < 500; ++i) {
    if (auto rt = app->knx.lock(); rt->link->status().state == "connected") break;
    std::this_thread::sleep_for(10ms);
  }
  const auto write_a = [](std::uint8_t v) { return Bytes{0x00, 0x80, v}; };

  // The box's own address writing to an input mapping sets nothing; another device does.
  through(fake, telegram(kOwn, ga("1/2/6"), write_a(16)));
  EXPECT_EQ(max_current(), 10);
  EXPECT_TRUE(knx_decisions().empty());
  through(fake, telegram(pa(1, 1, 9), ga("1/2/6"), write_a(16)));
  EXPECT_EQ(max_current(), 16);
  EXPECT_EQ(knx_decisions(), (std::vector<std::string>{"Höchster Ladestrom: 16 A | Vom KNX gesetzt (Gerät 1.1.9)."}));

  // A foreign sender on an output mapping: one decision, none for its repeats, a new one for a
  // third device. The input mapping behind it on the same address is never used.
  const std::string second = "Zweiter Sender auf 1/2/7 | Gerät 1.1.20 sendet ebenfalls auf 1/2/7, die auch die Box "
                             "beschreibt. Vermutlich ist eine alte Integration noch aktiv; dort abschalten oder eine "
                             "andere Adresse wählen.";
  through(fake, telegram(pa(1, 1, 20), ga("1/2/7"), {0x00, 0x80, 0x00, 0x01}));
  through(fake, telegram(pa(1, 1, 20), ga("1/2/7"), {0x00, 0x80, 0x00, 0x01}));
  EXPECT_EQ(knx_decisions().size(), 2u);
  EXPECT_EQ(knx_decisions().back(), second);
  // A response from a third device: the check and the extra PV reading (21.5 kW).
  through(fake, telegram(pa(1, 1, 21), ga("1/2/7"), {0x00, 0x40, 0x0C, 0x33}));
  EXPECT_EQ(knx_decisions().size(), 3u);
  EXPECT_NE(knx_decisions().back().find("Gerät 1.1.21 sendet"), std::string::npos);
  EXPECT_EQ(app->registry.number("quillmere.extra_pv_power"), 21500);
  EXPECT_EQ(app->config.lock()->energy.params.mode, qlm_mod_energy::Mode::fast);
  {
    auto rt = app->knx.lock();
    EXPECT_EQ(rt->other_senders.at("1/2/7").src, "1.1.21");
    EXPECT_EQ(rt->other_senders.at("1/2/7").ts, kT0);
  }

  // A response to an input mapping sets nothing; a mapping stored as "01/2/8" takes 1/2/8.
  through(fake, telegram(pa(1, 1, 9), ga("1/2/6"), {0x00, 0x40, 20}));
  EXPECT_EQ(max_current(), 16);
  through(fake, telegram(pa(1, 1, 9), ga("1/2/8"), write_a(20)));
  EXPECT_EQ(max_current(), 20);
  // Out of range: the setting's refusal is the decision.
  through(fake, telegram(pa(1, 1, 9), ga("1/2/8"), write_a(40)));
  EXPECT_EQ(knx_decisions().back(), "Befehl auf 1/2/8 nicht ausgeführt | Ladestrom 40 A außerhalb 6–32 A");
  EXPECT_EQ(knx_decisions().size(), 5u);
}

TEST_F(KnxReceive, WithoutALinkNoSecondSenderCheck) {
  app = make_app(config(1));
  auto [feed, receiver] = qlm_knx::link::telegram_channel();
  boost::asio::co_spawn(qlm_core::io(), qlm_box::knx::receive_loop(app, std::move(receiver)), boost::asio::detached);
  feed.push(telegram(pa(1, 1, 20), ga("1/2/7"), {0x00, 0x80, 0x00, 0x01}));
  feed.push(telegram(pa(1, 1, 9), ga("1/2/6"), {0x00, 0x80, 12}));
  for (int i = 0; i < 500 && monitor_size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(monitor_size(), 2u);
  // The setting is taken before its decision is recorded: wait for both.
  for (int i = 0; i < 500 && (max_current() != 12 || knx_decisions().empty()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(max_current(), 12);
  EXPECT_EQ(knx_decisions(), (std::vector<std::string>{"Höchster Ladestrom: 12 A | Vom KNX gesetzt (Gerät 1.1.9)."}));
  EXPECT_TRUE(app->knx.lock()->other_senders.empty());
}

TEST_F(KnxReceive, StateTable) {
  qlm_box::Config c;
  c.allow_send = true;
  c.mappings = {Mapping{"m1", "wr.p", "1/2/3", "9.024", 0.001, 0.5, 60, false},
                Mapping{"m2", "wr.q", "01/2/4", "DPST-9-1", 1.0, 0, 0, true}};
  app = make_app(c);
  qlm_test::write_text(dir / "ets-projekt.json", R"({"name":"Haus","imported":5,"count":2})");
  {
    auto rt = app->knx.lock();
    rt->gas = {{"1/2/3", "Leistung PV", "DPST-9-24", "Energie"}, {" 1/2/4", "Temperatur", std::nullopt, ""}};
    rt->last_sent["m1"] = {1.25, std::chrono::steady_clock::now() - 3s, std::unexpected("Keine KNX-Schnittstelle eingerichtet")};
    rt->other_senders["1/2/3"] = {"1.1.20", kT0 - 25 * 3'600'000};
    rt->other_senders["1/2/4"] = {"1.1.21", kT0 - 86'399'999};
    rt->monitor.push_front({kT0, "1.1.9", "1/2/9", "", "Schreiben", "$01"});
  }
  const json s = qlm_box::knx::state(*app);
  EXPECT_EQ(s.dump(),
            R"({"allow_send":true,"ga_count":2,"interface":null,"mappings":[)"
            R"({"cyclic_s":60,"datapoint":"wr.p","dpt":"9.024","factor":0.001,"ga":"1/2/3","ga_name":"Leistung PV","id":"m1","input":false,)"
            R"("last":{"ago_s":3,"error":"Keine KNX-Schnittstelle eingerichtet","value":1.25},"min_change":0.5,"other_sender":null},)"
            R"({"cyclic_s":0,"datapoint":"wr.q","dpt":"DPST-9-1","factor":1.0,"ga":"01/2/4","ga_name":"Temperatur","id":"m2","input":true,)"
            R"("last":null,"min_change":0.0,"other_sender":{"src":"1.1.21","ts":1699913640001}}],)"
            R"("monitor":[{"ga":"1/2/9","kind":"Schreiben","name":"","src":"1.1.9","ts":1700000040000,"value":"$01"}],)"
            R"("project":{"count":2,"imported":5,"name":"Haus"},"status":null})");

  // A broken summary, and a link: the status object.
  qlm_test::write_text(dir / "ets-projekt.json", R"({"name":)");
  EXPECT_EQ(qlm_box::knx::state(*app)["project"], nullptr);
  app->config.lock()->knx = qlm_box::knx::KnxConfig{"127.0.0.1", 9};
  qlm_box::knx::restart_link(app);
  const json linked = qlm_box::knx::state(*app);
  EXPECT_EQ(linked["interface"], json({{"host", "127.0.0.1"}, {"port", 9}}));
  EXPECT_EQ(linked["status"]["host"], "127.0.0.1");
  app->config.lock()->knx.reset();
  qlm_box::knx::restart_link(app);
}

}  // namespace
