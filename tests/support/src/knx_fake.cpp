/*
 * Plays a KNXnet/IP tunnelling server over UDP whose replies, delays and errors follow a script.
 * One thread receives, records and answers datagrams; answers and the test's own frames go into an
 * outbox ordered by due time, which the same thread empties. A second thread sends junk straight
 * to the link, past the outbox. The mutex m_ guards the outbox, the request queue, the record and
 * the link's port, and the private helpers that touch these expect the caller to hold it.
 */
#include "qlm_test/knx_fake.hpp"

#include <algorithm>
#include <exception>

namespace qlm_test {

namespace {
constexpr std::uint16_t kConnectRequest = 0x0205, kConnectResponse = 0x0206, kStateRequest = 0x0207,
                        kStateResponse = 0x0208, kDisconnectRequest = 0x0209, kDisconnectResponse = 0x020A,
                        kTunnellingRequest = 0x0420, kTunnellingAck = 0x0421;
}

// The length field counts the six header bytes too: a body of 4 bytes gives 0x000A.
KnxFake::Bytes KnxFake::frame(std::uint16_t service, const Bytes& body) {
  Bytes f{0x06, 0x10, static_cast<std::uint8_t>(service >> 8), static_cast<std::uint8_t>(service),
          static_cast<std::uint8_t>((body.size() + 6) >> 8), static_cast<std::uint8_t>(body.size() + 6)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Both threads start during member initialisation, so the members they use must be declared ahead
// of them in the class.
KnxFake::KnxFake(KnxFakeScript script)
    : script_(script), thread_([this] { run(); }), junk_thread_([this] { send_junk(); }) {}

// The receiving thread reads stop_ under the lock after a wait of 2 ms at most, so the join is
// short; datagrams still in the outbox are not sent.
KnxFake::~KnxFake() {
  junk_stop_ = true;
  junk_thread_.join();
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  thread_.join();
}

void KnxFake::release_connect() {
  std::lock_guard lock(m_);
  script_.hold_connect = false;
  if (held_connect_) outbox_.emplace_back(Clock::now(), std::move(*held_connect_));
  held_connect_.reset();
}

std::vector<KnxFake::Received> KnxFake::received() const {
  std::lock_guard lock(m_);
  return received_;
}

std::vector<KnxFake::Received> KnxFake::of_service(std::uint16_t service) const {
  std::vector<Received> out;
  for (auto& r : received())
    if (r.service() == service) out.push_back(r);
  return out;
}

// Counts from the start of the record, not from the call, so frames that came earlier satisfy it
// at once. False means the time ran out.
bool KnxFake::wait_for(std::uint16_t service, std::size_t count, int timeout_ms) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                  [&](const Received& r) { return r.service() == service; })) >= count;
  });
}

