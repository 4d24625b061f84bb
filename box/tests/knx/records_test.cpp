// The KNX records of "config.json", "gas.json" and the mapping request: read, defaults, written form.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "knx/config.hpp"

namespace {

using namespace qlm_box;
using qlm_core::json::read;
using qlm_core::json::write;

// The members of a written configuration from "knx" up to the key after "mappings".
std::string knx_part(const std::string& written) {
  // The cut runs from the first "knx" to the first "bridge", so it depends on the writer putting
  // these keys in that order. A text without "knx" makes substr throw, and one without "bridge"
  // gives the whole rest.
  const auto from = written.find("\"knx\"");
  const auto to = written.find("\"bridge\"");
  return written.substr(from, to - from);
}

// A case that reads well is written again at once, so the defaults filled in by the read show up
// in the text: a host alone gains port 3671, and a mapping with four keys gains factor 1.0,
// min_change 0.0, cyclic_s 300 and input false.
TEST(KnxRecords, Configuration) {
  struct Case {
    const char* config;
    const char* written;  // compact, from "knx" to before "bridge"; or the read error
  };
  // An error begins with the path to the record, such as "mappings[0]: ". For a missing field the
  // column is that of the record's closing brace, and for a wrong type that of the value: in
  // {"knx": 5} the 5 is the ninth character.
  const Case cases[] = {
      {"{}", R"("knx":null,"allow_send":false,"mappings":[],)"},
      {R"({"knx": {"host": "10.0.0.9"}, "allow_send": true})",
       R"("knx":{"host":"10.0.0.9","port":3671},"allow_send":true,"mappings":[],)"},
      {R"({"mappings": [{"id": "m1", "datapoint": "wr.p", "ga": "1/2/3", "dpt": "9.001"}]})",
       R"("knx":null,"allow_send":false,"mappings":[{"id":"m1","datapoint":"wr.p","ga":"1/2/3","dpt":"9.001",)"
       R"("factor":1.0,"min_change":0.0,"cyclic_s":300,"input":false}],)"},
      {R"({"mappings": [{"id": "m1", "datapoint": "wr.p", "ga": "1/2/3"}]})",
       "mappings[0]: missing field `dpt` at line 1 column 62"},
      {R"({"knx": {"port": 3671}})", "knx: missing field `host` at line 1 column 22"},
      {R"({"knx": 5})", "knx: invalid type: integer `5`, expected struct KnxConfig at line 1 column 9"},
      {R"({"mappings": [7]})", "mappings[0]: invalid type: integer `7`, expected struct Mapping at line 1 column 15"},
  };
  for (const auto& c : cases) {
    const auto config = read<Config>(c.config);
    // `written` holds the error text for a refused case, and the loop moves on because there is no
    // configuration to write.
    if (!config) {
      EXPECT_EQ(config.error().to_string(), c.written) << c.config;
      continue;
    }
    EXPECT_EQ(knx_part(write(*config)), c.written) << c.config;
  }
}

TEST(KnxRecords, GroupAddressEntries) {
  const auto only_a = read<knx::GaEntry>(R"({"a": "1/2/3"})");
  ASSERT_TRUE(only_a);
  // Just `a` is required. A missing name or path becomes an empty text, while a missing dpt stays
  // without a value and is written as null instead of being left out.
  EXPECT_EQ(*only_a, (knx::GaEntry{"1/2/3", "", std::nullopt, ""}));
  EXPECT_EQ(write(*only_a), R"({"a":"1/2/3","name":"","dpt":null,"path":""})");
  EXPECT_EQ(write(knx::GaEntry{"1/2/3", "Licht", "DPST-1-1", "Haus › EG"}),
            R"({"a":"1/2/3","name":"Licht","dpt":"DPST-1-1","path":"Haus › EG"})");
  EXPECT_EQ(read<knx::GaEntry>(R"({"name": "x"})").error().to_string(), "missing field `a` at line 1 column 13");
  EXPECT_EQ(read<knx::GaEntry>("[1]").error().to_string(),
            "invalid type: sequence, expected struct GaEntry at line 1 column 3");
}

TEST(KnxRecords, NewMapping) {
  const auto plain = read<knx::NewMapping>(R"({"datapoint": "wr.p", "ga": "1/2/3"})");
  ASSERT_TRUE(plain);
  // `plain` is checked here first because the table below uses it as the expected result for
  // bodies that must read the same.
  EXPECT_EQ(*plain, (knx::NewMapping{"wr.p", "1/2/3", {}, {}, {}, {}, false}));
  struct Case {
    const char* body;
    std::optional<knx::NewMapping> read;  // none: refused with `error`
    const char* error = "";
  };
  // Null and empty differ: a null dpt, factor or cyclic_s reads like a missing key, but an empty
  // dpt is kept as an empty text. `input` is a plain boolean, so it may be missing but not null.
  // The unknown key "id" is ignored.
  const Case cases[] = {
      {R"({"datapoint": "wr.p", "ga": "1/2/3", "dpt": null, "id": "m9"})", *plain},
      {R"({"datapoint": "wr.p", "ga": "1/2/3", "dpt": ""})", knx::NewMapping{"wr.p", "1/2/3", "", {}, {}, {}, false}},
      {R"({"datapoint": "wr.p", "ga": "1/2/3", "factor": 0.001, "min_change": 0.5, "cyclic_s": 60, "input": true})",
       knx::NewMapping{"wr.p", "1/2/3", {}, 0.001, 0.5, 60, true}},
      {R"({"datapoint": "wr.p", "ga": "1/2/3", "factor": null, "cyclic_s": null})", *plain},
      {R"({"datapoint": "wr.p", "ga": "1/2/3", "input": null})", {},
       "input: invalid type: null, expected a boolean at line 1 column 50"},
      {R"({"ga": "1/2/3"})", {}, "missing field `datapoint` at line 1 column 15"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct NewMapping at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto r = read<knx::NewMapping>(c.body);
    if (c.read) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.read) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().to_string(), c.error) << c.body;
    }
  }
}

}  // namespace
