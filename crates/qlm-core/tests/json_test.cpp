/*
 * Reads small documents into sample records and writes them back, comparing values, error texts
 * and output character for character. The sample types describe themselves to the library through
 * json_record and json_enum, and read, write, to_value and from_value work from those
 * descriptions. A failed read yields an error with a path, a message with line and column, and a
 * syntax flag. The expected positions are byte columns, so changing a test document by one
 * character also changes the expected text. The order of fields in a description matters twice: it
 * is the order of writing and the order of values in the array form.
 */
#include "qlm_core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = qlm_core::json;

namespace sample {

// The words for these values live in json_enum below, and both reading and writing go through that
// table.
enum class Kind { inverter, meter, wallbox };
// The argument carries no data. Its type lets argument-dependent lookup find this function in the
// namespace of Kind, so the function has to stay in the namespace of its enum.
constexpr auto json_enum(std::type_identity<Kind>) {
  // The order of the pairs shows in error texts: an unknown word is answered with "expected one of
  // `inverter`, `meter`, `wallbox`".
  return json::words<Kind>({{Kind::inverter, "inverter"}, {Kind::meter, "meter"}, {Kind::wallbox, "wallbox"}});
}

// An object with an id is enough; the other fields keep their initialisers when the key is absent.
// The record has no array form, so a sequence in its place does not fit.
struct Device {
  std::string id;
  Kind kind = Kind::meter;
  // Empty for both a missing key and null, and written as null. The type sets the range: 70000 and
  // -1 are refused as values, 502.0 as a type because it is no integer.
  std::optional<std::uint16_t> port;
  bool allow_control = false;
  static constexpr auto json_record() {
    using namespace json;
    return record("Device", field("id", &Device::id, required), field("kind", &Device::kind),
                  field("port", &Device::port), field("allow_control", &Device::allow_control));
  }
};

// Accepts {"kwp":..} as well as [6, 30, -90].
struct Plane {
  double kwp = 0, tilt = 0, azimuth = 0;
  static constexpr auto json_record() {
    using namespace json;
    // Since the three fields are all required, the array form needs exactly three values; two or
    // four give an "invalid length" error. In an object the first one missing is named instead.
    return record("Plane", array_form, field("kwp", &Plane::kwp, required), field("tilt", &Plane::tilt, required),
                  field("azimuth", &Plane::azimuth, required));
  }
};

struct Link {
  std::string host;
  // Kept when the document names a host alone.
  std::uint16_t port = 3671;
};
// Declared beside the type instead of inside it.
constexpr auto json_record(std::type_identity<Link>) {
  using namespace json;
  // Without array_form an empty sequence is a type error here, not a record full of defaults.
  return record("Link", field("host", &Link::host, required), field("port", &Link::port));
}

// No field is required, so {} is a complete document and yields the initialisers below.
struct Site {
  std::vector<Device> devices;
  std::optional<Link> knx;
  std::vector<Plane> planes;
  double peak_w = 10000;
  Kind main = Kind::inverter;
  std::string name = "Haus";
  // A repeated key in this map is an error, unlike in json::LastWinsMap.
  std::map<std::string, std::int64_t> counters;
  // Takes a JSON value of whatever shape. Inside it a repeated key is no error and the later value
  // stays.
  nlohmann::json extra;
  static constexpr auto json_record() {
    using namespace json;
    // The array form maps values by position, so a field inserted in the middle changes the
    // meaning of existing arrays. last_wins lets main occur twice in one object, where a repeated
    // field is otherwise refused.
    return record("Site", array_form, field("devices", &Site::devices), field("knx", &Site::knx),
                  field("planes", &Site::planes), field("peak_w", &Site::peak_w),
                  field("main", &Site::main, last_wins), field("name", &Site::name),
                  field("counters", &Site::counters), field("extra", &Site::extra));
  }
};

}  // namespace sample

