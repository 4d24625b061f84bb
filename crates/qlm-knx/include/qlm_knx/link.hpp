#pragma once
// The box's one KNXnet/IP tunnelling connection: one task per link connects, keeps the
// connection alive, reconnects with a growing wait, sends queued group telegrams one at a time
// (waiting for the interface's acknowledgement and the bus confirmation) and hands received
// group telegrams to one receiver. Its transport lives in link.cpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qlm_knx/knxip.hpp"

namespace qlm_knx::link {

using std::chrono::milliseconds;

// Every time limit of the link. The box uses the defaults; tests pass shorter ones.
struct Timings {
  milliseconds connect_response{5000};  // for the CONNECT_RESPONSE
  milliseconds ack{1000};               // for the TUNNELLING_ACK, per send (first and repeat)
  milliseconds confirm{3000};           // for the bus confirmation, from the acknowledgement
  milliseconds gap{50};                 // after a confirmation before the next send
  milliseconds tick{20};                // send check
  milliseconds heartbeat{60000};        // CONNECTIONSTATE_REQUEST
  milliseconds heartbeat_answer{10000}; // its answer at the latest
  milliseconds closing_pause{100};      // after the DISCONNECT_REQUEST of a failed connection
  milliseconds first_wait{2000};        // reconnect wait, doubling ...
  milliseconds max_wait{60000};         // ... up to this
};

enum class SendKind : std::uint8_t { Write, Response, Read };

// Ok, or the German text of the failure.
using SendResult = std::expected<void, std::string>;

struct LinkStatus {
  std::uint64_t dropped = 0;  // datagrams and telegrams dropped in a flood
  std::string host;
  std::string message;
  std::uint64_t received = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t sent = 0;
  std::string state;  // "connecting", "connected" or "retrying"
  std::string tunnel_pa;
  bool operator==(const LinkStatus&) const = default;
};

// Keys in byte order.
nlohmann::json to_json(const LinkStatus& status);

// The one-shot answer of a request: answered at most once; dropped unanswered, its sender
// reads "KNX-Verbindung beendet".
class Reply {
 public:
  struct Slot;
  explicit Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();
  void answer(SendResult result);

 private:
  std::shared_ptr<Slot> slot_;
};

struct SendReq {
  knxip::GroupValue value;
  Reply reply;
  std::uint16_t ga = 0;
  SendKind kind = SendKind::Write;
};

// The one telegram sent and not finished.
struct InFlight {
  knxip::Bytes cemi;
  SendReq req;
  std::chrono::steady_clock::time_point deadline;
  bool acked = false;
  std::uint8_t seq = 0;
  bool repeated = false;
};

// Write: the group request as it is; Response: its APCI octet turned into a response; Read: a
// group read whatever the value.
knxip::Bytes group_cemi(std::uint16_t ga, SendKind kind, const knxip::GroupValue& value);

struct Shared;

// The receiving side of the telegrams: one consumer.
class TelegramReceiver {
 public:
  explicit TelegramReceiver(std::shared_ptr<Shared> shared);
  TelegramReceiver(TelegramReceiver&&) noexcept = default;
  TelegramReceiver& operator=(TelegramReceiver&&) noexcept = default;
  ~TelegramReceiver();
  // The next telegram; none once the link task has ended and every telegram is taken.
  boost::asio::awaitable<std::optional<knxip::Telegram>> next();

 private:
  std::shared_ptr<Shared> shared_;
};

// The sending side of a telegram channel without a link (a receive loop fed by hand): what is
// pushed comes out in order; once the feed is gone, the receiver gives none after the queued
// telegrams.
class TelegramFeed {
 public:
  explicit TelegramFeed(std::shared_ptr<Shared> shared);
  TelegramFeed(TelegramFeed&&) noexcept = default;
  TelegramFeed& operator=(TelegramFeed&&) noexcept = default;
  ~TelegramFeed();
  void push(knxip::Telegram telegram);

 private:
  std::shared_ptr<Shared> shared_;
};
std::pair<TelegramFeed, TelegramReceiver> telegram_channel();

// The handle: copies share one link, which lives while a copy lives.
class Link {
 public:
  // Starts the link task on the box's runtime; never fails.
  static std::pair<Link, TelegramReceiver> start(std::string host, std::uint16_t port, Timings timings = {});
  LinkStatus status() const;
  // Queues the telegram without waiting for room and waits for the link's answer.
  boost::asio::awaitable<SendResult> send(std::uint16_t ga, SendKind kind, knxip::GroupValue value) const;

 private:
  struct Handle;
  explicit Link(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

}  // namespace qlm_knx::link
