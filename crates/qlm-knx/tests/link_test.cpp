// The tunnelling link against a scripted fake interface (what a real server cannot be made to
// do) and against knxd, with shortened time limits.
#include "qlm_knx/link.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "hex.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_knx/dpt.hpp"
#include "qlm_test/knx_fake.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace std::chrono_literals;
using qlm_knx::knxip::GroupValue;
using qlm_knx::knxip::Telegram;
using qlm_knx::link::Link;
using qlm_knx::link::LinkStatus;
using qlm_knx::link::SendKind;
using qlm_knx::link::SendResult;
using qlm_knx::link::Timings;
using qlm_knx::test::hex;
using qlm_knx::test::hex_text;
using qlm_test::KnxFake;
using qlm_test::KnxFakeScript;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kConnect = 0x0205, kState = 0x0207, kDisconnect = 0x0209, kDisconnectResponse = 0x020A,
                        kTunnelling = 0x0420, kAck = 0x0421;

// Short enough for quick tests, long enough for a busy machine.
Timings fast() {
  Timings t;
  t.connect_response = 1000ms;
  t.ack = 400ms;
  t.confirm = 1000ms;
  t.gap = 300ms;
  t.tick = 5ms;
  // A connection sees a heartbeat now and then; an answer a busy machine delays does not end it.
  t.heartbeat = 2000ms;
  t.heartbeat_answer = 1000ms;
  t.closing_pause = 20ms;
  // A failed connection stays "retrying" for 2 s: long enough for a row to see it on a busy machine.
  t.first_wait = 2000ms;
  t.max_wait = 4000ms;
  return t;
}

// For rows that follow the growing wait over several attempts.
Timings quick_retries(Timings t) {
  t.first_wait = 100ms;
  t.max_wait = 800ms;
  return t;
}

// For many sends: 1 ms after a confirmation to the next.
Timings quick_sends() {
  Timings t = fast();
  t.gap = 1ms;
  return t;
}

// Beside a flood the fake's sender takes a core of its own, which a busy machine may not have to
// spare: the interface's answers get the time they get from knxd, as the claim is that they
// come through at all.
Timings quick_sends_in_a_flood() {
  Timings t = quick_sends();
  t.ack = 2000ms;
  t.confirm = 3000ms;
  t.heartbeat_answer = 3000ms;
  return t;
}

