/*
 * Covers how a found device is assigned a template. A template can match by the manufacturer and
 * model a device reports, or by a probe that reads registers and compares their text. Marking a
 * device tries the reported identity first and probes over Modbus when that gives nothing, then
 * writes the template and any missing manufacturer and model into the device's JSON. In both
 * searches the order of the template list decides between several hits.
 */
#include "qlm_devices/matching.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qlm_core/runtime.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_devices;
using nlohmann::json;

Template sunspec_rule(std::string id, std::string manufacturer, std::optional<std::string> contains) {
  Template t;
  t.id = std::move(id);
  // Copies from t.id and not from the parameter, which has been moved from by now.
  t.name = t.id;
  t.match.sunspec_manufacturer = std::move(manufacturer);
  t.match.sunspec_model_contains = std::move(contains);
  return t;
}

Template probe_rule(std::string id, std::uint8_t unit, std::uint16_t address, std::uint16_t count, std::string ascii) {
  Template t;
  t.id = std::move(id);
  t.name = t.id;
  // With no manufacturer rule set, such a template can be found through its registers.
  t.match.probe = Probe{unit, address, count, std::move(ascii)};
  return t;
}

// Turns "no match" into "-", so a missing match can be compared like an id.
std::string matched(const std::vector<Template>& ts, const json& info) {
  const Template* t = match_template(ts, info);
  return t ? t->id : "-";
}

