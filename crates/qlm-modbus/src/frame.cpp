/*
 * Builds Modbus request PDUs and frames and takes replies apart, purely on bytes in memory. A PDU
 * from read_request or write_request goes through encode, which puts the header before it. On the
 * way back decode_header tells how many PDU bytes follow, judge sorts the PDU by its function
 * byte, and then a decode function or echo_matches examines the rest. Those do not look at the
 * function byte themselves, so judge has to come first.
 */
#include "frame.hpp"

namespace qlm_modbus::frame {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// At least 2 bytes, and as many as the byte count (second byte) announces.
bool holds_its_byte_count(std::span<const std::uint8_t> reply) {
  return reply.size() >= 2 && reply.size() >= std::size_t{reply[1]} + 2;
}

}  // namespace

std::size_t encode(std::uint16_t tid, std::uint8_t unit, std::span<const std::uint8_t> pdu, std::uint8_t* out) {
  put16(out, tid);
  put16(out + 2, 0);
  // The length field counts the unit id along with the PDU: a 5-byte PDU is announced as 6.
  put16(out + 4, static_cast<std::uint16_t>(pdu.size() + 1));
  out[6] = unit;
  for (std::size_t i = 0; i < pdu.size(); ++i) out[kHeaderSize + i] = pdu[i];
  return kHeaderSize + pdu.size();
}

std::optional<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> header) {
  const std::uint16_t length = get16(header.data() + 4);
  if (length < 2 || length > 260) return std::nullopt;
  // The unit id is counted in the length but already sits in the header, so it is taken off:
  // length 6 leaves 5 bytes to read. The lower bound of 2 means there is at least a function byte.
  return Header{get16(header.data()), std::size_t{length} - 1u};
}

Verdict judge(std::uint8_t function, std::span<const std::uint8_t> reply) {
  // An exception comes back as the function with its top bit set: a request with 3 is answered by
  // 0x83.
  if (!reply.empty() && reply[0] == (function | 0x80)) {
    // A lone function byte carries no code; it is reported as code 0, which ends in the default
    // text.
    return {Outcome::exception, exception_text(reply.size() >= 2 ? reply[1] : 0)};
  }
  if (!reply.empty() && reply[0] == function) return {Outcome::reply, {}};
  return {Outcome::failure, kUnexpected};
}

std::string exception_text(std::uint8_t code) {
  switch (code) {
    case 1: return "Das Gerät kennt diese Funktion nicht (Ausnahme 1)";
    case 2: return "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)";
    case 3: return "Ungültige Anzahl oder ungültiger Wert (Ausnahme 3)";
    case 4: return "Fehler im Gerät (Ausnahme 4)";
    case 5: return "Das Gerät bearbeitet die Anfrage noch (Ausnahme 5)";
    case 6: return "Das Gerät ist beschäftigt (Ausnahme 6)";
    case 10: return "Gateway: kein Weg zum Gerät (Ausnahme 10)";
    case 11: return "Gateway: Gerät mit dieser Unit-ID antwortet nicht (Ausnahme 11)";
    default: return "Ausnahme " + std::to_string(code) + " vom Gerät";
  }
}

Bytes read_request(std::uint8_t function, std::uint16_t start, std::uint16_t count) {
  Bytes pdu(5);
  pdu[0] = function;
  put16(&pdu[1], start);
  put16(&pdu[3], count);
  return pdu;
}

Bytes write_request(std::uint16_t start, std::span<const std::uint16_t> values) {
  if (values.size() == 1) {
    Bytes pdu(5);
    pdu[0] = 6;
    put16(&pdu[1], start);
    put16(&pdu[3], values[0]);
    return pdu;
  }
  Bytes pdu(6 + 2 * values.size());
  pdu[0] = 16;
  put16(&pdu[1], start);
  put16(&pdu[3], static_cast<std::uint16_t>(values.size()));
  // One byte holds this count for up to 127 values; kMaxRequestPdu is tighter, as 6 + 2 * n <= 253
  // allows 123.
  pdu[5] = static_cast<std::uint8_t>(2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) put16(&pdu[6 + 2 * i], values[i]);
  return pdu;
}

std::optional<std::string> decode_registers(std::span<const std::uint8_t> reply, std::uint16_t count,
                                            std::vector<std::uint16_t>& out) {
  // For count 3 the reply must announce at least 6 data bytes and hold them. Surplus registers are
  // ignored, and on an error out stays as it was.
  if (!holds_its_byte_count(reply) || reply[1] < 2u * count) return kTooShort;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = get16(reply.data() + 2 + 2 * i);
  return std::nullopt;
}

std::optional<std::string> decode_bits(std::span<const std::uint8_t> reply, std::uint16_t count,
                                       std::vector<std::uint16_t>& out) {
  if (!holds_its_byte_count(reply)) return kTooShort;
  // A short bit reply reads as zeros beyond its byte count.
  const std::size_t bytes = reply[1];
  out.assign(count, 0);
  // Bits are packed lowest first: item 10 is bit 2 of the second data byte, reply[3].
  for (std::size_t i = 0; i < count && i / 8 < bytes; ++i) out[i] = (reply[2 + i / 8] >> (i % 8)) & 1u;
  return std::nullopt;
}

bool echo_matches(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  if (request.size() < 5 || reply.size() < 5) return false;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (reply[i] != request[i]) return false;
  }
  return true;
}

}  // namespace qlm_modbus::frame