namespace {

TEST(JsonRead, BadDocumentsGiveExactErrors) {
  // Has to outlive the table, which keeps the pointer from c_str().
  const std::string deep(200, '[');
  struct Case {
    const char* doc;
    // True when the text itself cannot be read, false when it is readable JSON that does not fit
    // the type. A number too large for a double, such as 1e999, counts as the former.
    bool syntax;
    const char* want;
  };
  // The column counts the bytes up to the end of the offending token. In the first case
  // `{"devices":[` takes 12 and `{"id":"a",` 10 more, so the second "id" ends at column 26. A
  // missing field is reported at the closing brace of its object, and a newline starts the next
  // line at column 0. In the last case the third bracket stands where a Device belongs, which has
  // no array form, yet the error is the one for the 129th bracket: problems of the text take
  // precedence over problems of type.
  const Case cases[] = {
      // Duplicate key at depth 2.
      {R"({"devices":[{"id":"a","id":"b"}]})", false, "devices[0].id: duplicate field `id` at line 1 column 26"},
      {R"({"devices":[{"id":"a","port":"502"}]})", false,
       R"(devices[0].port: invalid type: string "502", expected u16 at line 1 column 34)"},
      {R"({"devices":[{"id":"a"},{"id":"b","port":70000}]})", false,
       "devices[1].port: invalid value: integer `70000`, expected u16 at line 1 column 45"},
      {R"({"devices":[{"id":"a","port":-1}]})", false,
       "devices[0].port: invalid value: integer `-1`, expected u16 at line 1 column 31"},
      {R"({"devices":[{"id":"a","port":502.0}]})", false,
       "devices[0].port: invalid type: floating point `502.0`, expected u16 at line 1 column 34"},
      {R"({"peak_w":"5"})", false, R"(peak_w: invalid type: string "5", expected f64 at line 1 column 13)"},
      {R"({"devices":[{"port":1}]})", false, "devices[0]: missing field `id` at line 1 column 22"},
      {R"({"devices":[{"id":"a","kind":"pump"}]})", false,
       "devices[0].kind: unknown variant `pump`, expected one of `inverter`, `meter`, `wallbox` at line 1 column 35"},
      {R"({"main":3})", false, "main: invalid type: integer `3`, expected one of `inverter`, `meter`, `wallbox` at line 1 column 9"},
      {"{} x", true, "trailing characters at line 1 column 4"},
      {"", true, "EOF while parsing a value at line 1 column 0"},
      {"  \n", true, "EOF while parsing a value at line 2 column 0"},
      {R"({"planes":[[1,2]]})", false, "planes[0]: invalid length 2, expected struct Plane with 3 elements at line 1 column 16"},
      {R"({"planes":[[1,2,3,4]]})", false,
       "planes[0]: invalid length 4, expected struct Plane with 3 elements at line 1 column 20"},
      {R"({"planes":[{"kwp":1,"tilt":2}]})", false, "planes[0]: missing field `azimuth` at line 1 column 29"},
      {"{\n  \"knx\": {\"host\": 5}\n}", false, "knx.host: invalid type: integer `5`, expected a string at line 2 column 19"},
      {R"({"knx":[]})", false, "knx: invalid type: sequence, expected struct Link at line 1 column 9"},
      {R"({"name":null})", false, "name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"devices":{}})", false, "devices: invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"devices":[{"id":"a","allow_control":1}]})", false,
       "devices[0].allow_control: invalid type: integer `1`, expected a boolean at line 1 column 39"},
      {R"({"counters":{"a":1,"a":2}})", false, "counters.a: duplicate field `a` at line 1 column 22"},
      {R"("Haus")", false, R"(invalid type: string "Haus", expected struct Site at line 1 column 6)"},
      {R"([[], null, [], 1, "meter", "x", {}, null, 9])", false,
       "invalid length 9, expected struct Site with 8 elements at line 1 column 44"},
      {R"({"devices":[)", true, "EOF while parsing a list at line 1 column 12"},
      {R"({"name":"Haus)", true, "EOF while parsing a string at line 1 column 13"},
      {R"({"name" "x"})", true, "expected `:` at line 1 column 9"},
      {R"({"name":"x",})", true, "trailing comma at line 1 column 13"},
      {R"({name:1})", true, "key must be a string at line 1 column 2"},
      {R"({"peak_w":01})", true, "invalid number at line 1 column 12"},
      {R"({"peak_w":1e999})", true, "number out of range at line 1 column 15"},
      {R"({"peak_w":tru})", true, "expected ident at line 1 column 14"},
      {R"({"name":"a\qb"})", true, "invalid escape at line 1 column 12"},
      {"{\"name\":\"a\tb\"}", true, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"a\xff\"}", true, "invalid unicode code point at line 1 column 11"},
      {R"({"name":"\udc00"})", true, "invalid unicode code point at line 1 column 15"},
      {R"({"name":"\ud800x"})", true, "lone leading surrogate in hex escape at line 1 column 16"},
      {deep.c_str(), true, "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    // Site is the target throughout, so the smaller records are reached through its fields and
    // their errors carry a path such as devices[1].port.
    const auto r = json::read<sample::Site>(c.doc);
    // Stops the test here, because the lines below read an error that exists only after a failed
    // read.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().to_string(), c.want) << c.doc;
    EXPECT_EQ(r.error().syntax, c.syntax) << c.doc;
  }
}

TEST(JsonRead, MissingFieldAtTheTopHasNoPath) {
  // The position is that of the closing brace, column 2.
  const auto r = json::read<sample::Link>("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "");
  EXPECT_EQ(r.error().to_string(), "missing field `host` at line 1 column 2");
}

TEST(JsonRead, DefaultsArrayFormLastWinsAndUnknownKeys) {
  // Shows the initialisers surviving a read that names no field.
  const auto empty = json::read<sample::Site>("{}");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->peak_w, 10000);
  EXPECT_EQ(empty->name, "Haus");
  EXPECT_FALSE(empty->knx);
  EXPECT_TRUE(empty->extra.is_null());

  // One document for several rules: "neu" is an unknown key whose nested value is skipped, port is
  // once a number and once null, planes mixes both forms of a record, main appears twice, and
  // extra repeats a key. The counter b is the smallest 64-bit integer, which fails if the digits
  // are read before the sign is applied.
  const auto r = json::read<sample::Site>(R"({
    "devices": [{"id": "wr", "kind": "inverter", "port": 1502, "neu": {"x": [1]}},
                {"id": "zähler", "port": null}],
    "knx": {"host": "192.0.2.1"},
    "planes": [[6, 30, -90], {"kwp": 4.5, "tilt": 15, "azimuth": 90}],
    "peak_w": 8000,
    "main": "meter", "main": "wallbox",
    "counters": {"b": -9223372036854775808, "a": 18},
    "extra": {"z": 1, "a": [true, null, 2.5], "a": "zuletzt"}
  })");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->devices.size(), 2u);
  EXPECT_EQ(r->devices[0].kind, sample::Kind::inverter);
  EXPECT_EQ(r->devices[0].port, 1502);
  EXPECT_EQ(r->devices[1].id, "zähler");
  EXPECT_EQ(r->devices[1].kind, sample::Kind::meter);
  EXPECT_FALSE(r->devices[1].port);
  ASSERT_TRUE(r->knx);
  // The document gives just the host, so the port comes from the initialiser.
  EXPECT_EQ(r->knx->port, 3671);
  ASSERT_EQ(r->planes.size(), 2u);
  EXPECT_EQ(r->planes[0].azimuth, -90);
  EXPECT_EQ(r->planes[1].kwp, 4.5);
  EXPECT_EQ(r->peak_w, 8000);
  EXPECT_EQ(r->main, sample::Kind::wallbox);
  EXPECT_EQ(r->counters.at("b"), std::numeric_limits<std::int64_t>::min());
  // The array first stored under "a" is gone, and the keys come out sorted although "z" was read
  // first.
  EXPECT_EQ(json::dump(r->extra), R"({"a":"zuletzt","z":1})");

  // The array form: values in field order, missing trailing values take their defaults.
  const auto a = json::read<sample::Site>(R"([[{"id":"x"}], null, [], 5.5])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->devices[0].id, "x");
  EXPECT_EQ(a->peak_w, 5.5);
  // Four values fill devices, knx, planes and peak_w, with null leaving knx empty; name is the
  // sixth field and is not reached.
  EXPECT_EQ(a->name, "Haus");
}

// The leniency covers the keys of the map alone; a repeated field within one of its records still
// fails, with the map key in the path.
TEST(JsonRead, LastWinsMapKeepsTheLaterEntryAndStillChecksItsRecords) {
  using Map = json::LastWinsMap<sample::Link>;
  const auto r = json::read<Map>(R"({"a": {"host": "x", "port": 1}, "b": {"host": "y"}, "a": {"host": "z"}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("a").host, "z");
  EXPECT_EQ(r->at("a").port, 3671);  // read afresh, nothing kept of the first entry
  EXPECT_EQ(r->at("b").host, "y");
  EXPECT_EQ(json::read<Map>(R"({"a": {"host": "x", "host": "y"}})").error().to_string(),
            "a.host: duplicate field `host` at line 1 column 26");
  EXPECT_EQ(json::write(*r), R"({"a":{"host":"z","port":3671},"b":{"host":"y","port":3671}})");
}

TEST(JsonRead, StringsAndNumbers) {
  const auto s = json::read<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e4\ud83d\ude00ü")");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\u00e4\U0001F600ü");
  // The largest unsigned 64-bit value still fits. One more is refused, and the message quotes its
  // digits unchanged, not a rounded floating point number.
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551616").error().message,
            "invalid value: integer `18446744073709551616`, expected u64");
  // A double accepts an integer literal; the reverse, 502.0 for a port, is refused.
  EXPECT_EQ(json::read<double>("-12").value(), -12.0);
  // Too small a number becomes zero without an error, whereas one too large for the type is an
  // error.
  EXPECT_EQ(json::read<double>("1e-400").value(), 0.0);
  // Fits a double but not a float, so the target type decides.
  EXPECT_EQ(json::read<float>("1e300").error().message, "invalid value: floating point `1e300`, expected f32");
  // With no target type, an integer beyond 64 bits turns into a double and loses digits, -5 stays
  // an integer, and 2.0 stays floating point and keeps its fraction when written.
  const auto free = json::parse(R"([123456789012345678901, -5, 2.0])");
  ASSERT_TRUE(free);
  EXPECT_EQ(json::dump(*free), "[1.2345678901234568e+20,-5,2.0]");
}

TEST(JsonWrite, RecordRoundTripInFieldOrder) {
  // Already in the exact form the writer produces: two spaces of indent, fields in declared order,
  // whole doubles with .0, and empty containers closed on the same line. A different layout would
  // read just as well but fail the comparison.
  const std::string text = R"({
  "devices": [
    {
      "id": "wr",
      "kind": "inverter",
      "port": 502,
      "allow_control": true
    },
    {
      "id": "zähler",
      "kind": "meter",
      "port": null,
      "allow_control": false
    }
  ],
  "knx": null,
  "planes": [
    {
      "kwp": 6.0,
      "tilt": 30.5,
      "azimuth": -90.0
    }
  ],
  "peak_w": 10000.0,
  "main": "inverter",
  "name": "Haus \"Süd\"",
  "counters": {},
  "extra": {
    "a": [],
    "b": 1
  }
})";
  const auto r = json::read<sample::Site>(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::write_pretty(*r), text);
  EXPECT_EQ(json::write(r->devices[0]), R"({"id":"wr","kind":"inverter","port":502,"allow_control":true})");
  // A field marked omit_none is left out while empty.
  struct Opt {
    // Both are empty at first; the mark on a makes the difference between a missing key and
    // "b":null.
    std::optional<int> a, b;
    static constexpr auto json_record() {
      using namespace json;
      return record("Opt", field("a", &Opt::a, omit_none), field("b", &Opt::b));
    }
  };
  EXPECT_EQ(json::write(Opt{}), R"({"b":null})");
  EXPECT_EQ(json::write(Opt{1, 2}), R"({"a":1,"b":2})");
  // As a free value the same record lists its keys in byte order.
  EXPECT_EQ(json::dump(json::to_value(r->devices[0])), R"({"allow_control":true,"id":"wr","kind":"inverter","port":502})");
}