TEST(MatchTemplate, ManufacturerWithoutCaseAndModelContained) {
  // The order matters: "any_fronius" would also match a GEN24, so the narrower rule has to stand
  // before it.
  const std::vector<Template> ts{sunspec_rule("gen24", "Fronius", "GEN24"), sunspec_rule("any_fronius", "Fronius", std::nullopt),
                                 sunspec_rule("ümlaut", "Kraftwerk", "ÄRGER"), sunspec_rule("empty", "Leer", "")};
  struct Case {
    json info;
    const char* want;
  };
  // The manufacturer must match as a whole, so a missing letter or a trailing space is enough to
  // fail, while the model just has to contain the text. A manufacturer that is a number, or an
  // identity that is no object, matches none of these rules.
  const Case cases[] = {
      {{{"manufacturer", "FRONIUS"}, {"model", "Symo GEN24 10.0 Plus"}}, "gen24"},
      {{{"manufacturer", "fronius"}, {"model", "Primo 8.2"}}, "any_fronius"},  // the next rule is tried
      {{{"manufacturer", "Fronius"}}, "any_fronius"},                            // no model: only rules without one
      {{{"manufacturer", "Froniu"}, {"model", "GEN24"}}, "-"},
      {{{"manufacturer", "Fronius "}, {"model", "GEN24"}}, "-"},
      {{{"manufacturer", "KRAFTWERK"}, {"model", "Typ ärger 3"}}, "ümlaut"},  // full Unicode lower-casing
      {{{"manufacturer", "Leer"}}, "empty"},                                    // "" is in every model
      {{{"manufacturer", 7}, {"model", "GEN24"}}, "-"},
      {json::array({"Fronius"}), "-"},
      {json(), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(ts, c.info), c.want) << c.info.dump();
}

TEST(MatchTemplate, EarlierTemplateWinsAndEmptyManufacturerRule) {
  // "X" and "x" both fit the device, as case is ignored, so the position in the list alone
  // decides.
  const std::vector<Template> ts{sunspec_rule("first", "X", std::nullopt), sunspec_rule("second", "x", std::nullopt)};
  EXPECT_EQ(matched(ts, {{"manufacturer", "x"}}), "first");
  // A rule for the empty manufacturer matches an identity without one.
  const std::vector<Template> blank{sunspec_rule("blank", "", std::nullopt)};
  // An identity that is not an object counts as having an empty manufacturer, which equals the
  // empty one in the rule.
  EXPECT_EQ(matched(blank, json("kein Objekt")), "blank");
}

// "AMTRON" in registers: two bytes each, high byte first.
json amtron_image() {
  return {{"units",
           {{"1",
             {{"holding",
               {{"100", {0x414D, 0x5452, 0x4F4E, 0}},          // "AMTRON\0\0"
                {"200", {0x2041, 0x4D00}},                     // " AM\0"
                {"300", {0x616D, 0x7472}}}}}}}}};              // "amtr"
}

TEST(ProbeTemplate, TextAfterTrimmingMustBeginWithTheProbe) {
  qlm_test::ModbusPeer peer(amtron_image());
  struct Case {
    std::uint16_t address, count;
    const char* ascii;
    bool hit;
  };
  // Two registers at 100 give just "AMTR", too short for "AMTRON". At 200 the leading space and
  // the trailing zero byte are trimmed before the comparison. Unlike the manufacturer, the probe
  // text is case-sensitive, in the registers as well as in the rule. A read that fails is no hit
  // and no error.
  const Case cases[] = {{100, 4, "AM", true},   {100, 4, "AMTRON", true}, {100, 2, "AMTRON", false},
                        {200, 2, "AM", true},   {300, 2, "AM", false},    {100, 4, "am", false},
                        {500, 2, "AM", false}};  // 500: exception 2
  for (const auto& c : cases) {
    const std::vector<Template> ts{probe_rule("p", 1, c.address, c.count, c.ascii)};
    const Template* t = qlm_core::block_on(probe_template(ts, peer.host(), peer.port()));
    EXPECT_EQ(t != nullptr, c.hit) << c.address << " " << c.ascii;
  }
}

TEST(ProbeTemplate, FirstProbeTimesOutSecondWins) {
  qlm_test::ModbusPeer peer(amtron_image());
  // Unit 9 is unknown to the server, which stays silent: the first read runs into its time-out.
  const std::vector<Template> ts{sunspec_rule("sunspec_only", "Fronius", std::nullopt), probe_rule("silent", 9, 100, 3, "AM"),
                                 probe_rule("amtron", 1, 100, 3, "AMTRON"), probe_rule("later", 1, 100, 3, "AM")};
  // Of the four rules the first has no probe and is passed over. The time is taken to show that
  // the silent unit was really asked before the third rule won.
  const auto start = std::chrono::steady_clock::now();
  const Template* t = qlm_core::block_on(probe_template(ts, peer.host(), peer.port()));
  ASSERT_NE(t, nullptr);
  // "later" would match the same registers; it loses because it stands further down the list.
  EXPECT_EQ(t->id, "amtron");
  // A lower bound only: finishing sooner would mean that the silent probe was skipped or cut
  // short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  // Nothing listening at all: none, no error.
  EXPECT_EQ(qlm_core::block_on(probe_template(ts, "127.0.0.1", qlm_test::free_port())), nullptr);
}

TEST(MarkFound, SetsTemplateAndFillsOnlyMissingManufacturer) {
  Template wb = sunspec_rule("amtron", "MENNEKES", std::nullopt);
  wb.name = "MENNEKES AMTRON 4You";
  wb.manufacturer = "MENNEKES";
  Template same = sunspec_rule("same", "Same", std::nullopt);
  same.name = "Same";
  same.manufacturer = "Same";
  Template twice = sunspec_rule("twice", "Twice", std::nullopt);
  twice.name = "ABAB  Box";
  twice.manufacturer = "AB";
  struct Case {
    Template t;
    json device;
    json want;
  };
  // An empty manufacturer counts as missing, and a present one keeps its model too. The model is
  // the template name without the manufacturer in front: "ABAB  Box" loses "AB" twice and then the
  // spaces, leaving "Box", and a name equal to the manufacturer leaves an empty model.
  const Case cases[] = {
      {wb, {{"manufacturer", ""}, {"host", "h"}},
       {{"manufacturer", "MENNEKES"}, {"model", "AMTRON 4You"}, {"host", "h"},
        {"template", {{"id", "amtron"}, {"name", "MENNEKES AMTRON 4You"}}}}},
      {wb, {{"manufacturer", "Fronius"}, {"model", "Symo"}},
       {{"manufacturer", "Fronius"}, {"model", "Symo"}, {"template", {{"id", "amtron"}, {"name", "MENNEKES AMTRON 4You"}}}}},
      {same, json::object(), {{"manufacturer", "Same"}, {"model", ""}, {"template", {{"id", "same"}, {"name", "Same"}}}}},
      {twice, json::object(), {{"manufacturer", "AB"}, {"model", "Box"}, {"template", {{"id", "twice"}, {"name", "ABAB  Box"}}}}},
  };
  // Copied, since mark_with changes the device in place and the cases are const.
  for (auto c : cases) {
    mark_with(c.t, c.device);
    EXPECT_EQ(c.device, c.want) << c.want.dump();
  }
}

TEST(MarkFound, SunSpecFirstThenProbeThenUnmarked) {
  qlm_test::ModbusPeer peer(amtron_image());
  Template gen24 = sunspec_rule("gen24", "Fronius", "GEN24");
  gen24.manufacturer = "Fronius";
  Template amtron = probe_rule("amtron", 1, 100, 3, "AMTRON");
  amtron.manufacturer = "MENNEKES";
  amtron.name = "MENNEKES AMTRON";
  const std::vector<Template> ts{gen24, amtron};

  // The server behind this device would satisfy the wallbox probe as well, so getting "gen24"
  // proves that the reported identity goes first.
  json inverter = {{"host", peer.host()}, {"port", peer.port()}, {"manufacturer", "Fronius"}, {"model", "GEN24"}};
  qlm_core::block_on(mark_found(ts, inverter));
  EXPECT_EQ(inverter["template"]["id"], "gen24");

  // Without a manufacturer no SunSpec rule fits, which leaves the probe at the device's host and
  // port.
  json wallbox = {{"host", peer.host()}, {"port", peer.port()}};
  qlm_core::block_on(mark_found(ts, wallbox));
  EXPECT_EQ(wallbox["template"]["id"], "amtron");
  // Derived from the template name "MENNEKES AMTRON" with the manufacturer taken off.
  EXPECT_EQ(wallbox["model"], "AMTRON");

  // No usable port: no probe, so the device stays unmarked.
  for (const json& port : {json(-1), json(70000), json("502"), json(502.5)}) {
    json d = {{"host", peer.host()}, {"port", port}};
    // With a usable port this host would be recognised by the probe, so an unchanged device shows
    // that none was sent. The text "502" is not converted and 502.5 is not cut to a whole number.
    const json before = d;
    qlm_core::block_on(mark_found(ts, d));
    EXPECT_EQ(d, before) << port.dump();
  }
}

}  // namespace