// For what the heartbeat itself does: one every 400 ms.
Timings heartbeats(std::chrono::milliseconds answer_within) {
  Timings t = fast();
  t.heartbeat = 400ms;
  t.heartbeat_answer = answer_within;
  return t;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A started link with every received telegram collected.
struct Started {
  Started(const std::string& host, std::uint16_t port, Timings t = fast()) {
    auto [link_, rx] = Link::start(host, port, t);
    link.emplace(std::move(link_));
    boost::asio::co_spawn(qlm_core::io(), collect(std::move(rx), state), boost::asio::detached);
  }
  struct State {
    std::mutex m;
    std::vector<Telegram> telegrams;
    bool ended = false;
  };
  static boost::asio::awaitable<void> collect(qlm_knx::link::TelegramReceiver rx, std::shared_ptr<State> s) {
    while (auto t = co_await rx.next()) {
      std::lock_guard lock(s->m);
      s->telegrams.push_back(std::move(*t));
    }
    std::lock_guard lock(s->m);
    s->ended = true;
  }
  // Sends start in the order of the calls.
  std::future<SendResult> send(std::uint16_t ga, SendKind kind, GroupValue v) {
    return boost::asio::co_spawn(order, link->send(ga, kind, std::move(v)), boost::asio::use_future);
  }
  std::future<SendResult> write(std::uint8_t value = 1) { return send(0x0A03, SendKind::Write, GroupValue::of_short(value)); }
  LinkStatus status() const { return link->status(); }
  bool wait_state(const std::string& state, std::chrono::milliseconds limit = 5000ms) const {
    return eventually([&] { return status().state == state; }, limit);
  }
  std::vector<Telegram> telegrams() const {
    std::lock_guard lock(state->m);
    return state->telegrams;
  }
  bool ended() const {
    std::lock_guard lock(state->m);
    return state->ended;
  }
  std::optional<Link> link;
  boost::asio::strand<boost::asio::io_context::executor_type> order = boost::asio::make_strand(qlm_core::io());
  std::shared_ptr<State> state = std::make_shared<State>();
};

std::string answer(std::future<SendResult>& f, std::chrono::milliseconds limit = 5000ms) {
  if (f.wait_for(limit) != std::future_status::ready) return "(no answer)";
  const auto r = f.get();
  return r ? "ok" : r.error();
}

// The fake stamps a datagram when its thread takes it, which a busy machine delays.
constexpr long long kSlack = 30;

long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A group write from 1.1.1 to 1/2/5 with the short value 1, and one to the individual address 1.1.5.
const Bytes kGroupInd = hex("29 00 BC E0 11 01 0A 05 01 00 81");
const Bytes kIndividualInd = hex("29 00 BC 60 11 01 11 05 01 00 81");

struct Row {
  const char* what;
  KnxFakeScript script;
  std::function<void(KnxFake&, Started&)> check;
  std::string host = "127.0.0.1";
  Timings timings = fast();
};

TEST(LinkFake, Table) {
  const auto ok_script = KnxFakeScript{};
  auto with = [&](auto f) {
    KnxFakeScript s = ok_script;
    f(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"no answer: the waits grow 2, 4, 8 (scaled)", with([](auto& s) { s.answer_connect = false; }),
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(fake.wait_for(kConnect, 4, 10000));
         EXPECT_EQ(l.status().message, "Keine Antwort von 127.0.0.1:" + std::to_string(fake.port()));
         const auto c = fake.of_service(kConnect);
         EXPECT_GE(ms_between(c[0].at, c[1].at), 1000 + 100 - kSlack);
         EXPECT_GE(ms_between(c[1].at, c[2].at), 1000 + 200 - kSlack);
         EXPECT_GE(ms_between(c[2].at, c[3].at), 1000 + 400 - kSlack);
       },
       "127.0.0.1", quick_retries(fast())},
      {"a host name", ok_script,
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Ungültige IP-Adresse der KNX-Schnittstelle");
         EXPECT_TRUE(fake.received().empty());
       },
       "localhost"},
      {"a host text of 16 bytes", ok_script,
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Ungültige IP-Adresse der KNX-Schnittstelle");
       },
       "127.000.000.001 "},
      {"refused", with([](auto& s) { s.connect_status = 0x24; }),
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Verbindung abgelehnt: Keine freien Tunnel mehr (alle belegt) (0x24)");
       }},
      {"status 0 without a CRD", with([](auto& s) { s.crd = false; }),
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         EXPECT_EQ(l.status().tunnel_pa, "");
       }},
      {"ACK after 30 ms, confirmation after 60 ms", with([](auto& s) { s.ack_delay_ms = 30, s.confirm_delay_ms = 60; }),
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         EXPECT_EQ(l.status().tunnel_pa, "1.1.5");
         auto a = l.write(1);
         auto b = l.write(0);
         EXPECT_EQ(answer(a), "ok");
         EXPECT_EQ(answer(b), "ok");
         EXPECT_EQ(l.status().sent, 2u);
         const auto t = fake.of_service(kTunnelling);
         ASSERT_EQ(t.size(), 2u);
         EXPECT_EQ(t[0].bytes[8], 0);
         EXPECT_EQ(t[1].bytes[8], 1);
         EXPECT_GE(ms_between(t[0].at, t[1].at), 60 + 300 - kSlack);
       }},
      {"no ACK", with([](auto& s) { s.ack_delay_ms = -1, s.confirm_delay_ms = -1; }),
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         auto a = l.write(1);
         auto b = l.write(0);
         EXPECT_EQ(answer(a), "Die Schnittstelle hat das Telegramm nicht quittiert");
         EXPECT_EQ(answer(b), "Verbindung unterbrochen");
         const auto t = fake.of_service(kTunnelling);
         ASSERT_EQ(t.size(), 2u);
         EXPECT_EQ(t[0].bytes, t[1].bytes);
         EXPECT_GE(ms_between(t[0].at, t[1].at), 400 - kSlack);
         ASSERT_TRUE(fake.wait_for(kDisconnect, 1));
         EXPECT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Schnittstelle quittiert nicht mehr");
         EXPECT_EQ(l.status().send_errors, 1u);
       }},
      {"ACK without confirmation", with([](auto& s) { s.confirm_delay_ms = -1; }),
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         auto a = l.write(1);
         auto b = l.write(0);
         EXPECT_EQ(answer(a), "Keine Bestätigung vom Bus");
         ASSERT_TRUE(fake.wait_for(kTunnelling, 2));
         // The next telegram goes at the time limit, without the gap that follows a confirmation
         // (long here, so a busy machine's delay is not taken for it).
         const auto t = fake.of_service(kTunnelling);
         EXPECT_GE(ms_between(t[0].at, t[1].at), 1000 - kSlack);
         EXPECT_LT(ms_between(t[0].at, t[1].at), 1000 + 3000);
         EXPECT_EQ(answer(b), "Keine Bestätigung vom Bus");
         EXPECT_EQ(l.status().state, "connected");
         EXPECT_EQ(l.status().send_errors, 2u);
       },
       "127.0.0.1", [] {
         Timings t = fast();
         t.gap = 3000ms;
         return t;
       }()},
      {"confirmation with the confirm bit", with([](auto& s) { s.confirm_error = true; }),
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         auto a = l.write();
         EXPECT_EQ(answer(a), "Der Bus hat das Telegramm nicht bestätigt");
         EXPECT_EQ(l.status().send_errors, 1u);
         EXPECT_EQ(l.status().sent, 0u);
       }},
      {"confirmation before the ACK", with([](auto& s) { s.ack_delay_ms = 60, s.confirm_delay_ms = 10; }),
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         auto a = l.write();
         EXPECT_EQ(answer(a), "ok");
       }},
      {"ACK with status 0x29", with([](auto& s) { s.ack_status = 0x29, s.confirm_delay_ms = -1; }),
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         auto a = l.write();
         EXPECT_EQ(answer(a), "Die Schnittstelle hat das Telegramm nicht quittiert");
       }},
      {"ACK of another sequence", with([](auto& s) { s.ack_seq_offset = 1, s.confirm_delay_ms = -1; }),
       [](KnxFake&, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         auto a = l.write();
         EXPECT_EQ(answer(a), "Die Schnittstelle hat das Telegramm nicht quittiert");
       }},
      {"the same request twice, then the one before the last again", ok_script,
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         for (const std::uint8_t seq : {3, 3, 4, 3}) {
           fake.send_tunnelling(kGroupInd, seq);
           std::this_thread::sleep_for(20ms);
         }
         ASSERT_TRUE(fake.wait_for(kAck, 4));
         const auto acks = fake.of_service(kAck);
         EXPECT_EQ(hex_text(acks[0].bytes), "06 10 04 21 00 0A 04 07 03 00");
         EXPECT_EQ(hex_text(acks[1].bytes), hex_text(acks[0].bytes));
         ASSERT_TRUE(eventually([&] { return l.telegrams().size() == 3; }));
         std::this_thread::sleep_for(50ms);
         EXPECT_EQ(l.telegrams().size(), 3u);
         EXPECT_EQ(l.status().received, 3u);
         const Telegram t = l.telegrams()[0];
         EXPECT_EQ(t.dst, 0x0A05);
         EXPECT_EQ(t.src, 0x1101);
         EXPECT_EQ(t.short_value, 1);
       }},
      {"an individually addressed frame", ok_script,
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         fake.send_tunnelling(kIndividualInd);
         ASSERT_TRUE(fake.wait_for(kAck, 1));
         std::this_thread::sleep_for(50ms);
         EXPECT_TRUE(l.telegrams().empty());
         EXPECT_EQ(l.status().received, 0u);
       }},
      {"no CONNECTIONSTATE_RESPONSE", with([](auto& s) { s.answer_heartbeat = false; }),
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(fake.wait_for(kDisconnect, 1));
         EXPECT_GE(ms_between(fake.of_service(kState)[0].at, fake.of_service(kDisconnect)[0].at), 300 - kSlack);
         ASSERT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Keine Lebenszeichen mehr von der Schnittstelle");
       },
       "127.0.0.1", heartbeats(300ms)},
      {"CONNECTIONSTATE_RESPONSE with status 0x21", with([](auto& s) { s.heartbeat_status = 0x21; }),
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Verbindung von der Schnittstelle beendet: Verbindungskanal unbekannt");
         // The wait grows over the task's life, good connections between failures or not.
         ASSERT_TRUE(fake.wait_for(kConnect, 4, 10000));
         const auto c = fake.of_service(kConnect);
         EXPECT_GE(ms_between(c[2].at, c[3].at), 400 + 400 - kSlack);
       },
       "127.0.0.1", quick_retries(heartbeats(1000ms))},
      {"DISCONNECT_REQUEST of another channel, then of its own", ok_script,
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         fake.send_disconnect(8);
         std::this_thread::sleep_for(50ms);
         EXPECT_TRUE(fake.of_service(kDisconnectResponse).empty());
         EXPECT_EQ(l.status().state, "connected");
         fake.send_disconnect(7);
         ASSERT_TRUE(fake.wait_for(kDisconnect, 1));
         const auto r = fake.of_service(kDisconnectResponse);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(hex_text(r[0].bytes), "06 10 02 0A 00 08 07 00");
         EXPECT_LT(r[0].at, fake.of_service(kDisconnect)[0].at);
         ASSERT_TRUE(l.wait_state("retrying"));
         EXPECT_EQ(l.status().message, "Schnittstelle hat die Verbindung getrennt");
       }},
      {"a frame from another port", ok_script,
       [](KnxFake& fake, Started& l) {
         ASSERT_TRUE(l.wait_state("connected"));
         fake.send_from_other_port(KnxFake::frame(kTunnelling, hex("04 07 00 00 29 00 BC E0 11 01 0A 05 01 00 81")));
         std::this_thread::sleep_for(100ms);
         EXPECT_TRUE(l.telegrams().empty());
         EXPECT_TRUE(fake.of_service(kAck).empty());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    KnxFake fake(row.script);
    Started link(row.host, fake.port(), row.timings);
    row.check(fake, link);
  }
}

