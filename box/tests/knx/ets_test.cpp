// The ETS group-address export: the worked example byte for byte, the empty document, and one
// document with the ranges of main group 0, escaping, the name fallbacks, an unreadable type
// and an address used twice; every document accepted by xmllint.
#include "knx/ets.hpp"

#include <gtest/gtest.h>

#include "core/app_fixture.hpp"

namespace {

using qlm_box::knx::GaEntry;
using qlm_box::knx::Mapping;

Mapping mapping(std::string id, std::string datapoint, std::string ga, std::string dpt, bool input = false) {
  return Mapping{std::move(id), std::move(datapoint), std::move(ga), std::move(dpt), 1.0, 0.0, 300, input};
}

class EtsExport : public AppTest {
 protected:
  std::string export_of(std::vector<Mapping> mappings, std::vector<GaEntry> gas) {
    qlm_box::Config config;
    config.mappings = std::move(mappings);
    auto app = make_app(config);
    app->registry.set("wr.p", "PV-Leistung", "W", "test", 1200);
    app->knx.lock()->gas = std::move(gas);
    const std::string doc = qlm_box::knx::ets_export(*app);
    qlm_test::write_text(dir / "export.xml", doc);
    qlm_test::Process lint({"/usr/bin/xmllint", "--noout", (dir / "export.xml").string()});
    EXPECT_EQ(lint.wait(), 0) << lint.output() << doc;
    return doc;
  }
};

TEST_F(EtsExport, WorkedExample) {
  const auto doc = export_of({mapping("m1", "wr.p", "1/2/3", "9.024")},
                             {GaEntry{"1/2/3", "Leistung PV", "DPST-9-24", "Energie › Messwerte"}});
  EXPECT_EQ(doc, qlm_test::read_text(std::filesystem::path(QLM_SOURCE_DIR) / "box/tests/knx/fixtures/ets-export.xml"));
}

TEST_F(EtsExport, WithoutMappings) {
  EXPECT_EQ(export_of({}, {GaEntry{"1/2/3", "Licht", std::nullopt, "EG"}}),
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
            "<GroupAddress-Export xmlns=\"http://knx.org/xml/ga-export/01\">\n"
            "</GroupAddress-Export>\n");
}

TEST_F(EtsExport, RangesNamesAndTypes) {
  const std::vector<GaEntry> gas = {
      {"0/0/1", "A & B \"Süd\" 's <1>", std::nullopt, "Haus › Keller"},
      {"0/1/5", "", std::nullopt, "X ›  Y "},        // empty name: the fallback, not the later entry's
      {"0/1/5", "Später", std::nullopt, "Z › Z"},
      {"2/0/0", "Zwei", std::nullopt, "  Nur Haupt  "},  // no middle piece
  };
  const std::vector<Mapping> mappings = {
      mapping("m1", "wr.p", "2/0/9", "9.024"),          // not in the list: the registry's name
      mapping("m2", "wr.none", "0/1/5", "1.001"),       // nor in the registry: the id
      mapping("m3", "wr.p", "0/0/1", "kein Typ"),       // no DPTs
      mapping("m4", "wr.p", "0/1/4", "9"),              // no sub number
      mapping("m5", "wr.p", "0/1/5", "14.056", true),   // the same address again
      mapping("m6", "wr.p", "kaputt", "9.001"),         // no address: left out
  };
  const std::string tail = " Description=\"von KNX Quillmere gesendet\" />\n";
  EXPECT_EQ(export_of(mappings, gas),
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
            "<GroupAddress-Export xmlns=\"http://knx.org/xml/ga-export/01\">\n"
            "  <GroupRange Name=\"Haus\" RangeStart=\"1\" RangeEnd=\"2047\">\n"
            "    <GroupRange Name=\"Keller\" RangeStart=\"1\" RangeEnd=\"255\">\n"
            "      <GroupAddress Name=\"A &amp; B &quot;Süd&quot; 's &lt;1&gt;\" Address=\"0/0/1\"" + tail +
            "    </GroupRange>\n"
            "    <GroupRange Name=\"Y\" RangeStart=\"256\" RangeEnd=\"511\">\n"
            "      <GroupAddress Name=\"Quillmere wr.none\" Address=\"0/1/5\" DPTs=\"DPST-1-1\"" + tail +
            "      <GroupAddress Name=\"Quillmere PV-Leistung\" Address=\"0/1/4\" DPTs=\"DPT-9\"" + tail +
            "      <GroupAddress Name=\"Quillmere PV-Leistung\" Address=\"0/1/5\" DPTs=\"DPST-14-56\"" + tail +
            "    </GroupRange>\n"
            "  </GroupRange>\n"
            "  <GroupRange Name=\"Nur Haupt\" RangeStart=\"4096\" RangeEnd=\"6143\">\n"
            "    <GroupRange Name=\"KNX Quillmere\" RangeStart=\"4096\" RangeEnd=\"4351\">\n"
            "      <GroupAddress Name=\"Quillmere PV-Leistung\" Address=\"2/0/9\" DPTs=\"DPST-9-24\"" + tail +
            "    </GroupRange>\n"
            "  </GroupRange>\n"
            "</GroupAddress-Export>\n");
}

}  // namespace
