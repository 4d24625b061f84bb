#pragma once
// A shared state on a fresh data folder with a real history database, the built-in templates
// and the log going to a file of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/process_state.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/log.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_test/support.hpp"

class AppTest : public ::testing::Test {
 public:
  // Outside services point at a closed local port: no test asks the real ones.
  static constexpr const char* kServices[] = {"QLM_ENTSOE_URL", "QLM_AWATTAR_AT_URL", "QLM_AWATTAR_DE_URL",
                                              "QLM_OEMAG_URL", "QLM_CAR_IDENTITY_BASE",
                                              "QLM_CAR_PORTAL_CUPRA", "QLM_CAR_PORTAL_AUDI",
                                              "QLM_OPEN_METEO_URL", "QLM_GEOCODING_URL", "QLM_GEOSPHERE_URL",
                                              "QLM_DWD_OPENDATA_URL", "QLM_DWD_URL", "QLM_NOMINATIM_URL"};

  void SetUp() override {
    qlm_box::test::reset_process_state();
    ::setenv("QLM_DATA", dir.path().c_str(), 1);
    for (const char* v : kServices) ::setenv(v, "https://127.0.0.1:9", 1);
    log_to("info");
  }
  void TearDown() override {
    qlm_core::log::configure({.filter = "info", .file = "", .color = false});
    ::unsetenv("QLM_DATA");
    for (const char* v : kServices) ::unsetenv(v);
    qlm_box::test::reset_process_state();
  }

  void log_to(const std::string& filter) {
    ASSERT_TRUE(qlm_core::log::configure({.filter = filter, .file = (dir / "box.log").string(), .color = false}));
  }
  std::string log_text() const { return qlm_test::read_text(dir / "box.log"); }

  std::shared_ptr<qlm_box::App> make_app(qlm_box::Config config = {}) {
    auto store = qlm_store::Store::open(dir / "verlauf.db");
    EXPECT_TRUE(store) << store.error();
    return std::make_shared<qlm_box::App>(qlm_devices::builtin_templates(), std::move(config), std::move(*store),
                                          "BOX-0A1B2C3D");
  }

  // The decision rows as another program sees them in the database: "module|action|reason".
  std::string stored_rows() const {
    qlm_test::Process p({"/usr/bin/sqlite3", (dir / "verlauf.db").string(),
                         "SELECT module, action, reason FROM decision ORDER BY rowid"});
    EXPECT_EQ(p.wait(), 0);
    std::string out = p.output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Returns once the loop's steps that run beside it are done.
  static void settle(qlm_box::App& app) {
    app.price_run.wait_idle();
    app.savings_run.wait_idle();
    app.plan_run.wait_idle();
  }

  // The decision log as "module | action | reason", oldest first.
  static std::vector<std::string> decision_rows(qlm_box::App& app) {
    std::vector<std::string> out;
    const auto stored = app.store.decisions_range("", 0, INT64_MAX).value();
    for (const auto& d : stored) out.push_back(d.module + " | " + d.action + " | " + d.reason);
    return out;
  }

  static qlm_devices::DeviceConfig device(std::string id, std::string templ, std::string host) {
    qlm_devices::DeviceConfig d;
    d.id = std::move(id);
    d.template_id = std::move(templ);
    d.host = std::move(host);
    return d;
  }

  qlm_test::TempDir dir;
};

// The same on the box's fake clock, standing at kT0 (a wall-clock moment on a minute boundary).
class ClockedAppTest : public AppTest {
 public:
  static constexpr std::int64_t kT0 = 1'700'000'040'000;
  void SetUp() override {
    AppTest::SetUp();
    qlm_core::set_fake_now_ms(kT0);
  }
  void TearDown() override {
    qlm_core::clear_fake_now_ms();
    AppTest::TearDown();
  }
};