TEST(LinkFake, QueueHolds200WhileConnecting) {
  KnxFakeScript s;
  s.hold_connect = true;
  KnxFake fake(s);
  Timings t = fast();
  t.gap = 1ms;
  t.connect_response = 5000ms;
  Started l("127.0.0.1", fake.port(), t);
  ASSERT_TRUE(fake.wait_for(kConnect, 1));
  std::vector<std::future<SendResult>> sends;
  for (int i = 0; i < 200; ++i) sends.push_back(l.write(static_cast<std::uint8_t>(i % 2)));
  auto extra = l.write();
  ASSERT_EQ(extra.wait_for(3000ms), std::future_status::ready);  // the connection is held for 5 s
  EXPECT_EQ(answer(extra), "Zu viele Telegramme in der Warteschlange");
  fake.release_connect();
  for (auto& f : sends) ASSERT_EQ(answer(f, 20000ms), "ok");
  EXPECT_EQ(l.status().sent, 200u);
}

TEST(LinkFake, SendsDuringTheWaitAndTheLastHandle) {
  KnxFakeScript s;
  s.connect_status = 0x24;
  KnxFake fake(s);
  Timings t = fast();
  t.first_wait = 3000ms;
  auto l = std::make_unique<Started>("127.0.0.1", fake.port(), t);
  ASSERT_TRUE(l->wait_state("retrying"));
  // Answered at once, not after the wait.
  const auto before = Clock::now();
  auto f = l->write();
  EXPECT_EQ(answer(f), "Keine Verbindung zur KNX-Schnittstelle");
  EXPECT_LT(ms_between(before, Clock::now()), 1000);
  // The last handle gone during the wait ends the task at once, without another attempt.
  auto state = l->state;
  l->link.reset();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state->m);
    return state->ended;
  }, 1000ms));
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(fake.of_service(kConnect).size(), 1u);
}

