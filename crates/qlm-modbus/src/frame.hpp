#pragma once
// Modbus TCP frames and the checks on what a device sends back, free of any I/O so that they
// can be tested and fuzzed on their own. Error texts are German and go to the caller unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qlm_modbus::frame {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 7;       // MBAP: transaction, protocol, length, unit id
inline constexpr std::size_t kMaxRequestPdu = 253;  // the largest PDU the protocol allows
inline constexpr std::size_t kMaxReplyPdu = 259;    // length field at most 260, unit id included
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxReplyPdu;

inline constexpr const char* kBadLength = "ungültige Antwort";
inline constexpr const char* kUnexpected = "unerwartete Antwort";
inline constexpr const char* kTooShort = "Antwort zu kurz";

// Writes the request frame (header, then the PDU) to `out`, which has room for
// kHeaderSize + pdu.size() bytes; returns the frame's size.
std::size_t encode(std::uint16_t tid, std::uint8_t unit, std::span<const std::uint8_t> pdu, std::uint8_t* out);

struct Header {
  std::uint16_t tid;
  std::size_t pdu_size;  // bytes that follow the header
};
// Nothing when the length field is outside 2..260.
std::optional<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> header);

// What a reply PDU with the right transaction id means for a request with `function`.
enum class Outcome { reply, exception, failure };
struct Verdict {
  Outcome outcome;
  std::string text;  // empty for a reply
};
Verdict judge(std::uint8_t function, std::span<const std::uint8_t> reply);

std::string exception_text(std::uint8_t code);

// Request PDUs.
Bytes read_request(std::uint8_t function, std::uint16_t start, std::uint16_t count);
// Function 6 for one value, 16 for more.
Bytes write_request(std::uint16_t start, std::span<const std::uint16_t> values);

// Reply checks of reads: the error text, or nothing with `out` holding exactly `count` items.
std::optional<std::string> decode_registers(std::span<const std::uint8_t> reply, std::uint16_t count,
                                            std::vector<std::uint16_t>& out);
std::optional<std::string> decode_bits(std::span<const std::uint8_t> reply, std::uint16_t count,
                                       std::vector<std::uint16_t>& out);

// Whether a write reply echoes bytes 1 to 4 of the request (address and value, or address and count).
bool echo_matches(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

}  // namespace qlm_modbus::frame
