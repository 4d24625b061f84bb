/*
 * Checks the JSON form of bridge devices and registers in both directions: which keys may be
 * absent, what the written text looks like, and which path an error names. Texts go through
 * `json::read`, and accepted records are passed to `json::write` and compared literally, so field
 * order and number format are part of what is tested.
 */
#include "qlm_mod_bridge/records.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = qlm_core::json;
using namespace qlm_mod_bridge;

// An explicit null for `min` counts the same as leaving it out, as `max` is here; both are written
// back as null.
TEST(BridgeRecords, MinimalObjectsTakeDefaultsAndAreWrittenInFull) {
  const auto d = json::read<BridgeDevice>(R"({"id":"wp","name":"Wärmepumpe","host":"192.168.1.9","registers":[
      {"id":"t","name":"Vorlauf","address":10,"kind":"input","type":"i16","min":null}]})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->port, 502);
  EXPECT_EQ(d->unit, 1);
  EXPECT_FALSE(d->allow_write);
  const Register& r = d->registers.at(0);
  EXPECT_EQ(r.word_order, WordOrder::high_first);
  EXPECT_EQ(r.factor, 1.0);
  EXPECT_EQ(r.unit, "");
  EXPECT_FALSE(r.writable);
  EXPECT_FALSE(r.min || r.max);
  EXPECT_EQ(json::write(*d),
            R"({"id":"wp","name":"Wärmepumpe","host":"192.168.1.9","port":502,"unit":1,"allow_write":false,"registers":[)"
            R"({"id":"t","name":"Vorlauf","address":10,"kind":"input","type":"i16","word_order":"high_first",)"
            R"("factor":1.0,"unit":"","writable":false,"min":null,"max":null}]})");
  // A device without the `registers` key is valid and gets an empty list.
  const auto no_regs = json::read<BridgeDevice>(R"({"id":"a","name":"A","host":"h"})");
  ASSERT_TRUE(no_regs);
  EXPECT_TRUE(no_regs->registers.empty());
}

TEST(BridgeRecords, EveryWordReadsAndBadInputNamesTheKey) {
  for (const char* type : {"bool", "u16", "i16", "u32", "i32", "f32"}) {
    const std::string text = std::string(R"({"id":"r","name":"R","address":0,"kind":"coil","type":")") + type +
                              R"(","word_order":"low_first","min":-5,"max":7.5})";
    const auto r = json::read<Register>(text);
    ASSERT_TRUE(r) << text;
    // Bounds are doubles, so the integer -5 comes back as -5.0.
    EXPECT_EQ(json::write(*r), std::string(R"({"id":"r","name":"R","address":0,"kind":"coil","type":")") + type +
                                   R"(","word_order":"low_first","factor":1.0,"unit":"","writable":false,"min":-5.0,"max":7.5})");
  }
  struct Case {
    const char* text;
    const char* path;
  };
  // Words are case-sensitive, so "Holding" is rejected. Numbers must fit their field: 70000
  // exceeds a 16-bit address and 256 an 8-bit unit. A bad or repeated key is named itself, but a
  // missing one is reported at the object that lacks it, so an absent `address` gives
  // `registers[0]`.
  const Case cases[] = {
      {R"({"id":"a","name":"A","host":"h","registers":[{"id":"r","name":"R","address":0,"kind":"Holding","type":"u16"}]})",
       "registers[0].kind"},
      {R"({"id":"a","name":"A","host":"h","registers":[{"id":"r","name":"R","address":0,"kind":"holding","type":"float"}]})",
       "registers[0].type"},
      {R"({"id":"a","name":"A","host":"h","registers":[{"id":"r","name":"R","address":70000,"kind":"holding","type":"u16"}]})",
       "registers[0].address"},
      {R"({"id":"a","name":"A","host":"h","registers":[{"id":"r","name":"R","kind":"holding","type":"u16"}]})",
       "registers[0]"},
      {R"({"id":"a","name":"A","host":"h","unit":256})", "unit"},
      {R"({"id":"a","name":"A","host":"h","port":1,"port":2})", "port"},
      {R"({"id":"a","host":"h"})", ""},
  };
  for (const auto& c : cases) {
    const auto d = json::read<BridgeDevice>(c.text);
    // Stops the test if a text is accepted, since `error()` may only be called on a failed result.
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().path, c.path) << d.error().to_string();
  }
}

}  // namespace
