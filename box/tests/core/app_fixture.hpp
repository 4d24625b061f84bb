#pragma once
// A shared state on a fresh data folder with a real history database, the built-in templates
// and the log going to a file of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/config.hpp"
#include "qlm_core/log.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_test/support.hpp"

class AppTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("QLM_DATA", dir.path().c_str(), 1);
    log_to("info");
  }
  void TearDown() override {
    qlm_core::log::configure({.filter = "info", .file = "", .color = false});
    ::unsetenv("QLM_DATA");
    qlm_box::EXTERNAL.clear();
    qlm_box::STARTUP_EXTERNAL = false;
    qlm_box::OWN_CONFIG.clear();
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

  static qlm_devices::DeviceConfig device(std::string id, std::string templ, std::string host) {
    qlm_devices::DeviceConfig d;
    d.id = std::move(id);
    d.template_id = std::move(templ);
    d.host = std::move(host);
    return d;
  }

  qlm_test::TempDir dir;
};
