/*
 * Builds register blocks by hand and checks what the SunSpec decoder makes of them, with no
 * connection involved. Most tests start from a block of zeros, set the few registers they are
 * about, call decode with a model id and then pick points out of the returned JSON array by key.
 * Zero is a valid reading for most points, so whatever is missing from the result was dropped
 * because of the id, the block length or a value the test put there. Offsets count from the first
 * register after the model header. Text decoding, state texts, float reading and model names are
 * also called directly.
 */
#include "qlm_modbus/sunspec_models.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using qlm_modbus::decode;
using qlm_modbus::regs_str;

namespace {

using Block = std::vector<std::uint16_t>;

Block zeros(std::size_t n) { return Block(n, 0); }

// The point with this key, or null.
json point(const json& points, const std::string& key) {
  for (const auto& p : points)
    if (p["key"] == key) return p;
  // Becomes a JSON null. Indexing that temporary with "value" gives null again, so a test can
  // compare a left-out point with null without a separate check.
  return nullptr;
}

std::set<std::string> keys(const json& points) {
  std::set<std::string> out;
  for (const auto& p : points) out.insert(p["key"].get<std::string>());
  return out;
}

// Packs two characters per register, the first in the high byte: "HX" becomes 0x4858. The bytes
// are ORed in, so the target registers must be zero beforehand, and the block must be long enough
// because nothing here checks the range.
void put_text(Block& b, std::size_t at, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Going through unsigned char keeps a UTF-8 byte of 0x80 or more from being sign-extended into
    // the other half of the register.
    const auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(s[i]));
    b[at + i / 2] |= i % 2 == 0 ? static_cast<std::uint16_t>(byte << 8) : byte;
  }
}

}  // namespace

