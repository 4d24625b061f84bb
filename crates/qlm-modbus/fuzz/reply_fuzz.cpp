// Feeds arbitrary bytes as a device's answer through the same steps as the client: header,
// length check, skipping foreign transaction ids, the reply verdict and the checks of reads and
// writes. Every input must end in a value or a non-empty error text, never in a crash.
//
// Input: byte 0 picks the request (read of each kind, write of one or several registers),
// bytes 1-2 the count, then the device's byte stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "frame.hpp"

namespace frame = qlm_modbus::frame;

namespace {

struct Stream {
  const std::uint8_t* data;
  std::size_t size;
  // Takes exactly n bytes; false when the stream ends first (the device closed the connection).
  bool take(std::size_t n, std::uint8_t* out) {
    if (size < n) return false;
    std::memcpy(out, data, n);
    data += n;
    size -= n;
    return true;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr std::uint8_t kReadFunctions[] = {3, 4, 1, 2};
  const unsigned pick = data[0] % 6;
  const bool is_read = pick < 4;
  const bool bits = pick == 2 || pick == 3;
  const unsigned most = is_read ? (bits ? 2000u : 125u) : 123u;
  const auto count = static_cast<std::uint16_t>(1 + (data[1] << 8 | data[2]) % most);
  const std::uint16_t tid = 0x0101;

  frame::Bytes request;
  if (is_read) {
    request = frame::read_request(kReadFunctions[pick], 100, count);
  } else {
    const std::vector<std::uint16_t> values(pick == 4 ? 1 : count, 0x1234);
    request = frame::write_request(100, values);
  }
  std::uint8_t out[frame::kHeaderSize + frame::kMaxRequestPdu];
  check(frame::encode(tid, 1, request, out) == frame::kHeaderSize + request.size());

  Stream device{data + 3, size - 3};
  std::uint8_t buf[frame::kMaxFrame];
  for (;;) {
    if (!device.take(frame::kHeaderSize, buf)) return 0;
    const auto header = frame::decode_header(std::span<const std::uint8_t, frame::kHeaderSize>(buf, frame::kHeaderSize));
    if (!header) return 0;  // "ungültige Antwort"
    check(header->pdu_size >= 1 && header->pdu_size <= frame::kMaxReplyPdu);
    if (!device.take(header->pdu_size, buf + frame::kHeaderSize)) return 0;
    if (header->tid != tid) continue;
    const std::span<const std::uint8_t> reply(buf + frame::kHeaderSize, header->pdu_size);
    const auto verdict = frame::judge(request[0], reply);
    if (verdict.outcome != frame::Outcome::reply) {
      check(!verdict.text.empty());
      return 0;
    }
    check(verdict.text.empty() && reply[0] == request[0]);
    if (is_read) {
      std::vector<std::uint16_t> values;
      const auto bad = bits ? frame::decode_bits(reply, count, values) : frame::decode_registers(reply, count, values);
      check(bad ? !bad->empty() : values.size() == count);
      if (bits && !bad) {
        for (auto v : values) check(v <= 1);
      }
    } else {
      (void)frame::echo_matches(request, reply);
    }
    return 0;
  }
}
