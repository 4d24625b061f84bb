#pragma once
// A scripted KNXnet/IP tunnelling interface on 127.0.0.1 for what a real server cannot be made
// to do: no or late answers, refusals, negative confirmations, heartbeat errors and disconnects
// from its side. It answers the link as its script says and records every datagram it receives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qlm_test/support.hpp"

namespace qlm_test {

struct KnxFakeScript {
  bool answer_connect = true;      // false: CONNECT_REQUEST goes unanswered
  bool hold_connect = false;       // the CONNECT_RESPONSE waits for release_connect()
  std::uint8_t connect_status = 0;
  bool crd = true;                 // the response carries the tunnel's address
  std::uint8_t channel = 7;
  std::uint16_t tunnel_pa = 0x1105;
  int ack_delay_ms = 0;            // -1: no TUNNELLING_ACK
  std::uint8_t ack_status = 0;
  std::uint8_t ack_seq_offset = 0; // acknowledges the sequence + offset
  int confirm_delay_ms = 0;        // -1: no L_Data.con
  bool confirm_error = false;      // the confirmation carries the confirm-error bit
  // Its own requests (telegrams and confirmations) one at a time, as an interface sends them:
  // each waits for the link's acknowledgement of the last, which is repeated once when none came
  // within 1 s.
  bool one_at_a_time = false;
  bool answer_heartbeat = true;
  std::uint8_t heartbeat_status = 0;
};

class KnxFake {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;
  struct Received {
    Clock::time_point at;
    Bytes bytes;
    std::uint16_t service() const { return bytes.size() >= 4 ? static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]) : 0; }
  };

  explicit KnxFake(KnxFakeScript script = {});
  ~KnxFake();
  std::uint16_t port() const { return socket_.port(); }
  void release_connect();

  // Every datagram received so far, in order; those of one service.
  std::vector<Received> received() const;
  std::vector<Received> of_service(std::uint16_t service) const;
  // Waits until `count` datagrams of the service have arrived.
  bool wait_for(std::uint16_t service, std::size_t count, int timeout_ms = 5000) const;

  // To the link (the sender of the last datagram): a TUNNELLING_REQUEST around a cEMI frame,
  // with the fake's next sequence counter (the one its confirmations use too; 0 to 255) unless
  // another is given; a DISCONNECT_REQUEST; any datagram; and a datagram from a second socket of
  // the fake (another port).
  void send_tunnelling(const Bytes& cemi, std::optional<std::uint8_t> seq = std::nullopt);
  void send_disconnect(std::uint8_t channel);
  void send_raw(const Bytes& datagram);
  void send_from_other_port(const Bytes& datagram);
  // Junk from the fake's address to the link, `per_second` datagrams a second from now on (0
  // stops it), of a kind: tunnelling requests and acknowledgements of another channel id, and
  // frames of the link's channel whose declared length runs past the datagram; or, on the link's
  // channel with one sequence number after the other (a flood no bus can bring), group writes,
  // bus confirmations of a group write, or requests whose cEMI frame is cut after its first octet.
  enum class Junk { OtherChannel, OwnWrites, OwnConfirmations, OwnMalformed };
  void junk(int per_second, Junk kind = Junk::OtherChannel);

  static Bytes frame(std::uint16_t service, const Bytes& body);

 private:
  void run();
  void send_junk();
  // The sequence number of the fake's next own request: 0 to 255, then 0 again.
  std::uint8_t next_seq();
  void answer(const Bytes& d, Clock::time_point now);
  void later(Clock::time_point at, Bytes datagram);
  // Sends a request of the fake's own (at once, or one at a time by the script).
  void request(Clock::time_point at, Bytes datagram);
  // One at a time: the next request goes once the last is acknowledged; a repeat is due.
  void pump(Clock::time_point now);

  KnxFakeScript script_;
  UdpSocket socket_;
  UdpSocket other_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_;
  std::deque<std::pair<Clock::time_point, Bytes>> outbox_;
  std::optional<Bytes> held_connect_;
  std::uint16_t link_port_ = 0;
  std::uint8_t seq_out_ = 0;
  struct Unacked {
    Bytes datagram;
    Clock::time_point sent;
    bool repeated = false;
  };
  std::deque<Bytes> requests_;     // one at a time: waiting
  std::optional<Unacked> unacked_;  // one at a time: sent, not acknowledged yet
  bool stop_ = false;
  std::atomic<int> junk_rate_{0};
  std::atomic<Junk> junk_kind_{Junk::OtherChannel};
  std::atomic<bool> junk_stop_{false};
  std::thread thread_;
  std::thread junk_thread_;
};

}  // namespace qlm_test
