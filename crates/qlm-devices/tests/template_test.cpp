#include "qlm_devices/template.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace qlm_devices;

// The smallest template this test builds on; `rest` is appended as more top-level keys.
std::string doc(const std::string& datapoints, const std::string& rest = "") {
  // Offers one connection of each type, m for Modbus and h for HTTP. A line added here shifts the
  // line numbers expected in the table of refused templates.
  return "id: t\nname: T\nmanufacturer: M\ncategory: inverter\n"
         "connections:\n  m: {type: modbus, port: 502}\n  h: {type: http, port: 80}\n"
         "datapoints:\n" +
         datapoints + rest;
}

// A refusal is reported with the reader's message but does not stop the test; the caller then
// works on an empty Template and must not index into its lists unchecked.
Template read_ok(const std::string& yaml) {
  auto t = read_template(yaml);
  EXPECT_TRUE(t.has_value()) << t.error();
  return t ? *t : Template{};
}

// The argument is a YAML flow mapping in braces, placed on the datapoint's line. The check for an
// empty list keeps the index valid after a refused template.
Source source_of(const std::string& flow) {
  const Template t = read_ok(doc("  - {id: a, name: A, unit: W, source: " + flow + "}\n"));
  return t.datapoints.empty() ? Source{} : t.datapoints[0].source;
}

TEST(TemplateRead, MinimalTemplateHasNoMatchNoChecksNoControlsNoStorage) {
  // These six keys are the required ones. connections and datapoints may be empty but must be
  // present: the refusal table has a case where datapoints is left out.
  const Template t = read_ok("id: x\nname: X\nmanufacturer: M\ncategory: other\nconnections: {}\ndatapoints: []\n");
  EXPECT_EQ(t.id, "x");
  EXPECT_EQ(t.category, "other");
  EXPECT_FALSE(t.match.sunspec_manufacturer);
  EXPECT_FALSE(t.match.sunspec_model_contains);
  EXPECT_FALSE(t.match.probe);
  EXPECT_TRUE(t.connections.empty());
  EXPECT_TRUE(t.datapoints.empty());
  EXPECT_TRUE(t.checks.empty());
  EXPECT_TRUE(t.controls.empty());
  EXPECT_FALSE(t.storage);
}

TEST(TemplateRead, DefaultsAndUnknownKeysAtEveryLevel) {
  // An unknown key is placed in the datapoint, its source, the top level, the probe, the control
  // and the check test. None of them may cause a refusal. The same text leaves out the optional
  // keys, so their defaults can be read below.
  const Template t = read_ok(doc(
      "  - {id: a, name: A, unit: \"\", extra: 1, source: {conn: m, unit: 1, address: 5, type: uint16, x: y}}\n",
      "colour: blue\n"
      "match: {probe: {address: 141, count: 1, ascii: AM, other: 3}}\n"
      "controls:\n"
      "  - {id: c, name: C, unit: W, target: {conn: m, unit: 1, address: 9, type: uint16}, min: 0, max: 10,"
      " release: 5, note: x}\n"
      "storage: {conn: m, unit: 1}\n"
      "checks:\n"
      "  - {id: k, label: K, test: {kind: not_yet, conn: ignored}}\n"));
  ASSERT_TRUE(t.match.probe);
  // The probe names no unit, so this is the default.
  EXPECT_EQ(t.match.probe->unit, 1);
  EXPECT_EQ(t.match.probe->address, 141);
  EXPECT_EQ(t.datapoints[0].unit, "");
  EXPECT_TRUE(t.datapoints[0].labels.empty());
  ASSERT_EQ(t.controls.size(), 1u);
  // Left out in the control above; 30 seconds is what the reader fills in. The storage block gets
  // model 124 and a revert time of 900 seconds in the same way.
  EXPECT_EQ(t.controls[0].refresh_s, 30u);
  EXPECT_FALSE(t.controls[0].requirement);
  EXPECT_FALSE(t.controls[0].zero_below);
  EXPECT_FALSE(t.controls[0].release_datapoint);
  ASSERT_TRUE(t.storage);
  EXPECT_EQ(t.storage->model, 124);
  EXPECT_EQ(t.storage->revert_s, 900);
  EXPECT_FALSE(t.storage->grid_charge_datapoint);
  ASSERT_EQ(t.checks.size(), 1u);
  EXPECT_FALSE(t.checks[0].ok_text);
  EXPECT_FALSE(t.checks[0].pending_text);
  EXPECT_TRUE(t.checks[0].guide.empty());
  EXPECT_FALSE(t.checks[0].unless_control);
  // This kind needs no further keys, so the conn beside it is skipped like an unknown key.
  EXPECT_TRUE(std::holds_alternative<CheckTest::NotYet>(t.checks[0].test.kind));
}

