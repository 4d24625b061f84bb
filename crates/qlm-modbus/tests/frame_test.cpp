// Frame layout and the checks on replies, without a network.
#include "../src/frame.hpp"

#include <gtest/gtest.h>

#include <array>

#include "qlm_modbus/client.hpp"

namespace {

using qlm_modbus::frame::Bytes;
namespace frame = qlm_modbus::frame;

// The twelve bytes are a seven-byte header and the five-byte PDU. The length field counts the unit
// id as well, hence 6 for a PDU of 5. Id 0xfffe and unit 7 differ from every neighbouring byte, so
// a swapped or shifted field shows up.
TEST(Frame, RequestFrameCarriesIdZeroProtocolAndLength) {
  const Bytes pdu{3, 0x9c, 0x40, 0, 10};
  std::array<std::uint8_t, frame::kMaxFrame> out{};
  ASSERT_EQ(frame::encode(0xfffe, 7, pdu, out.data()), 12u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), (Bytes{0xff, 0xfe, 0, 0, 0, 6, 7, 3, 0x9c, 0x40, 0, 10}));
}

// The length covers the unit id plus the PDU, so 2 is the smallest value that leaves a function
// code, and the PDU size is one less: 260 gives 259. The cases sit on both sides of each limit.
TEST(Frame, LengthFieldOutside2To260IsRefused) {
  struct Case {
    std::uint16_t length;
    bool ok;
  };
  for (const auto c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{260, true}, Case{261, false},
                       Case{0xffff, false}}) {
    const std::array<std::uint8_t, 7> h{0x12, 0x34, 0, 0, static_cast<std::uint8_t>(c.length >> 8),
                                        static_cast<std::uint8_t>(c.length), 1};
    const auto header = frame::decode_header(h);
    // Has to be an ASSERT: the lines below dereference the header, which is empty for a refused
    // length.
    ASSERT_EQ(header.has_value(), c.ok) << c.length;
    if (c.ok) {
      EXPECT_EQ(header->tid, 0x1234);
      EXPECT_EQ(header->pdu_size, c.length - 1u);
    }
  }
}

TEST(Frame, ReplyVerdicts) {
  struct Case {
    Bytes reply;
    frame::Outcome outcome;
    std::string text;
  };
  // All replies are judged against a request with function 3. An exception carries the function
  // with its top bit set, so 0x83 belongs to this request, while 0x84 answers function 4 and
  // counts as a failure, not as an exception. A missing exception code reads as 0.
  const Case cases[] = {
      {{3, 2, 0, 1}, frame::Outcome::reply, ""},
      {{0x83, 2}, frame::Outcome::exception, "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)"},
      {{0x83, 7}, frame::Outcome::exception, "Ausnahme 7 vom Gerät"},
      {{0x83}, frame::Outcome::exception, "Ausnahme 0 vom Gerät"},
      {{4, 2, 0, 1}, frame::Outcome::failure, "unerwartete Antwort"},
      {{0x84, 2}, frame::Outcome::failure, "unerwartete Antwort"},
  };
  for (const auto& c : cases) {
    const auto v = frame::judge(3, c.reply);
    EXPECT_EQ(v.outcome, c.outcome) << c.text;
    EXPECT_EQ(v.text, c.text);
  }
}

TEST(Frame, ExceptionTexts) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0, "Ausnahme 0 vom Gerät"},
      {1, "Das Gerät kennt diese Funktion nicht (Ausnahme 1)"},
      {2, "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)"},
      {3, "Ungültige Anzahl oder ungültiger Wert (Ausnahme 3)"},
      {4, "Fehler im Gerät (Ausnahme 4)"},
      {5, "Das Gerät bearbeitet die Anfrage noch (Ausnahme 5)"},
      {6, "Das Gerät ist beschäftigt (Ausnahme 6)"},
      {9, "Ausnahme 9 vom Gerät"},
      {10, "Gateway: kein Weg zum Gerät (Ausnahme 10)"},
      {11, "Gateway: Gerät mit dieser Unit-ID antwortet nicht (Ausnahme 11)"},
      {255, "Ausnahme 255 vom Gerät"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(qlm_modbus::exception_text(code), text);
}

