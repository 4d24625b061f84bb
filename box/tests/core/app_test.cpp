/*
 * Checks the shared state: decisions go to the log and to the database, the site name falls back
 * to the box's id, and energy devices are picked automatically when the choice is unambiguous. The
 * decision tests read the results from outside, through the log file and a separate sqlite3
 * process, so they see what is really on disk. The pick test builds a state of its own for each
 * case, since a pick changes the configuration and saves it.
 */
#include "core/app.hpp"

#include <gtest/gtest.h>

#include "core/app_fixture.hpp"
#include "qlm_core/clock.hpp"

namespace {

using qlm_box::Config;

TEST_F(AppTest, DecideLogsTheLineAndStoresTheRowAtOnce) {
  auto app = make_app();
  // This fixture runs on the real clock, so the stored time can only be bracketed between two
  // readings.
  const auto before = qlm_core::now_ms();
  app->decide("system", "Programmstart", "Version 1.0");
  EXPECT_NE(log_text().find(" INFO qlm_box: [system] Programmstart – Version 1.0\n"), std::string::npos) << log_text();
  // Another process reads the row while the store is still open, which shows that it was committed
  // at once and not kept back.
  EXPECT_EQ(stored_rows(), "system|Programmstart|Version 1.0");
  auto rows = app->store.decisions(10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].ts, before);
  EXPECT_LE(rows[0].ts, qlm_core::now_ms());

  // Filtered out of the log, the decision is still stored.
  log_to("warn");
  app->decide("energy", "Laden", "PV-Überschuss");
  EXPECT_EQ(log_text().find("Laden"), std::string::npos);
  EXPECT_EQ(stored_rows(), "system|Programmstart|Version 1.0\nenergy|Laden|PV-Überschuss");
}

TEST_F(AppTest, DecideWithABrokenStoreLogsTheWarningAndGoesOn) {
  auto app = make_app();
  // Dropped behind the back of the open store, so that the next insert fails while logging still
  // works.
  qlm_test::Process drop({"/usr/bin/sqlite3", (dir / "verlauf.db").string(), "DROP TABLE decision"});
  ASSERT_EQ(drop.wait(), 0);

  app->decide("system", "Programmstart", "Version 1.0");
  const auto log = log_text();
  const auto line = log.find(" INFO qlm_box: [system] Programmstart – Version 1.0\n");
  const auto warning = log.find(" WARN qlm_box: Warum-Protokoll nicht gespeichert: no such table: decision\n");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_NE(warning, std::string::npos) << log;
  // The decision is logged before it is stored; a failing store therefore cannot cost the log
  // line.
  EXPECT_LT(line, warning);
  app->decide("system", "weiter", "nichts wiederholt");  // the box goes on
  EXPECT_NE(log_text().find("[system] weiter – nichts wiederholt"), std::string::npos);
}

TEST_F(AppTest, SiteNameIsTheNameUnlessBlank) {
  auto app = make_app();
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "BOX-0A1B2C3D"},
      {"", "BOX-0A1B2C3D"},
      {" \t ", "BOX-0A1B2C3D"},
      {" Haus am Berg ", " Haus am Berg "},
  };
  for (const auto& [name, expected] : cases) {
    // The lock is a temporary that ends with this statement, so it is not held while `site_name`
    // runs.
    app->config.lock()->name = name;
    EXPECT_EQ(qlm_box::site_name(*app), expected) << name.value_or("(keiner)");
  }
}

TEST_F(AppTest, AutoPickChoosesOnlyWhatIsObvious) {
  const std::string kReason =
      "Automatisch, weil genau ein passendes Gerät eingerichtet und noch keines gewählt war. Gesteuert wird erst "
      "nach Freigabe.";
  // `inverter` and `wallbox` are the choices expected afterwards; `inverter_before` is what the
  // configuration holds at the start.
  struct Case {
    std::string what;
    std::vector<qlm_devices::DeviceConfig> devices;
    std::optional<std::string> inverter_before;
    std::optional<std::string> inverter, wallbox;
    std::string action;  // empty: no decision, nothing saved
  };
  // Each role is decided by itself: two inverters leave that role open, yet the single wallbox is
  // still taken. A role already set is left alone, even if its device no longer exists.
  const Case cases[] = {
      {"one of each",
       {device("wb", "mennekes-amtron-4you", "127.0.0.7"), device("wr", "fronius-gen24", "127.0.0.5")},
       std::nullopt, "wr", "wb", "Wechselrichter wr und Wallbox wb fürs Energiemanagement gewählt"},
      {"two inverters",
       {device("wr1", "fronius-gen24", "127.0.0.5"), device("wr2", "fronius-gen24", "127.0.0.6"),
        device("wb", "mennekes-amtron-professional", "127.0.0.7")},
       std::nullopt, std::nullopt, "wb", "Wallbox wb fürs Energiemanagement gewählt"},
      {"inverter already set, even to a device that is gone",
       {device("wr", "fronius-gen24", "127.0.0.5")}, "weg", "weg", std::nullopt, ""},
      {"unknown template counts for neither",
       {device("x", "unbekannt", "127.0.0.5"), device("wr", "fronius-gen24", "127.0.0.6")},
       std::nullopt, "wr", std::nullopt, "Wechselrichter wr fürs Energiemanagement gewählt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps the rows and the saved file of one case from being taken
    // for those of the next.
    qlm_test::TempDir data;
    ::setenv("QLM_DATA", data.path().c_str(), 1);
    Config cfg;
    cfg.devices = c.devices;
    cfg.energy.inverter = c.inverter_before;
    qlm_store::Store store = qlm_store::Store::open(data / "verlauf.db").value();
    qlm_box::App app(qlm_devices::builtin_templates(), cfg, std::move(store), "BOX-0A1B2C3D");

    qlm_box::auto_pick_energy_devices(app);

    const Config now = app.config.copy();
    EXPECT_EQ(now.energy.inverter, c.inverter);
    EXPECT_EQ(now.energy.wallbox, c.wallbox);
    auto rows = app.store.decisions(10).value();
    if (c.action.empty()) {
      EXPECT_TRUE(rows.empty());
      // The missing file proves that no save took place, which the unchanged settings alone would
      // not show.
      EXPECT_FALSE(std::filesystem::exists(data / "config.json"));
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].module, "energy");
    EXPECT_EQ(rows[0].action, c.action);
    EXPECT_EQ(rows[0].reason, kReason);
    // The pick must reach the disk as well, or it would be lost at the next start.
    EXPECT_EQ(qlm_box::read_config(qlm_test::read_text(data / "config.json")).value(), now);
  }
}

}  // namespace
