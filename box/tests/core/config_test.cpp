/*
 * Checks how the settings are read, written and recovered. `read_config` turns text into a
 * `Config` or an error with the field's path, `config_text` turns it back, and `load_config` and
 * `save_config` do this on the data folder. A save keeps three files in step: the configuration,
 * the box's own copy and the last good backup. The globals `OWN_CONFIG`, `CONFIG_PROBLEM`,
 * `EXTERNAL` and `STARTUP_EXTERNAL` carry the outcome to the rest of the box, so most tests
 * compare them along with the files.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "qlm_core/clock.hpp"
#include "qlm_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qlm_box;
using qlm_test::read_text;
using qlm_test::write_text;

// Every test gets its own data folder and fresh shared texts.
class ConfigFile : public ::testing::Test {
 protected:
  // The data folder is a subfolder that does not exist yet, so a test can tell whether loading
  // creates it.
  void SetUp() override {
    ::setenv("QLM_DATA", (dir / "daten").c_str(), 1);
    // These globals live as long as the process; without the reset, a message or pending change
    // from one test would show up in the next.
    OWN_CONFIG.clear();
    CONFIG_PROBLEM.clear();
    EXTERNAL.clear();
    STARTUP_EXTERNAL = false;
    // The copy of an unreadable file has the time in its name, which a fixed clock makes
    // predictable.
    qlm_core::set_fake_now_ms(1700000000123);
  }
  void TearDown() override {
    qlm_core::clear_fake_now_ms();
    ::unsetenv("QLM_DATA");
  }
  fs::path data() const { return dir / "daten"; }
  fs::path file(const std::string& name) const { return data() / name; }
  // Writes past `save_config`, as another program would, so `OWN_CONFIG` and the backup do not
  // follow.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(data());
    write_text(file(name), text);
  }
  // Every file of the data folder with its content ("<dir>" for a folder).
  std::map<std::string, std::string> snapshot() const {
    // Keyed by relative path, so two snapshots are equal only if names and contents all match. The
    // folder must exist, or the iterator throws.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(data()))
      m[e.path().lexically_relative(data()).string()] = e.is_directory() ? "<dir>" : read_text(e.path());
    return m;
  }

  qlm_test::TempDir dir;
};

// Compared character by character, so it also fixes the key order, the two-space indent, the
// decimal point on whole floating-point values (90.0 against the integer 300 style of `w`) and the
// lack of a final newline. A new setting has to be added here at the position where it is written.
constexpr const char* kDefaultText = R"({
  "devices": [],
  "knx": null,
  "allow_send": false,
  "mappings": [],
  "bridge": [],
  "inbound": [],
  "energy": {
    "inverter": null,
    "wallbox": null,
    "params": {
      "mode": "off",
      "battery_release_soc": 90.0,
      "battery_release_hyst": 5.0,
      "battery_rest_w": 500.0,
      "max_current_a": 0.0,
      "fast_current_a": 16.0,
      "customer_fast": true,
      "customer_reserve": false,
      "phase_switching": true,
      "min_1ph_w": 1380.0,
      "max_1ph_w": 3680.0,
      "min_3ph_w": 4140.0,
      "max_3ph_w": 11000.0,
      "start_delay_s": 120.0,
      "stop_delay_s": 300.0,
      "switch_delay_s": 180.0,
      "phase_dwell_s": 600.0,
      "peak_enabled": true,
      "peak_limit_w": 10000.0,
      "grid_max_w": 0.0,
      "fallback": "min"
    },
    "plan": {
      "enabled": true,
      "buy": "spot",
      "buy_fixed_ct": 30.0,
      "price_source": "awattar",
      "zone": "",
      "surcharge_ct": 14.0,
      "vat_pct": 20.0,
      "feedin": "fixed",
      "feedin_ct": 6.0,
      "feedin_fee_ct": 1.5,
      "efficiency_pct": 90.0,
      "wear_ct": 0.0,
      "reserve_pct": 10.0,
      "battery_max_w": 8000.0,
      "capacity_wh": 0.0,
      "grid_charge": true,
      "forecast": "weather",
      "pv_kwp": 12.0,
      "tilt": 30.0,
      "azimuth": 0.0,
      "lat": 48.2,
      "lon": 16.37,
      "place": "Wien, Österreich",
      "pv_safety_pct": 20.0,
      "base_load_w": 500.0,
      "hold_for_fast": true,
      "pv_fields": [],
      "base_load_auto": true
    },
    "soc_min_pct": null,
    "soc_view": "real",
    "extra_pv": null
  },
  "check_updates": true,
  "name": null,
  "branding": {
    "company": "",
    "contact": "",
    "phone": "",
    "email": "",
    "web": "",
    "logo": ""
  },
  "embed": {
    "tabs": false,
    "w": 0,
    "h": 0,
    "theme": "",
    "bg": false
  },
  "auto_update": true,
  "scan_ranges": [],
  "country": "AT"
})";

TEST_F(ConfigFile, EmptyObjectAndMissingFileGiveTheDefaults) {
  EXPECT_EQ(config_text(Config{}), kDefaultText);

  // Missing: defaults, no message, no copy, nothing written.
  EXPECT_EQ(load_config(), Config{});
  // A missing file is a normal first start and not a problem to report. There is no own text
  // either, because nothing was read.
  EXPECT_FALSE(CONFIG_PROBLEM.get());
  EXPECT_FALSE(OWN_CONFIG.get());
  EXPECT_FALSE(fs::exists(data()));

  put("config.json", "{}");
  EXPECT_EQ(load_config(), Config{});
  // The own text is what stood in the file, not the full text the settings would be written as;
  // otherwise a later comparison with the file would see a difference.
  EXPECT_EQ(OWN_CONFIG.get(), "{}");
  EXPECT_FALSE(CONFIG_PROBLEM.get());
}

TEST_F(ConfigFile, ValuesAreTakenAsTheyStand) {
  const auto c = read_config(
      R"({"name":null,"country":"","knx":{"host":"192.168.1.5"},"embed":{"w":4000000000},"unknown":{"x":[1]}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->name);
  // An empty country is kept and not replaced by the default AT; defaults are for absent keys
  // only.
  EXPECT_EQ(c->country, "");
  EXPECT_EQ(c->knx, (knx::KnxConfig{"192.168.1.5", 3671}));
  // 4000000000 is above the signed 32-bit limit of 2147483647 but fits an unsigned one, so the
  // width must not pass through a signed int.
  EXPECT_EQ(c->embed.w, 4000000000u);
  EXPECT_EQ(config_text(*c).find("unknown"), std::string::npos);
  EXPECT_EQ(read_config(R"({"name":"Haus"})")->name, "Haus");
}

TEST_F(ConfigFile, SectionsOfOtherPartsTakeTheirDefaults) {
  const auto c = read_config(R"({
    "knx": {"host": "10.0.0.9"},
    "mappings": [{"id": "m1", "datapoint": "wr.p", "ga": "1/2/3", "dpt": "9.001"}],
    "inbound": [{"id": "i", "ga": "1/2/3", "dpt": "9.001", "device": "wp", "register": "r"}],
    "energy": {"inverter": null, "soc_min_pct": null, "extra_pv": {"source": "wr.extra"}}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->knx->port, 3671);
  // The text gives only the first four values; the other four are the reader's defaults.
  EXPECT_EQ(c->mappings.at(0), (knx::Mapping{"m1", "wr.p", "1/2/3", "9.001", 1.0, 0.0, 300, false}));
  EXPECT_EQ(c->inbound.at(0).factor, 1.0);
  energy::EnergyConfig e;
  e.extra_pv = energy::ExtraPv{"", "wr.extra", "", ""};
  EXPECT_EQ(c->energy, e);
  // An empty section and an absent one must give the same settings, which the checks below then
  // spell out.
  EXPECT_EQ(read_config(R"({"energy": {}})")->energy, energy::EnergyConfig{});
  const energy::EnergyConfig d;
  EXPECT_TRUE(!d.inverter && !d.wallbox && !d.soc_min_pct && !d.extra_pv && d.soc_view == "real");
  EXPECT_EQ(d.params, qlm_mod_energy::Params{});
  EXPECT_EQ(d.plan, qlm_mod_energy::plan::PlanParams{});
  // A blank name gets the fallback text, and a real one is trimmed, unlike the site name, which
  // keeps its spaces.
  EXPECT_EQ(energy::extra_name({"  ", "knx", "", ""}), "Zusätzliche PV-Anlage");
  EXPECT_EQ(energy::extra_name({" Garage ", "knx", "", ""}), "Garage");
}

TEST_F(ConfigFile, ReaderErrorsNameTheFieldPath) {
  // Only the start of the message is compared; for type errors, what follows the path is the
  // reader's own wording.
  struct Case {
    const char* text;
    const char* begins;
  };
  // A wrong value is reported at the field itself, a missing field at the object that lacks it,
  // since the field has no place in the text. List positions count from 0, so `devices[1]` is the
  // second device. The ports 70000 and 65536 lie just beyond what 16 bits hold, where a silent cut
  // would turn 65536 into 0.
  const Case cases[] = {
      {R"({"devices":null})", "devices: "},
      {R"({"country":"AT","country":"DE"})", "country: duplicate field `country`"},
      {R"({"devices":[{"id":"a","template":"t","host":"h"},{"id":"b","template":"t","host":"h","port":70000}]})",
       "devices[1].port: "},
      {R"({"allow_send":"ja"})", "allow_send: "},
      {R"({"embed":{"w":-1}})", "embed.w: "},
      {R"({"mappings":[{"id":"m1","datapoint":"d","ga":"1/2/3"}]})", "mappings[0]: missing field `dpt`"},
      {R"({"bridge":[{"id":"b","name":"B","host":"h","registers":[{"id":"r","name":"R","address":1,"kind":"holding","type":"u64"}]}]})",
       "bridge[0].registers[0].type: "},
      {R"({"inbound":[{"id":"i","ga":"1/2/3","dpt":"1.001","device":"b"}]})", "inbound[0]: missing field `register`"},
      {R"({"knx":{"host":"h","port":65536}})", "knx.port: "},
      {R"({"scan_ranges":[1]})", "scan_ranges[0]: "},
      {R"({"check_updates":null})", "check_updates: "},
      {R"({"energy":{"params":null}})", "energy.params: "},
      {R"({"energy":{"plan":{"buy":"cheap"}}})", "energy.plan.buy: "},
      {R"({"energy":{"soc_view":null}})", "energy.soc_view: "},
      {R"({"energy":{"extra_pv":{"name":"Garage"}}})", "energy.extra_pv: missing field `source`"},
      {R"({"energy":{"inverter":"wr","inverter":"wr2"}})", "energy.inverter: duplicate field `inverter`"},
      {R"({"energy":null})", "energy: "},
  };
  for (const auto& c : cases) {
    const auto r = read_config(c.text);
    // Must stop the test here, because `error()` may only be asked of a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.begins)) << c.text << " -> " << r.error();
    // Each text is a single line, so only the column differs from case to case.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

TEST_F(ConfigFile, UnreadableFileIsKeptAndTheBackupLoaded) {
  Config good;
  good.name = "Sicherung";
  const std::string bak = config_text(good);
  struct Case {
    const char* what;
    std::string text;  // empty: a folder stands at "config.json"
  };
  // The cases fail at different stages: wrong content, broken syntax, invalid encoding, and a path
  // that is no file at all. All must end in the same recovery.
  const Case cases[] = {
      {"devices null", R"({"devices": null})"},
      {"country twice", R"({"country": "AT", "country": "DE"})"},
      {"wrong type", R"({"auto_update": 1})"},
      {"no JSON", "{\"name\": "},
      {"not UTF-8", "{\"name\": \"Gr\xFC\xDF Gott\"}"},
      {"a folder", ""},
  };
  std::int64_t ms = 1700000000123;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the copy kept by the previous case as well, so each case starts with just the backup
    // and its own bad file.
    fs::remove_all(data());
    put("config.json.bak", bak);
    if (c.text.empty()) {
      fs::create_directories(file("config.json"));
      // The content shows later that the folder was kept whole and not just its name.
      write_text(file("config.json") / "inhalt.txt", "x");
    } else {
      put("config.json", c.text);
    }
    // Counted up before use: the first case runs at 1700000000124 and each gets its own name for
    // the kept copy.
    qlm_core::set_fake_now_ms(++ms);
    OWN_CONFIG.clear();
    EXPECT_EQ(load_config(), good);
    const std::string copy = "config.json.unlesbar-" + std::to_string(ms);
    if (c.text.empty())
      EXPECT_EQ(read_text(file(copy) / "inhalt.txt"), "x");
    else
      EXPECT_EQ(read_text(file(copy)), c.text);
    // The reason in the middle of the message differs by case, so only the fixed text around it is
    // checked.
    const auto problem = CONFIG_PROBLEM.get();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("Die Einstellungen (config.json) waren nicht lesbar: ")) << *problem;
    EXPECT_TRUE(problem->ends_with(". Die Datei ist aufgehoben als " + copy +
                                   ". Geladen wurde die letzte gute Fassung (config.json.bak)."))
        << *problem;
    // The loaded settings come from the backup and do not match what lies at `config.json`, so
    // there is no own text to record.
    EXPECT_FALSE(OWN_CONFIG.get());
    EXPECT_EQ(read_text(file("config.json.bak")), bak);  // the backup is left as it was
  }
}

TEST_F(ConfigFile, UnreadableFileWithoutBackupStartsWithDefaults) {
  put("config.json", R"({"devices": null})");
  put("config.json.bak", "{kaputt");  // a bad backup counts as none
  EXPECT_EQ(load_config(), Config{});
  // The clock was not moved, so the name ends in 123. Column 16 is the last letter of `null` in
  // `{"devices": null}`, where the reader stopped.
  EXPECT_EQ(CONFIG_PROBLEM.get(),
            "Die Einstellungen (config.json) waren nicht lesbar: devices: invalid type: null, expected a sequence at "
            "line 1 column 16. Die Datei ist aufgehoben als config.json.unlesbar-1700000000123. Es gab keine "
            "Sicherung; die Box startet mit Grundeinstellungen. Bitte Edrin/BRENNICK die aufgehobene Datei schicken.");
  EXPECT_EQ(read_text(file("config.json")), R"({"devices": null})");  // stays until the next save
}

TEST_F(ConfigFile, SaveWritesOneTextEverywhereAndKeepsTheLastGoodBackup) {
  Config first;
  first.name = "Erste";
  ASSERT_TRUE(save_config(first));
  const std::string t1 = config_text(first);
  // The configuration, the own copy and the text in memory must be identical, because an outside
  // change is recognised by comparing them.
  EXPECT_EQ(read_text(file("config.json")), t1);
  EXPECT_EQ(read_text(file("config.eigene.json")), t1);
  EXPECT_EQ(OWN_CONFIG.get(), t1);
  // Nothing was there before the first save, so there is nothing to back up. The temporary file is
  // gone because it was renamed into place.
  EXPECT_FALSE(fs::exists(file("config.json.bak")));
  EXPECT_FALSE(fs::exists(file("config.json.tmp")));

  Config second = first;
  second.allow_send = true;
  ASSERT_TRUE(save_config(second));
  const std::string t2 = config_text(second);
  EXPECT_EQ(read_text(file("config.json")), t2);
  EXPECT_EQ(read_text(file("config.eigene.json")), t2);
  EXPECT_EQ(OWN_CONFIG.get(), t2);
  // The backup is always one save behind: it holds the text that this save replaced.
  EXPECT_EQ(read_text(file("config.json.bak")), t1);

  // A damaged file is replaced by the save, but never becomes the backup.
  write_text(file("config.json"), R"({"devices": null, "zusatz": 1})");
  ASSERT_TRUE(save_config(first));
  EXPECT_EQ(read_text(file("config.json")), t1);
  // Before this save the file was damaged, so the backup keeps t1 from the save before. It does
  // not become t2 either, since that text was no longer on disk.
  EXPECT_EQ(read_text(file("config.json.bak")), t1);

  // A key the box does not know is read without complaint and gone after the next save.
  write_text(file("config.json"), R"({"name": "Erste", "zusatz": [1, 2]})");
  // The only known key is the name and the rest are defaults, so this equals `first` although the
  // text is far shorter.
  ASSERT_EQ(load_config(), first);
  ASSERT_TRUE(save_config(load_config()));
  EXPECT_EQ(read_text(file("config.json")), t1);
}

TEST_F(ConfigFile, FullConfigurationRoundTripsWithItsKeyOrder) {
  // Every section filled with values other than its defaults.
  const std::string text = read_text(fs::path(QLM_SOURCE_DIR) / "box/tests/core/fixtures/config_full.json");
  const auto c = read_config(text);
  ASSERT_TRUE(c) << c.error();
  // Holds only if the fixture file has the same key order, number format and indent as the writer;
  // a change to the writer means changing the fixture too.
  EXPECT_EQ(config_text(*c), text);
  EXPECT_EQ(c->energy.plan.pv_fields.size(), 2u);
  EXPECT_EQ(c->bridge.at(0).registers.at(1).max, 55.5);

  put("config.json", text);
  const Config loaded = load_config();
  EXPECT_EQ(loaded, *c);
  EXPECT_EQ(OWN_CONFIG.get(), text);
  ASSERT_TRUE(save_config(loaded));
  EXPECT_EQ(read_text(file("config.json")), text);
  EXPECT_EQ(read_text(file("config.eigene.json")), text);
  // Saving unchanged settings still takes the previous file as the backup, here with the same
  // text.
  EXPECT_EQ(read_text(file("config.json.bak")), text);
  // The free value for comparisons holds the same settings.
  EXPECT_EQ(qlm_core::json::from_value<Config>(config_value(*c)), *c);
}

TEST_F(ConfigFile, FailedSaveChangesNothing) {
  Config c;
  c.name = "Alt";
  ASSERT_TRUE(save_config(c));
  // A pending outside change is planted so the test can see that a failed save does not settle it.
  EXTERNAL.set({1, {"Weitere Einstellungen geändert"}, "config.json.eigene-1"});

  // A folder where the temporary file belongs: nothing can be written.
  fs::create_directories(file("config.json.tmp"));
  write_text(file("config.json.tmp") / "x", "x");
  // Taken after the obstacle is in place, so any difference afterwards comes from the save.
  const auto before = snapshot();
  Config changed = c;
  changed.name = "Neu";
  const auto r = save_config(changed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("config.json.tmp"), std::string::npos) << r.error();
  // Covers the configuration, the own copy and the absence of a backup at once: the save must fail
  // before it touches any of them.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(OWN_CONFIG.get(), config_text(c));
  EXPECT_TRUE(EXTERNAL.get());
}

TEST_F(ConfigFile, FailedRenameKeepsTheBoxsOwnRecord) {
  Config c;
  c.name = "Alt";
  ASSERT_TRUE(save_config(c));
  // A folder with content where "config.json" belongs: the rename cannot replace it.
  fs::remove(file("config.json"));
  // This time the temporary file can be written and only the last step fails, later than in the
  // test before.
  fs::create_directories(file("config.json"));
  write_text(file("config.json") / "x", "x");
  EXTERNAL.set({1, {"x"}, "config.json.eigene-1"});
  Config changed = c;
  changed.name = "Neu";
  ASSERT_FALSE(save_config(changed));
  // The own record may change only once `config.json` is in place. If it ran ahead, the box would
  // take the old file for an outside change.
  EXPECT_EQ(OWN_CONFIG.get(), config_text(c));
  EXPECT_EQ(read_text(file("config.eigene.json")), config_text(c));
  EXPECT_TRUE(EXTERNAL.get());
  EXPECT_EQ(read_text(file("config.json") / "x"), "x");
}

TEST_F(ConfigFile, OwnSaveClearsThePendingChangeUnlessFoundAtStart) {
  EXTERNAL.set({1, {"x"}, "config.vor-aenderung.json"});
  // The box may save by itself right after the start, for example after the automatic device
  // choice. That must not settle a change nobody has decided on, so the flag keeps it pending.
  STARTUP_EXTERNAL = true;
  ASSERT_TRUE(save_config(Config{}));
  EXPECT_TRUE(EXTERNAL.get());
  // Without the flag, an ordinary save overwrites the outside edit and thereby settles it.
  STARTUP_EXTERNAL = false;
  ASSERT_TRUE(save_config(Config{}));
  EXPECT_FALSE(EXTERNAL.get());
}

}  // namespace