TEST(LinkFake, LastHandleWhileConnectedDisconnects) {
  KnxFake fake;
  auto l = std::make_unique<Started>("127.0.0.1", fake.port());
  ASSERT_TRUE(l->wait_state("connected"));
  l->link.reset();
  ASSERT_TRUE(fake.wait_for(kDisconnect, 1));
  EXPECT_TRUE(eventually([&] { return l->ended(); }));
}

// Every HPAI is 0.0.0.0 port 0 with QLM_KNX_NAT "ja"; the other words leave it off.
TEST(LinkFake, NatMode) {
  for (const char* value : {"ja", "JA", "yes", " 1"}) {
    SCOPED_TRACE(value);
    ::setenv("QLM_KNX_NAT", value, 1);
    const bool nat = std::string(value) == "ja";
    KnxFake fake;
    {
      Started l("127.0.0.1", fake.port());
      ASSERT_TRUE(l.wait_state("connected"));
      auto a = l.write();
      EXPECT_EQ(answer(a), "ok");
      ASSERT_TRUE(fake.wait_for(kState, 1));
    }
    ASSERT_TRUE(fake.wait_for(kDisconnect, 1));
    std::vector<Bytes> hpais;
    for (const auto& r : fake.received()) {
      const Bytes& d = r.bytes;
      if (r.service() == kConnect) hpais.insert(hpais.end(), {Bytes(d.begin() + 6, d.begin() + 14), Bytes(d.begin() + 14, d.begin() + 22)});
      if (r.service() == kState || r.service() == kDisconnect) hpais.emplace_back(d.begin() + 8, d.begin() + 16);
    }
    ASSERT_GE(hpais.size(), 4u);
    for (const auto& h : hpais) {
      if (nat) {
        EXPECT_EQ(hex_text(h), "08 01 00 00 00 00 00 00");
      } else {
        EXPECT_EQ(hex_text(Bytes(h.begin(), h.begin() + 6)), "08 01 7F 00 00 01");
        EXPECT_NE(h[6] << 8 | h[7], 0);
      }
    }
  }
  ::unsetenv("QLM_KNX_NAT");
}