// The forms are tried in the order JSON, SunSpec, register, and the first one that fits wins. The
// first three blocks show each form alone, the others what happens when keys of several forms meet
// or one does not fit.
TEST(TemplateRead, SourceFormsAreToldApartInOrderJsonSunspecRegister) {
  {
    const Source s = source_of("{conn: m, unit: 2, address: 40, type: int32, scale: 0.1}");
    const auto* r = std::get_if<Source::Register>(&s.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unit, 2);
    EXPECT_EQ(r->address, 40);
    EXPECT_EQ(r->type, RegType::int32);
    // Exact comparison works here because the text 0.1 and the literal are both converted to the
    // same nearest double.
    EXPECT_EQ(r->scale, 0.1);
  }
  {
    const Source s = source_of("{conn: m, unit: 1, model: 124, offset: 6, type: uint16, sf_offset: 20}");
    const auto* r = std::get_if<Source::Sunspec>(&s.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, 124);
    EXPECT_EQ(r->offset, 6u);
    // The scale factor is given as an offset into the same model block, not as a value.
    EXPECT_EQ(r->sf_offset, 20u);
  }
  {
    const Source s = source_of("{conn: h, path: /a, json: Body.P, scale: -1}");
    const auto* r = std::get_if<Source::Json>(&s.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/a");
    EXPECT_EQ(r->json, "Body.P");
    EXPECT_EQ(r->scale, -1.0);
  }
  // SunSpec wins over register; its address and scale are left alone.
  {
    const Source s = source_of("{conn: m, unit: 1, model: 103, offset: 12, type: int16, address: 7, scale: 10}");
    EXPECT_TRUE(std::holds_alternative<Source::Sunspec>(s.form));
  }
  // path and json make a JSON source whatever else the mapping holds.
  {
    const Source s = source_of("{conn: h, path: /p, json: j, unit: 1, model: 1, offset: 0, type: uint16, address: 3}");
    EXPECT_TRUE(std::holds_alternative<Source::Json>(s.form));
  }
  // A null sf_offset counts as absent.
  {
    const Source s = source_of("{conn: m, unit: 1, model: 124, offset: 3, type: uint16, sf_offset: ~}");
    const auto* r = std::get_if<Source::Sunspec>(&s.form);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->sf_offset);
  }
  // A SunSpec form that does not fit (model too large) falls through to the register form.
  {
    // 70000 does not fit into 16 bits, whose largest value is 65535. Since address is present too,
    // the register form still fits, and model and offset are then ignored.
    const Source s = source_of("{conn: m, unit: 1, model: 70000, offset: 3, type: uint16, address: 9}");
    EXPECT_TRUE(std::holds_alternative<Source::Register>(s.form));
  }
}