void KnxFake::later(Clock::time_point at, Bytes datagram) {
  outbox_.emplace_back(at, std::move(datagram));
  // The front must be the earliest, since run() stops at the first entry not yet due; the stable
  // sort keeps frames with equal times in the order they were queued.
  std::stable_sort(outbox_.begin(), outbox_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void KnxFake::request(Clock::time_point at, Bytes datagram) {
  // With one_at_a_time the time `at` is not used: a frame leaves once the ones before it are
  // acknowledged or given up.
  if (!script_.one_at_a_time) return later(at, std::move(datagram));
  requests_.push_back(std::move(datagram));
  pump(Clock::now());
}

// Keeps at most one request unacknowledged. Sent at 0 s without an answer, it is repeated at 1 s
// with the same sequence number and dropped at 2 s, and the next one leaves in that same call.
void KnxFake::pump(Clock::time_point now) {
  if (unacked_ && now - unacked_->sent >= std::chrono::seconds(1)) {
    if (unacked_->repeated) {
      unacked_.reset();  // given up
    } else {
      unacked_->repeated = true;
      unacked_->sent = now;
      later(now, unacked_->datagram);
    }
  }
  if (unacked_ || requests_.empty()) return;
  unacked_ = Unacked{std::move(requests_.front()), now};
  requests_.pop_front();
  later(now, unacked_->datagram);
}

void KnxFake::send_tunnelling(const Bytes& cemi, std::optional<std::uint8_t> seq) {
  std::lock_guard lock(m_);
  // An explicit number leaves the counter alone, so a test can send a duplicate or a gap without
  // shifting the numbers that follow.
  Bytes body{0x04, script_.channel, seq ? *seq : next_seq(), 0x00};
  body.insert(body.end(), cemi.begin(), cemi.end());
  request(Clock::now(), frame(kTunnellingRequest, body));
}

void KnxFake::send_disconnect(std::uint8_t channel) {
  send_raw(frame(kDisconnectRequest, {channel, 0x00, 0x08, 0x01, 127, 0, 0, 1, 0, 0}));
}

void KnxFake::send_raw(const Bytes& datagram) {
  std::lock_guard lock(m_);
  later(Clock::now(), datagram);
}

void KnxFake::send_from_other_port(const Bytes& datagram) {
  std::uint16_t to;
  {
    std::lock_guard lock(m_);
    to = link_port_;
  }
  other_.send_to(to, datagram);
}

// Shared by the test's frames and the confirmations, which therefore form one sequence; after 255
// comes 0.
std::uint8_t KnxFake::next_seq() {
  const std::uint8_t seq = seq_out_;
  seq_out_ = static_cast<std::uint8_t>(seq_out_ + 1);
  return seq;
}

void KnxFake::junk(int per_second, Junk kind) {
  junk_kind_ = kind;
  junk_rate_ = per_second;
}

void KnxFake::send_junk() {
  const std::uint8_t other = static_cast<std::uint8_t>(script_.channel + 1);
  const Bytes cemi{0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, 0x09, 0x09, 0x01, 0x00, 0x81};
  std::uint64_t sent = 0;
  int rate = 0;
  Clock::time_point since;
  while (!junk_stop_) {
    std::uint16_t to;
    {
      std::lock_guard lock(m_);
      to = link_port_;
    }
    // A changed rate restarts both clock and count, otherwise the time spent at the old rate would
    // be charged at the new one.
    if (const int now_rate = junk_rate_; now_rate != rate) {
      rate = now_rate;
      sent = 0;
      since = Clock::now();
    }
    if (rate == 0 || to == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Paced by the clock: what is due since the rate was set, caught up after a late wake-up.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
    // At 2000 per second, 3500 microseconds make 7 frames due; with 4 already sent, the loop sends
    // 3.
    const auto due = static_cast<std::uint64_t>(elapsed) * static_cast<std::uint64_t>(rate) / 1'000'000;
    const Junk kind = junk_kind_;
    const bool own = kind != Junk::OtherChannel;
    for (; sent < due; ++sent) {
      // On the own channel from 128 on: the fake's own requests count from 0 (a flood test sends
      // fewer than 128), so a junk frame never carries the number of a request of the fake.
      const auto seq = static_cast<std::uint8_t>(own ? 128 + sent % 128 : sent);
      Bytes d;
      if (own) {
        Bytes body{0x04, script_.channel, seq, 0x00};
        if (kind == Junk::OwnMalformed) {
          body.push_back(0x29);
        } else {
          body.insert(body.end(), cemi.begin(), cemi.end());
          // Index 4 is the first cEMI byte, behind the four-byte connection header; 0x2E turns the
          // indication into a confirmation.
          if (kind == Junk::OwnConfirmations) body[4] = 0x2E;
        }
        d = frame(kTunnellingRequest, body);
      } else {
        switch (sent % 3) {
          case 0: {
            Bytes body{0x04, other, seq, 0x00};
            body.insert(body.end(), cemi.begin(), cemi.end());
            d = frame(kTunnellingRequest, body);
            break;
          }
          case 1: d = frame(kTunnellingAck, {0x04, other, seq, 0x00}); break;
          default:
            d = frame(kTunnellingRequest, {0x04, script_.channel, seq, 0x00, 0x29});
            // The low length byte now says 64, while the datagram has 11 bytes.
            d[5] = 0x40;  // declares more than the datagram holds
        }
      }
      // An exception leaving the thread would end the whole test program; a frame that fails still
      // counts as sent.
      try {
        socket_.send_to(to, d);
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs under the lock held by run(), so it only queues replies and never sends.
void KnxFake::answer(const Bytes& d, Clock::time_point now) {
  if (d.size() < 6) return;
  const std::uint16_t service = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  const auto ms = [&](int n) { return now + std::chrono::milliseconds(n); };
  switch (service) {
    case kConnectRequest: {
      if (!script_.answer_connect) return;
      Bytes body{script_.channel, script_.connect_status, 0x08, 0x01, 127, 0, 0, 1,
                 static_cast<std::uint8_t>(port() >> 8), static_cast<std::uint8_t>(port())};
      if (script_.crd)
        body.insert(body.end(), {0x04, 0x04, static_cast<std::uint8_t>(script_.tunnel_pa >> 8),
                                 static_cast<std::uint8_t>(script_.tunnel_pa)});
      // A repeated connect request overwrites the held response, so release_connect() lets out
      // just one.
      if (script_.hold_connect) held_connect_ = frame(kConnectResponse, body);
      else later(now, frame(kConnectResponse, body));
      return;
    }
    case kStateRequest:
      if (script_.answer_heartbeat) later(now, frame(kStateResponse, {d.at(6), script_.heartbeat_status}));
      return;
    case kDisconnectRequest:
      later(now, frame(kDisconnectResponse, {d.at(6), 0x00}));
      return;
    case kTunnellingRequest: {
      // Six header and four connection bytes put the cEMI message code at index 10 and the
      // sequence number at 8.
      if (d.size() < 11 || d[10] != 0x11) return;  // only the link's L_Data.req
      const std::uint8_t seq = d[8];
      // A negative delay means no acknowledgement at all. The offset wraps within a byte: number
      // 255 with offset 1 is acknowledged as 0.
      if (script_.ack_delay_ms >= 0)
        later(ms(script_.ack_delay_ms), frame(kTunnellingAck, {0x04, script_.channel,
                                                               static_cast<std::uint8_t>(seq + script_.ack_seq_offset),
                                                               script_.ack_status}));
      if (script_.confirm_delay_ms >= 0) {
        Bytes cemi(d.begin() + 10, d.end());
        cemi[0] = 0x2E;
        // Control field 1 follows the additional information, whose length is in cemi[1]: 0 gives
        // index 2, 4 gives index 6. Its lowest bit reports the error.
        const std::size_t ctrl1 = 2 + cemi[1];
        if (script_.confirm_error) cemi[ctrl1] |= 0x01;
        Bytes body{0x04, script_.channel, next_seq(), 0x00};
        body.insert(body.end(), cemi.begin(), cemi.end());
        // Timed from now, not from the receipt: a request of the fake numbered before this one
        // while the datagram waited for the lock goes out first, as an interface numbers them.
        request(Clock::now() + std::chrono::milliseconds(script_.confirm_delay_ms), frame(kTunnellingRequest, body));
      }
      return;
    }
    case kTunnellingAck:
      // An acknowledgement with another number leaves the request pending, so its repetition still
      // runs. Without one_at_a_time nothing is pending and acknowledgements are merely recorded.
      if (unacked_ && d.size() >= 10 && d[8] == unacked_->datagram.at(8)) {
        unacked_.reset();
        pump(now);
      }
      return;
    default: return;
  }
}

void KnxFake::run() {
  for (;;) {
    // The short time-out also sets how finely delays are kept, as due frames are looked for once
    // per round.
    const auto d = socket_.receive(2);
    const auto now = Clock::now();
    std::vector<Bytes> due;
    std::uint16_t to;
    {
      std::lock_guard lock(m_);
      if (stop_) return;
      if (d) {
        link_port_ = d->from_port;
        received_.push_back({d->at, d->bytes});
        answer(d->bytes, now);
        cv_.notify_all();
      }
      pump(now);
      // Due frames move to a local list and go out after the lock is released, so sending does not
      // hold up the test's calls.
      while (!outbox_.empty() && outbox_.front().first <= now) {
        due.push_back(std::move(outbox_.front().second));
        outbox_.pop_front();
      }
      to = link_port_;
    }
    // Until the link's first datagram there is no port to send to, and frames that fell due before
    // it are dropped.
    if (to != 0)
      for (const auto& b : due) socket_.send_to(to, b);
  }
}

}  // namespace qlm_test