// 200 queued writes while the interface sends 100 group telegrams: nothing starves.
TEST(LinkFake, NoStarvation) {
  KnxFake fake;
  Started l("127.0.0.1", fake.port(), quick_sends());
  ASSERT_TRUE(l.wait_state("connected"));
  std::vector<std::future<SendResult>> sends;
  for (int i = 0; i < 200; ++i) sends.push_back(l.write(static_cast<std::uint8_t>(i % 2)));
  for (int i = 0; i < 100; ++i) {
    fake.send_tunnelling(kGroupInd);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& f : sends) ASSERT_EQ(answer(f, 20000ms), "ok");
  ASSERT_TRUE(eventually([&] { return l.telegrams().size() == 100; }));
  // The link acknowledges its 100 telegrams and the 200 confirmations.
  EXPECT_TRUE(fake.wait_for(kAck, 300));
  EXPECT_EQ(l.status().received, 100u);
}

// Junk at 20,000 datagrams a second from the interface's address (another channel id, frames
// whose length lies) takes nothing from the link: 60 group telegrams of the interface are all
// handed on, and 30 writes are each acknowledged at the first try and confirmed.
TEST(LinkFake, JunkOfAnotherChannel) {
  KnxFake fake;
  Started l("127.0.0.1", fake.port(), quick_sends_in_a_flood());
  ASSERT_TRUE(l.wait_state("connected"));
  fake.junk(20'000);
  std::vector<std::future<SendResult>> sends;
  for (int i = 0; i < 60; ++i) {
    if (i % 2 == 0) sends.push_back(l.write(static_cast<std::uint8_t>(i % 4 / 2)));
    fake.send_tunnelling(kGroupInd);
    std::this_thread::sleep_for(50ms);
  }
  for (auto& f : sends) EXPECT_EQ(answer(f), "ok");
  fake.junk(0);
  EXPECT_TRUE(eventually([&] { return l.telegrams().size() == 60; })) << l.telegrams().size();
  EXPECT_EQ(l.status().state, "connected");
  EXPECT_EQ(l.status().sent, 30u);
  std::vector<Bytes> requests;
  for (const auto& r : fake.of_service(kTunnelling)) requests.push_back(r.bytes);
  EXPECT_EQ(requests.size(), 30u) << "a write was repeated";
}

// A flood of group writes on the link's own channel, 40,000 a second for 2 s (more than the link
// acknowledges): the link hands on at most its bound, and its own writes are still acknowledged
// and confirmed.
TEST(LinkFake, FloodOnItsOwnChannel) {
  KnxFake fake;
  Started l("127.0.0.1", fake.port(), quick_sends_in_a_flood());
  ASSERT_TRUE(l.wait_state("connected"));
  fake.junk(40'000, KnxFake::Junk::OwnWrites);
  std::vector<std::future<SendResult>> sends;
  for (int i = 0; i < 20; ++i) {
    sends.push_back(l.write(static_cast<std::uint8_t>(i % 2)));
    std::this_thread::sleep_for(100ms);
  }
  for (auto& f : sends) EXPECT_EQ(answer(f), "ok");
  fake.junk(0);
  EXPECT_EQ(l.status().state, "connected");
  EXPECT_LE(l.status().received, 2u * 2000 + 400) << "at most 200 per 100 ms";
  EXPECT_GT(l.status().dropped, 0u);
}

// Floods on the link's own channel, of each kind, while the interface (sending its requests one
// at a time, as an interface does) sends 36 group telegrams and confirms 12 writes of the link:
// every request of the interface is acknowledged once and each of its telegrams handed on, and
// every write confirmed.
TEST(LinkFake, RealRequestsGoAheadOfOwnChannelFloods) {
  struct Case {
    KnxFake::Junk kind;
    int per_second;
  };
  for (const Case c : {Case{KnxFake::Junk::OwnWrites, 20'000}, Case{KnxFake::Junk::OwnConfirmations, 44'000},
                       Case{KnxFake::Junk::OwnMalformed, 20'000}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    KnxFakeScript script;
    script.one_at_a_time = true;
    KnxFake fake(script);
    Started l("127.0.0.1", fake.port(), quick_sends_in_a_flood());
    ASSERT_TRUE(l.wait_state("connected"));
    fake.junk(c.per_second, c.kind);
    std::this_thread::sleep_for(200ms);  // the flood is in full swing
    std::vector<std::future<SendResult>> sends;
    for (int i = 0; i < 36; ++i) {
      if (i % 3 == 0) sends.push_back(l.write(static_cast<std::uint8_t>(i % 2)));
      fake.send_tunnelling(kGroupInd);
      std::this_thread::sleep_for(40ms);
    }
    for (auto& f : sends) EXPECT_EQ(answer(f), "ok");
    fake.junk(0);
    const auto real = [&] {
      const auto all = l.telegrams();
      return std::count_if(all.begin(), all.end(), [](const Telegram& t) { return t.dst == 0x0A05; });
    };
    EXPECT_TRUE(eventually([&] { return real() == 36; })) << real();
    // The interface's own requests are numbered 0 to 47 (the flood's from 128 on).
    std::map<int, int> acks;
    for (const auto& r : fake.of_service(kAck))
      if (r.bytes.size() >= 10 && r.bytes[8] < 128) ++acks[r.bytes[8]];
    EXPECT_EQ(acks.size(), 48u);
    for (const auto& [seq, n] : acks) EXPECT_EQ(n, 1) << "request " << seq;
    EXPECT_EQ(l.status().state, "connected");
    EXPECT_EQ(l.status().sent, 12u);
  }
}

// knxd is a process of its own, which a busy machine may hold back for a while: its answers
// get more time than the fake's.
Timings for_knxd() {
  Timings t = fast();
  t.connect_response = 2000ms;
  t.ack = 2000ms;
  t.confirm = 3000ms;
  return t;
}

TEST(LinkKnxd, ConnectsSendsAndReceives) {
  qlm_test::KnxdPeer knxd(8);
  const auto listen = knxd.listen();
  const Timings t = for_knxd();
  Started l("127.0.0.1", knxd.port(), t);
  ASSERT_TRUE(l.wait_state("connected"));
  const std::string pa = l.status().tunnel_pa;
  EXPECT_TRUE(pa.starts_with("0.0.") && std::stoi(pa.substr(4)) >= 2 && std::stoi(pa.substr(4)) <= 9) << pa;

  auto a = l.send(0x0A03, SendKind::Write, *qlm_knx::dpt::encode({9, 1}, 21.5));
  EXPECT_EQ(answer(a), "ok");
  EXPECT_EQ(l.status().sent, 1u);
  std::string line;
  while (!(line = listen->wait_for_line("Write from", 5000)).empty() && line.find(" to 1/2/3:") == std::string::npos) {
  }
  EXPECT_NE(line.find(" to 1/2/3: 0C 33"), std::string::npos) << listen->output();

  ASSERT_TRUE(knxd.groupwrite("1/2/5", {"0c", "1a"}));
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : l.telegrams())
      if (t.dst == 0x0A05) return true;
    return false;
  }));
  std::this_thread::sleep_for(100ms);
  int seen = 0;
  for (const auto& t : l.telegrams()) {
    if (t.dst != 0x0A05) continue;
    ++seen;
    EXPECT_EQ(t.apci, (qlm_knx::knxip::Apci{qlm_knx::knxip::Apci::Kind::Write, 0}));
    EXPECT_EQ(t.data, hex("0C 1A"));
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(l.status().received, l.telegrams().size());
}

TEST(LinkKnxd, PoolUsedUpThenFreedByTheLastHandle) {
  qlm_test::KnxdPeer knxd(1);
  Timings t = quick_retries(for_knxd());
  t.first_wait = 300ms;
  auto first = std::make_unique<Started>("127.0.0.1", knxd.port(), t);
  ASSERT_TRUE(first->wait_state("connected"));
  Started second("127.0.0.1", knxd.port(), t);
  ASSERT_TRUE(second.wait_state("retrying"));
  EXPECT_EQ(second.status().message, "Verbindung abgelehnt: Keine freien Tunnel mehr (alle belegt) (0x24)");
  first->link.reset();
  EXPECT_TRUE(second.wait_state("connected", 5000ms));
  EXPECT_EQ(second.status().tunnel_pa, "0.0.2");
}

}  // namespace