TEST(TemplateRead, FreeMappingsKeepTheLastValueOfANameWrittenTwice) {
  // Connection names and label values are free names, so a repeated one replaces the earlier
  // entry. Repeated fixed keys such as id or unit are refused instead, as the table of refused
  // templates shows.
  const Template t = read_ok(
      "id: t\nname: T\nmanufacturer: M\ncategory: c\n"
      "connections:\n  b: {type: modbus, port: 502}\n  a: {type: http, port: 80}\n  b: {type: http, port: 8080}\n"
      "datapoints:\n"
      "  - {id: s, name: S, unit: '', source: {conn: a, path: /x, json: y},"
      " labels: {\"0\": Aus, 1: Ein, \"1\": An}}\n");
  ASSERT_EQ(t.connections.size(), 2u);
  EXPECT_EQ(t.connections.begin()->first, "a");  // sorted by name
  const Connection* b = t.connection("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_http());
  // The later entry replaces the whole connection, type included: b starts as Modbus on 502 and
  // ends as HTTP on 8080.
  EXPECT_EQ(b->port(), 8080);
  // A plain 1 and a quoted "1" are the same label key, so An, written last, replaces Ein.
  EXPECT_EQ(t.datapoints[0].labels, (std::map<std::string, std::string>{{"0", "Aus"}, {"1", "An"}}));
}

TEST(TemplateRead, LabelOfAValueCutsTowardZero) {
  // The value is cut to an integer, turned into text and looked up: 1.9 becomes "1", -3.7 becomes
  // "-3" and -0.5 becomes "0", not "-0". A value without an entry, such as 12, and a JSON null
  // give no label.
  const std::map<std::string, std::string> labels{{"0", "Aus"}, {"1", "Ein"}, {"-3", "Minus"}};
  EXPECT_EQ(value_label(labels, 1.9), "Ein");
  EXPECT_EQ(value_label(labels, -0.5), "Aus");
  EXPECT_EQ(value_label(labels, -3.7), "Minus");
  EXPECT_EQ(value_label(labels, 1), "Ein");
  EXPECT_EQ(value_label(labels, 12), std::nullopt);
  EXPECT_EQ(value_label(labels, nullptr), std::nullopt);
  EXPECT_EQ(value_label(labels, 1e300), std::nullopt);  // saturates, no wrap-around
}

TEST(TemplateRead, AnchorsAliasesAndBothStyles) {
  // The alias n takes over the connection anchored at m, and the source anchored in block style is
  // reused inside a flow mapping. Both must read as if they were written out in full.
  const Template t = read_ok(
      "id: t\nname: T\nmanufacturer: M\ncategory: c\n"
      "connections: {m: &conn {type: modbus, port: 1502}, n: *conn}\n"
      "datapoints:\n"
      "  - id: a\n    name: A\n    unit: W\n"
      "    source: &src\n      conn: m\n      unit: 1\n      address: 5\n      type: acc32\n"
      "  - {id: b, name: B, unit: W, source: *src}\n");
  EXPECT_EQ(t.connection("n")->port(), 1502);
  ASSERT_EQ(t.datapoints.size(), 2u);
  EXPECT_EQ(std::get<Source::Register>(t.datapoints[1].source.form).type, RegType::acc32);
}

TEST(TemplateRead, CheckKindsAndIntegerValues) {
  // The datapoint list is empty although the checks name datapoints d, m and c: the reader does
  // not check that such names exist. An empty datapoints list in a check is accepted too.
  const Template t = read_ok(doc("  []\n",
                                 "checks:\n"
                                 "  - {id: a, label: A, test: {kind: conn_ok, conn: m}, guide: [x, y]}\n"
                                 "  - {id: b, label: B, test: {kind: datapoints_ok, datapoints: []}}\n"
                                 "  - {id: c, label: C, test: {kind: datapoint_equals, datapoint: d, value: 2, warn_text: w}}\n"
                                 "  - {id: d, label: D, test: {kind: control_allowed}, unless_control: true}\n"
                                 "  - {id: e, label: E, pending_text: P, test: {kind: storage_free, mode: m,"
                                 " charge_rate: c, discharge_rate: d, warn_text: w}}\n"));
  ASSERT_EQ(t.checks.size(), 5u);
  EXPECT_EQ(t.checks[0].guide, (std::vector<std::string>{"x", "y"}));
  // Written as the integer 2 in the YAML but stored as a floating-point number.
  EXPECT_EQ(std::get<CheckTest::DatapointEquals>(t.checks[2].test.kind).value, 2.0);
  EXPECT_TRUE(t.checks[3].unless_control);
  EXPECT_EQ(std::get<CheckTest::StorageFree>(t.checks[4].test.kind).discharge_rate, "d");
  EXPECT_EQ(t.checks[4].pending_text, "P");
}

// The text itself is compared, because comparing parsed objects would not notice a changed order.
// With keys sorted by name, guide would come first. Umlauts are written as they are, not as
// escapes.
TEST(TemplateRead, CheckResultJsonKeepsItsKeyOrder) {
  const CheckResult r{"found", "Gerät gefunden", CheckState::pending, "Noch nicht abgefragt", {"a", "b"}};
  EXPECT_EQ(r.to_json().dump(),
            R"({"id":"found","label":"Gerät gefunden","state":"pending","text":"Noch nicht abgefragt","guide":["a","b"]})");
}

// Every refused template names the place: key path, line and column (counted from 1).
TEST(TemplateRead, BadTemplatesAreRefusedWithTheirPlace) {
  const std::string dp = "  - {id: a, name: A, unit: W, source: {conn: m, unit: 1, address: 5, type: uint16}}\n";
  // The field what names the case in a failure message, since the YAML text alone would be hard to
  // tell apart.
  struct Case {
    const char* what;
    std::string yaml;
    std::string error;
  };
  // A wrong value is placed at the value, a repeated key at its second occurrence, and a missing
  // key at the start of the mapping that lacks it: in "  - {id: a, unit: W" the brace is in column
  // 5. A source that fits no form is placed at its own mapping in column 39, followed by the
  // reason from the form its keys point to, or by the keys of all three forms if none is complete.
  // Errors about the document as a whole start with "Vorlage".
  const Case cases[] = {
      {"duplicate key in the template", "id: t\n" + doc(dp),
       "id: Schlüssel kommt doppelt vor (Zeile 2, Spalte 1)"},
      {"duplicate key in a source", doc("  - {id: a, name: A, unit: W, source: {conn: m, unit: 1, unit: 2}}\n"),
       "datapoints[0].source.unit: Schlüssel kommt doppelt vor (Zeile 9, Spalte 58)"},
      {"unit 256 in a probe", doc(dp, "match:\n  probe: {unit: 256, address: 1, count: 1, ascii: A}\n"),
       "match.probe.unit: 256 liegt außerhalb von 0 bis 255 (Zeile 11, Spalte 17)"},
      {"unit 256 in a register source",
       doc("  - {id: a, name: A, unit: W, source: {conn: m, unit: 256, address: 5, type: uint16}}\n"),
       "datapoints[0].source: Quelle passt zu keiner Form (JSON, SunSpec, Register) (Zeile 9, Spalte 39); "
       "als Register-Quelle: datapoints[0].source.unit: 256 liegt außerhalb von 0 bis 255 (Zeile 9, Spalte 55)"},
      {"negative port", "id: t\nname: T\nmanufacturer: M\ncategory: c\nconnections: {m: {type: modbus, port: -1}}\n"
                        "datapoints: []\n",
       "connections.m.port: -1 liegt außerhalb von 0 bis 65535 (Zeile 5, Spalte 39)"},
      {"port above 65535", "id: t\nname: T\nmanufacturer: M\ncategory: c\nconnections: {m: {type: http, port: 65536}}\n"
                           "datapoints: []\n",
       "connections.m.port: 65536 liegt außerhalb von 0 bis 65535 (Zeile 5, Spalte 37)"},
      {"unknown connection type", "id: t\nname: T\nmanufacturer: M\ncategory: c\nconnections:\n  m: {type: tcp, port: 1}\n"
                                  "datapoints: []\n",
       "connections.m.type: unbekannter Verbindungstyp „tcp“, erlaubt sind http und modbus (Zeile 6, Spalte 13)"},
      {"connection without type", "id: t\nname: T\nmanufacturer: M\ncategory: c\nconnections:\n  m: {port: 1}\n"
                                  "datapoints: []\n",
       "connections.m.type: Pflichtfeld fehlt (Zeile 6, Spalte 6)"},
      {"unknown value type",
       doc("  - {id: a, name: A, unit: W, source: {conn: m, unit: 1, address: 5, type: float32}}\n"),
       "datapoints[0].source: Quelle passt zu keiner Form (JSON, SunSpec, Register) (Zeile 9, Spalte 39); "
       "als Register-Quelle: datapoints[0].source.type: unbekannter Registertyp „float32“, erlaubt sind uint16, "
       "int16, uint32, int32, acc32 (Zeile 9, Spalte 76)"},
      {"unknown value type in a SunSpec source",
       doc("  - {id: a, name: A, unit: W, source: {conn: m, unit: 1, model: 1, offset: 0, type: f32}}\n"),
       "datapoints[0].source: Quelle passt zu keiner Form (JSON, SunSpec, Register) (Zeile 9, Spalte 39); "
       "als SunSpec-Quelle: datapoints[0].source.type: unbekannter Registertyp „f32“, erlaubt sind uint16, "
       "int16, uint32, int32, acc32 (Zeile 9, Spalte 85)"},
      {"two documents", doc(dp) + "---\nid: u\n", "Vorlage: mehr als ein YAML-Dokument, das zweite beginnt hier (Zeile 11, Spalte 1)"},
      {"no document", "# nothing but a comment\n", "Vorlage: kein YAML-Dokument"},
      {"source that fits no form", doc("  - {id: a, name: A, unit: W, source: {conn: m, unit: 1}}\n"),
       "datapoints[0].source: Quelle passt zu keiner Form (JSON, SunSpec, Register) (Zeile 9, Spalte 39); "
       "JSON braucht conn, path und json; SunSpec braucht conn, unit, model, offset und type; "
       "Register braucht conn, unit, address und type"},
      {"quoted number is text, not a number",
       doc("  - {id: a, name: A, unit: W, source: {conn: m, unit: 1, address: \"5\", type: uint16}}\n"),
       "datapoints[0].source: Quelle passt zu keiner Form (JSON, SunSpec, Register) (Zeile 9, Spalte 39); "
       "als Register-Quelle: datapoints[0].source.address: ganze Zahl erwartet (Zeile 9, Spalte 67)"},
      {"JSON source with a text scale", doc("  - {id: a, name: A, unit: W, source: {conn: h, path: /, json: x, scale: big}}\n"),
       "datapoints[0].source: Quelle passt zu keiner Form (JSON, SunSpec, Register) (Zeile 9, Spalte 39); "
       "als JSON-Quelle: datapoints[0].source.scale: Zahl erwartet (Zeile 9, Spalte 74)"},
      {"missing required key", "id: t\nname: T\nmanufacturer: M\ncategory: c\nconnections: {}\n",
       "datapoints: Pflichtfeld fehlt (Zeile 1, Spalte 1)"},
      {"missing datapoint name", doc("  - {id: a, unit: W, source: {conn: m, unit: 1, address: 5, type: uint16}}\n"),
       "datapoints[0].name: Pflichtfeld fehlt (Zeile 9, Spalte 5)"},
      {"unknown check kind", doc(dp, "checks:\n  - {id: c, label: L, test: {kind: maybe}}\n"),
       "checks[0].test.kind: unbekannte Prüfart „maybe“, erlaubt sind conn_ok, datapoints_ok, datapoint_equals, "
       "not_yet, control_allowed, storage_free (Zeile 11, Spalte 36)"},
      {"check test without kind", doc(dp, "checks:\n  - {id: c, label: L, test: {conn: m}}\n"),
       "checks[0].test.kind: Pflichtfeld fehlt (Zeile 11, Spalte 29)"},
      {"check test missing a key of its kind", doc(dp, "checks:\n  - {id: c, label: L, test: {kind: conn_ok}}\n"),
       "checks[0].test.conn: Pflichtfeld fehlt (Zeile 11, Spalte 29)"},
      {"truth value written as a word", doc(dp, "checks:\n  - {id: c, label: L, test: {kind: not_yet}, unless_control: ja}\n"),
       "checks[0].unless_control: true oder false erwartet (Zeile 11, Spalte 62)"},
      {"guide that is not a list", doc(dp, "checks:\n  - {id: c, label: L, test: {kind: not_yet}, guide: Text}\n"),
       "checks[0].guide: Liste erwartet (Zeile 11, Spalte 53)"},
      {"control value out of range", doc(dp, "storage: {conn: m, unit: 1, revert_s: 70000}\n"),
       "storage.revert_s: 70000 liegt außerhalb von 0 bis 65535 (Zeile 10, Spalte 39)"},
      {"control min written as text", doc(dp, "controls:\n  - {id: c, name: C, unit: W, target: {conn: m, unit: 1, "
                                              "address: 1, type: uint16}, min: low, max: 1, release: 0}\n"),
       "controls[0].min: Zahl erwartet (Zeile 11, Spalte 90)"},
      {"label value missing", doc("  - {id: a, name: A, unit: W, source: {conn: h, path: /, json: x}, labels: {\"0\": }}\n"),
       "datapoints[0].labels.0: Text erwartet (Zeile 9, Spalte 82)"},
      {"datapoints not a list", "id: t\nname: T\nmanufacturer: M\ncategory: c\nconnections: {}\ndatapoints: {}\n",
       "datapoints: Liste erwartet (Zeile 6, Spalte 13)"},
      {"document that is a list", "- id: t\n", "Vorlage: Zuordnung erwartet (Zeile 1, Spalte 1)"},
      {"broken YAML", "id: t\nname: [T\n", "Vorlage: YAML nicht lesbar: end of sequence flow not found (Zeile 3, Spalte 1)"},
  };
  for (const Case& c : cases) {
    // Calls the reader directly, since read_ok would report the refusal wanted here as a failure.
    const auto t = read_template(c.yaml);
    // Fatal, because an accepted template has no error for the next line to read. A wrong text, in
    // contrast, lets the remaining cases run.
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error(), c.error) << c.what;
  }
}

}  // namespace
