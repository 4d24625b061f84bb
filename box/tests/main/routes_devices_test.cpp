// Removing a device in-process: control handed back first, against a real Modbus TCP server
// (pymodbus) of the built-in wallbox that logs every request it carries out; the planner's
// hand-back asked every time; only the removed device's own values and check results gone.
#include "main/routes_devices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "energy/commands.hpp"
#include "main/hand_back.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_test/builtin_devices.hpp"

namespace {

using Lines = std::vector<std::string>;

class RemoveDevice : public ClockedAppTest {
 public:
  void TearDown() override {
    qlm_box::energy::set_plan_release({});
    ClockedAppTest::TearDown();
  }
  std::shared_ptr<qlm_box::App> app_at(const qlm_test::ModbusPeer& peer) {
    qlm_box::Config cfg;
    auto d = device("wb", "mennekes-amtron-4you", peer.host());
    d.port = peer.port();
    d.allow_control = true;
    cfg.devices.push_back(d);
    return make_app(std::move(cfg));
  }
  static Lines writes(qlm_test::ModbusPeer& peer) {
    Lines out;
    for (auto& l : peer.requests())
      if (l.rfind("write", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(RemoveDevice, TheSteeredWallboxIsHandedBackFirst) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.1");
  auto app = app_at(peer);
  app->energy.lock()->controlling = "wb";
  app->registry.set("wb.hems_mode", "", "", "test", 2);  // the wallbox takes set-points
  // The planner is asked too, before the device is gone and with no lock of the box held.
  Lines asked;
  qlm_box::energy::set_plan_release([&](qlm_box::App& a, std::string id, std::string reason) -> qlm_core::awaitable<void> {
    const bool still_there = a.config.lock()->devices.size() == 1 && !a.energy.lock()->controlling;
    asked.push_back(id + " | " + reason + (still_there ? " | before" : " | after"));
    co_return;
  });
  const auto r = qlm_core::block_on(qlm_box::api_remove_device(app, "wb"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(writes(peer), Lines{"write 1 6 2002 11040"});
  EXPECT_EQ(decision_rows(*app), Lines{"energy | MENNEKES AMTRON 4You: Steuerung abgegeben, Grenze wieder 11,0 kW | "
                                       "Gerät wurde entfernt."});
  EXPECT_EQ(asked, Lines{"wb | Gerät wurde entfernt. | before"});
  EXPECT_TRUE(app->config.lock()->devices.empty());
}

TEST_F(RemoveDevice, NothingSteeredNothingWritten) {
  qlm_test::ModbusPeer peer(qlm_test::ModbusPeer::LogRequests{}, qlm_test::wallbox_image(), "127.0.111.2");
  auto app = app_at(peer);
  app->energy.lock()->controlling = "another";
  const auto r = qlm_core::block_on(qlm_box::api_remove_device(app, "wb"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(writes(peer), Lines{});
  EXPECT_EQ(decision_rows(*app), Lines{});
  EXPECT_EQ(app->energy.lock()->controlling, "another");
}

TEST_F(RemoveDevice, OnlyTheDevicesOwnValuesAndChecksGo) {
  // A hand-edited configuration may hold ids that nest: "a", "a.b" and "ab".
  qlm_box::Config cfg;
  for (const char* id : {"a", "a.b", "ab"}) cfg.devices.push_back(device(id, "fronius-gen24", "127.0.0.9"));
  cfg.energy.inverter = "a";
  auto app = make_app(std::move(cfg));
  for (const char* key : {"a.pv", "a.x.y", "a.b.pv", "a.b.x.y", "ab.pv"}) app->registry.set(key, key, "W", "test", 1);
  for (const char* id : {"a", "a.b", "ab"}) (*app->checks.lock())[id] = {};

  EXPECT_EQ(qlm_core::block_on(qlm_box::api_remove_device(app, "a")).status, 200u);
  Lines keys;
  for (const auto& p : app->registry.with_prefix("")) keys.push_back(p.id);
  EXPECT_EQ(keys, (Lines{"a.b.pv", "a.b.x.y", "ab.pv"}));
  Lines checked;
  for (const auto& [id, _] : *app->checks.lock()) checked.push_back(id);
  EXPECT_EQ(checked, (Lines{"a.b", "ab"}));
  EXPECT_FALSE(app->config.lock()->energy.inverter);

  // An unknown id: 404, nothing else removed.
  const auto unknown = qlm_core::block_on(qlm_box::api_remove_device(app, "a"));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"Gerät nicht gefunden"})");
  EXPECT_EQ(app->registry.with_prefix("").size(), 3u);
}

}  // namespace