TEST(JsonWrite, FreeValueInByteOrderAtEveryDepth) {
  // Byte order puts capitals before small letters and both before ä, whose first UTF-8 byte is
  // 0xC3. The object inside the array is sorted too, so X precedes y.
  const auto v = json::parse(R"({"b":1,"ä":true,"a":{"d":[1,2.5,"x",{"y":0,"X":0}],"c":null},"Z":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"Z":0,"a":{"c":null,"d":[1,2.5,"x",{"X":0,"y":0}]},"b":1,"ä":true})");
}

TEST(JsonWrite, NonFiniteNumbersBecomeNullAndBadTextIsReplaced) {
  // JSON has no notation for NaN or infinity. The finite azimuth shows that the neighbours are
  // unaffected.
  sample::Plane p{std::nan(""), std::numeric_limits<double>::infinity(), 1.0};
  EXPECT_EQ(json::write(p), R"({"kwp":null,"tilt":null,"azimuth":1.0})");
  EXPECT_TRUE(json::number(-std::numeric_limits<double>::infinity()).is_null());
  // Text that is no UTF-8 must not throw while it is written.
  EXPECT_EQ(json::dump(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonRead, FromValueNamesThePath) {
  // The value has no source text, so the position refers to its compact form
  // {"host":"h","port":"x"}, in which "x" ends at column 22.
  const auto r = json::from_value<sample::Link>(nlohmann::json{{"host", "h"}, {"port", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), R"(port: invalid type: string "x", expected u16 at line 1 column 22)");
}

}  // namespace