TEST(Frame, RegisterReplies) {
  struct Case {
    Bytes reply;
    std::uint16_t count;
    std::vector<std::uint16_t> values;  // empty: "Antwort zu kurz"
  };
  // Each register takes two bytes, so a count of 2 needs a byte count of at least 4 and that many
  // bytes actually present. Both are checked separately, and either one failing gives the same
  // text.
  const Case cases[] = {
      {{3, 4, 0x12, 0x34, 0xff, 0xff}, 2, {0x1234, 0xffff}},
      {{3, 6, 0, 1, 0, 2, 0, 3}, 2, {1, 2}},  // surplus data is ignored
      {{3, 2, 0, 1}, 2, {}},                  // byte count below 2 x count
      {{3, 4, 0, 1}, 2, {}},                  // shorter than its byte count
      {{3}, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> out;
    const auto bad = frame::decode_registers(c.reply, c.count, out);
    if (c.values.empty()) {
      EXPECT_EQ(bad, "Antwort zu kurz");
    } else {
      EXPECT_FALSE(bad);
      EXPECT_EQ(out, c.values);
    }
  }
}

TEST(Frame, BitRepliesReadLeastSignificantFirstAndZerosBeyondTheByteCount) {
  std::vector<std::uint16_t> out;
  // Bits 0, 2 and 7 are set. Ten bits would need two bytes, but the reply announces one, so bits 8
  // and 9 come out as 0 without an error. A register reply with too small a byte count is refused
  // instead.
  EXPECT_FALSE(frame::decode_bits(Bytes{1, 1, 0b1000'0101}, 10, out));
  EXPECT_EQ(out, (std::vector<std::uint16_t>{1, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_FALSE(frame::decode_bits(Bytes{2, 2, 0xff, 0x01}, 9, out));
  EXPECT_EQ(out, std::vector<std::uint16_t>(9, 1));
  // Announces two bytes but carries one: this is an error even for bits.
  EXPECT_EQ(frame::decode_bits(Bytes{1, 2, 0xff}, 9, out), "Antwort zu kurz");
}

TEST(Frame, WriteRequestsAndTheirEcho) {
  const std::vector<std::uint16_t> one{0x0102};
  const std::vector<std::uint16_t> two{0x0a0b, 0x0c0d};
  // Address 40010 is 0x9c4a. One value is written with function 6, two with function 16, which
  // adds the register count 2 and the byte count 4 before the data.
  const auto single = frame::write_request(40010, one);
  EXPECT_EQ(single, (Bytes{6, 0x9c, 0x4a, 1, 2}));
  EXPECT_EQ(frame::write_request(40010, two), (Bytes{16, 0x9c, 0x4a, 0, 2, 4, 0x0a, 0x0b, 0x0c, 0x0d}));

  EXPECT_TRUE(frame::echo_matches(single, single));
  EXPECT_FALSE(frame::echo_matches(single, Bytes{6, 0x9c, 0x4a, 1, 3}));
  EXPECT_FALSE(frame::echo_matches(single, Bytes{6, 0x9c, 0x4a, 1}));
}

TEST(Kind, WordsBothWays) {
  using qlm_modbus::Kind;
  for (Kind k : {Kind::holding, Kind::input, Kind::coil, Kind::discrete}) {
    EXPECT_EQ(qlm_modbus::kind_from_word(qlm_modbus::kind_word(k)), k);
  }
  EXPECT_EQ(qlm_modbus::kind_word(Kind::discrete), "discrete");
  // The lookup is case-sensitive.
  EXPECT_FALSE(qlm_modbus::kind_from_word("Holding"));
}

}  // namespace