TEST(RegsStr, DecodesTrimsAndReplaces) {
  struct Case {
    Block regs;
    std::string want;
  };
  const Case cases[] = {
      {{0x4865, 0x6C69, 0x6F78, 0x0000, 0x0000}, "Heliox"},
      {{0x2041, 0x4200}, "AB"},                          // leading blank, trailing NUL
      {{}, ""},
      {{0x00FF}, "\xEF\xBF\xBD"},                        // NUL trimmed, 0xFF invalid
      {{0x4100, 0x4200}, std::string("A\0B", 3)},        // a NUL inside stays
      {{0x41C3, 0x2842}, "A\xEF\xBF\xBD(B"},             // lead byte without continuation
      {{0xE282, 0x4100}, "\xEF\xBF\xBD" "A"},            // cut 3-byte sequence: one U+FFFD
      {{0xEDA0, 0x8000}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: no valid prefix
      {{0x4765, 0x72C3, 0xA474}, "Gerät"},
      {{0xC2A0, 0x4142, 0x0920}, "AB"},                  // no-break space, tab, blank trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(regs_str(c.regs), c.want) << json(c.regs).dump();
}

TEST(Decode, MinimumBlockLengths) {
  struct Case {
    std::uint16_t id;
    std::size_t len;
    bool decoded;
  };
  // Pairs of lengths around the minimum for each model family: 3 for 120, 8 for 160, 40 for 101 to
  // 103, 50 for 111 to 113, 53 for 201 to 204 and 68 for 211 to 214. The last three ids have no
  // decoder, so even 200 registers give no result.
  const Case cases[] = {
      {1, 0, true},     {120, 2, false},  {120, 3, true},   {160, 7, false},  {160, 8, true},
      {101, 39, false}, {103, 39, false}, {103, 40, true},  {111, 49, false}, {113, 50, true},
      {201, 52, false}, {204, 53, true},  {211, 67, false}, {214, 68, true},  {124, 200, false},
      {802, 200, false}, {64110, 200, false},
  };
  for (const auto& c : cases) {
    const auto block = zeros(c.len);
    EXPECT_EQ(decode(c.id, block).has_value(), c.decoded) << c.id << " len " << c.len;
  }
}

TEST(Decode, PointIsWrittenInKeyOrderWithFractionalValue) {
  auto b = zeros(5);
  b[1] = 5000;
  b[3] = 0xFFFF;  // apparent power not available
  const auto points = decode(120, b);
  ASSERT_TRUE(points);
  // Comparing the dumped text also pins the number type: the value is a double and prints as
  // 5000.0, while off and sf stay integers. The 0xFFFF at offset 3 removes its point instead of
  // producing 65535.
  EXPECT_EQ(points->dump(), R"([{"key":"Nennleistung","off":1,"sf":0,"type":"uint16","unit":"W","value":5000.0}])");
}

TEST(Decode, ScaleFactors) {
  struct Case {
    std::uint16_t raw;
    std::int16_t sf;
    std::optional<double> want;
  };
  // Values are rounded to three decimals: 12346 x 10^-4 is 1.2346 and becomes 1.235, and 1 x
  // 10^-10 becomes 0. Scale factors from -10 to 10 are usable; 11 and -11 lie just outside and
  // make the point disappear.
  const Case cases[] = {
      {2500, -1, 250.0},
      {12345, -2, 123.45},
      {12346, -4, 1.235},
      {static_cast<std::uint16_t>(-1234), -1, -123.4},
      {3, 10, 3e10},
      {1, -10, 0.0},
      {7, 0, 7.0},
      {2500, 11, std::nullopt},
      {2500, -11, std::nullopt},
      {2500, -32768, std::nullopt},
      {0x8000, 0, std::nullopt},  // int16 not available
  };
  for (const auto& c : cases) {
    auto b = zeros(40);
    // In model 103 the AC power is at offset 12 and its scale factor right behind it at 13. Forty
    // registers are the minimum for this model, so the optional returned by decode can be
    // dereferenced.
    b[12] = c.raw;
    b[13] = static_cast<std::uint16_t>(c.sf);
    const auto p = point(*decode(103, b), "Leistung AC");
    if (!c.want) {
      EXPECT_TRUE(p.is_null()) << c.raw << " sf " << c.sf;
      continue;
    }
    ASSERT_FALSE(p.is_null()) << c.raw << " sf " << c.sf;
    EXPECT_DOUBLE_EQ(p["value"].get<double>(), *c.want) << c.raw << " sf " << c.sf;
    EXPECT_EQ(p["sf"], c.sf);
    EXPECT_EQ(p["off"], 12);
    EXPECT_EQ(p["type"], "int16");
    EXPECT_EQ(p["unit"], "W");
  }
}

// The four currents share the factor at offset 4, and 11 is out of range, so all four vanish. The
// voltages have their own factor at 11, so 2301 x 10^-1 still arrives as 230.1.
TEST(Decode, UnusableScaleFactorDropsOnlyItsPoints) {
  auto b = zeros(40);
  for (std::size_t i = 0; i < 4; ++i) b[i] = 100;  // currents, scale factor at 4
  b[4] = 11;
  b[8] = 2301;  // voltage L1-N
  b[11] = static_cast<std::uint16_t>(-1);
  const auto points = *decode(103, b);
  for (const auto* k : {"Strom AC", "Strom L1", "Strom L2", "Strom L3"}) EXPECT_TRUE(point(points, k).is_null()) << k;
  EXPECT_EQ(point(points, "Spannung L1-N")["value"], 230.1);
}

// The last digit of the id decides which phases are reported, whatever the registers hold.
// Line-to-line voltages appear for 103 but not for its float counterpart 113.
TEST(Decode, PhasesFollowTheModelId) {
  struct Case {
    std::uint16_t id;
    std::size_t len;
    std::set<std::string> present, absent;
  };
  const Case cases[] = {
      {101, 40, {"Strom L1", "Spannung L1-N"},
       {"Strom L2", "Strom L3", "Spannung L2-N", "Spannung L1-L2", "Spannung L2-L3", "Spannung L3-L1"}},
      {102, 40, {"Strom L1", "Strom L2", "Spannung L2-N"}, {"Strom L3", "Spannung L3-N", "Spannung L1-L2"}},
      {103, 40, {"Strom L3", "Spannung L3-N", "Spannung L1-L2", "Spannung L2-L3", "Spannung L3-L1"}, {}},
      {111, 50, {"Strom L1"}, {"Strom L2", "Spannung L2-N"}},
      {113, 50, {"Strom L3", "Spannung L3-N"}, {"Spannung L1-L2"}},
      {201, 53, {"Leistung L1", "Spannung L1-N"}, {"Leistung L2", "Spannung L2-N"}},
      {202, 53, {"Leistung L2", "Spannung L2-N"}, {"Leistung L3", "Spannung L3-N"}},
      {204, 53, {"Leistung L3", "Spannung L3-N"}, {}},
      {212, 68, {"Leistung L2"}, {"Leistung L3"}},
      {214, 68, {"Leistung L3", "Spannung L3-N"}, {}},
  };
  for (const auto& c : cases) {
    const auto b = zeros(c.len);  // zero is a valid reading and a usable scale factor
    const auto ks = keys(*decode(c.id, b));
    for (const auto& k : c.present) EXPECT_TRUE(ks.contains(k)) << c.id << " " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(ks.contains(k)) << c.id << " " << k;
  }
}

TEST(Decode, FullInverterOrder) {
  auto b = zeros(40);
  // With every register at 1, no point is unavailable and each scale factor is a usable 10^1, so
  // the complete list appears. The energy counter spans registers 22 and 23; clearing the high
  // word makes it 1 instead of 65537.
  for (auto& v : b) v = 1;
  b[22] = 0;  // energy high word
  const auto points = *decode(103, b);
  std::vector<std::string> order;
  for (const auto& p : points) order.push_back(p["key"]);
  const std::vector<std::string> want = {
      "Leistung AC",     "Zustand",        "Ereignisse",      "Strom AC",           "Strom L1",
      "Strom L2",        "Strom L3",       "Spannung L1-N",   "Spannung L2-N",      "Spannung L3-N",
      "Spannung L1-L2",  "Spannung L2-L3", "Spannung L3-L1",  "Frequenz",           "Scheinleistung",
      "Blindleistung",   "Leistungsfaktor", "Energie gesamt", "Strom DC",           "Spannung DC",
      "Leistung DC",     "Temperatur Gehäuse", "Temperatur Kühlkörper", "Zustand (Hersteller)"};
  // The order is part of the result and does not follow the offsets: the power at offset 12 comes
  // before the currents at 0 to 3.
  EXPECT_EQ(order, want);
  EXPECT_EQ(point(points, "Zustand (Hersteller)")["sf"], nullptr);
  EXPECT_EQ(point(points, "Energie gesamt")["value"], 10.0);  // acc32 0x00000001 x 10^1
}

TEST(Decode, CommonModel) {
  auto b = zeros(66);
  put_text(b, 0, "Heliox Energie GmbH");  // 10 registers
  put_text(b, 16, "HX-10");
  put_text(b, 40, "1.2.3");
  put_text(b, 48, "SN42");
  b[64] = 0xFFFF;

  // The block is cut inside the manufacturer field, yet that one point is still given. The 19
  // characters fill 10 registers, and the spare low byte is a NUL that gets trimmed.
  const auto short10 = *decode(1, Block(b.begin(), b.begin() + 10));
  ASSERT_EQ(short10.size(), 1u);
  EXPECT_EQ(short10[0]["value"], "Heliox Energie GmbH");
  EXPECT_EQ(short10[0]["type"], "string");
  EXPECT_EQ(short10[0]["sf"], nullptr);

  // Ends just before the device address at offset 64, so five text points remain. The options
  // field was never filled and is still reported, with an empty string.
  const auto full64 = *decode(1, Block(b.begin(), b.begin() + 64));
  EXPECT_EQ(keys(full64), (std::set<std::string>{"Hersteller", "Modell", "Optionen", "Firmware", "Seriennummer"}));
  EXPECT_EQ(point(full64, "Optionen")["value"], "");
  EXPECT_EQ(point(full64, "Seriennummer")["off"], 48);

  EXPECT_EQ(decode(1, b)->size(), 5u);  // device address 0xFFFF: not available
  b[64] = 7;
  EXPECT_EQ(point(*decode(1, b), "Geräteadresse")["value"], 7.0);

  const auto blank = *decode(1, zeros(16));
  EXPECT_EQ(blank.dump(), R"([{"key":"Hersteller","off":0,"sf":null,"type":"string","unit":"","value":""}])");
}

TEST(Decode, MpptModules) {
  // Lays out eight leading registers followed by 20 per module, with current, voltage and power at
  // 9, 10 and 11 of each module. The announced count n and the length are independent, so a test
  // can make them disagree. The loop fills only modules that fit entirely: 48 registers hold two,
  // 47 hold one.
  const auto block = [](std::uint16_t n, std::size_t len) {
    auto b = zeros(len);
    b[0] = static_cast<std::uint16_t>(-2);  // current sf
    b[1] = static_cast<std::uint16_t>(-1);  // voltage sf
    b[2] = 0;                                // power sf
    b[6] = n;
    for (std::size_t m = 0; 8 + 20 * (m + 1) <= len; ++m) {
      b[8 + 20 * m + 9] = 812;
      b[8 + 20 * m + 10] = 4120;
      b[8 + 20 * m + 11] = 3345;
    }
    return b;
  };
  auto two = block(2, 48);
  // A module's name starts at its second register. The second module keeps a blank name and is
  // therefore called "String 2".
  put_text(two, 8 + 1, "PV-Ost");
  const auto points = *decode(160, two);
  ASSERT_EQ(points.size(), 6u);
  // Offsets count from the start of the block, not of the module: 8 + 9 = 17. The value is 812 x
  // 10^-2 = 8.12.
  EXPECT_EQ(points[0].dump(), R"({"key":"PV-Ost: Strom","off":17,"sf":-2,"type":"uint16","unit":"A","value":8.12})");
  EXPECT_EQ(points[1]["key"], "PV-Ost: Spannung");
  EXPECT_EQ(points[1]["value"], 412.0);
  EXPECT_EQ(points[2]["key"], "PV-Ost: Leistung");
  EXPECT_EQ(points[3]["key"], "String 2: Strom");
  EXPECT_EQ(points[5]["key"], "String 2: Leistung");
  EXPECT_EQ(points[5]["off"], 8 + 20 + 11);

  // Two modules are announced but the second lacks its last register, so only the three points of
  // the first are returned.
  EXPECT_EQ(decode(160, block(2, 47))->size(), 3u);
  const auto many = *decode(160, block(20, 8 + 20 * 20));
  // Twenty modules are announced and present, but decoding stops at 16, with three points each.
  EXPECT_EQ(many.size(), 48u);
  EXPECT_EQ(many[47]["key"], "String 16: Leistung");
  // A count of zero or 0xFFFF still counts as decoded: the result is an empty array, not an empty
  // optional.
  EXPECT_EQ(*decode(160, block(0, 48)), json::array());
  EXPECT_EQ(*decode(160, block(0xFFFF, 48)), json::array());
}

TEST(Decode, OperatingStatesAndEvents) {
  struct StateCase {
    std::uint16_t raw;
    json want;  // null: point left out
  };
  const StateCase states[] = {{4, "Einspeisung (MPP)"}, {1, "Aus"}, {8, "Bereitschaft"},
                              {0, "Zustand 0"},         {9, "Zustand 9"}, {0xFFFF, nullptr}};
  for (const auto& c : states) {
    auto b = zeros(40);
    b[36] = c.raw;
    EXPECT_EQ(point(*decode(101, b), "Zustand")["value"], c.want) << c.raw;
  }
  // A negative number is treated as state 0. The fraction is cut off, not rounded: 3.9 does not
  // become 4, whose text is "Einspeisung (MPP)".
  EXPECT_EQ(*qlm_modbus::state(-3.7), "Zustand 0");
  EXPECT_EQ(*qlm_modbus::state(3.9), "Startet");
  EXPECT_FALSE(qlm_modbus::state(std::nullopt));

  struct EventCase {
    std::uint32_t raw;
    json want;
  };
  // Each set bit adds its text, lowest bit first: 0x8080 has bits 7 and 15 set. Bit 16 has no
  // text, so alone it gives an empty list, whereas all bits set means not available and drops the
  // point.
  const EventCase events[] = {
      {0x00000003, {"Erdschluss", "DC-Überspannung"}},
      {0x00010000, json::array()},
      {0x00008080, {"Übertemperatur", "Hardwaretest fehlgeschlagen"}},
      {0xFFFFFFFF, nullptr},
  };
  for (const auto& c : events) {
    auto b = zeros(50);
    b[48] = static_cast<std::uint16_t>(c.raw >> 16);
    b[49] = static_cast<std::uint16_t>(c.raw);
    EXPECT_EQ(point(*decode(111, b), "Ereignisse")["value"], c.want) << std::hex << c.raw;
  }
}

TEST(Decode, FloatsAndCounters) {
  struct Case {
    std::uint32_t bits;
    json want;
  };
  // The word 0x4366199A is the float nearest to 230.1, and rounding removes its excess digits so
  // that the comparison holds exactly. NaN and both infinities leave the point out.
  const Case cases[] = {
      {0x4366199A, 230.1}, {0x43480000, 200.0}, {0x7FC00000, nullptr}, {0x7F800000, nullptr}, {0xFF800000, nullptr},
  };
  for (const auto& c : cases) {
    auto b = zeros(68);
    b[10] = static_cast<std::uint16_t>(c.bits >> 16);
    b[11] = static_cast<std::uint16_t>(c.bits);
    EXPECT_EQ(point(*decode(213, b), "Spannung L1-N")["value"], c.want) << std::hex << c.bits;
  }
  const Block two = {0x4348, 0x0000};
  EXPECT_FALSE(qlm_modbus::f32v(two, 1));  // second word past the end

  // An accumulator of 0 means not available, unlike a zero in an ordinary reading. The import
  // counter joins its words high first: 0x00010002 is 65538, and the factor 10^-3 at offset 52
  // makes it 65.538.
  auto meter = zeros(53);
  meter[36] = 0;
  meter[37] = 0;  // export counter 0: not available
  meter[44] = 0x0001;
  meter[45] = 0x0002;
  meter[52] = static_cast<std::uint16_t>(-3);
  const auto points = *decode(203, meter);
  EXPECT_TRUE(point(points, "Energie Einspeisung").is_null());
  EXPECT_EQ(point(points, "Energie Bezug")["value"], 65.538);
  EXPECT_EQ(point(points, "Energie Bezug")["type"], "acc32");
}

// A name does not imply a decoder: 124 is named here although decode returns nothing for it. An
// unknown id gives an empty string.
TEST(ModelName, KnownAndUnknownIds) {
  EXPECT_EQ(qlm_modbus::model_name(1), "Gerätedaten");
  EXPECT_EQ(qlm_modbus::model_name(124), "Speicher");
  EXPECT_EQ(qlm_modbus::model_name(214), "Zähler dreiphasig Dreieck (Gleitkomma)");
  EXPECT_EQ(qlm_modbus::model_name(64110), "");
}
