// The car operations: checks and their messages, the list, remove, manual readings.
#include "vehicle/ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/app_fixture.hpp"
#include "vehicle/portal.hpp"
#include "vehicle/secrets.hpp"
#include "vehicle/store.hpp"

namespace {

namespace vehicle = qlm_box::vehicle;
namespace fs = std::filesystem;
using nlohmann::json;

// Takes the body by value, so the shared constants stay as they are. Keys in changes replace those
// of the same name, and a null is stored as null; it does not remove the key.
json merged(json body, const json& changes) {
  body.update(changes);
  return body;
}

// The car data is reached through vehicle::with() and not through the app, so the tests can set up
// and inspect it directly.
class CarOps : public ClockedAppTest {
 public:
  void SetUp() override {
    ClockedAppTest::SetUp();
    app = make_app();
  }
  void TearDown() override {
    // One test installs a generator that refers to a local vector. It has to be replaced before
    // another test asks for an id. Three random bytes make six hex digits.
    vehicle::detail::id_digits = [] { return vehicle::random_hex(3); };
    ClockedAppTest::TearDown();
  }
  // Goes through the JSON reader, so absent and null fields arrive as they would from a real body.
  // A body that cannot be read throws here.
  static vehicle::VehicleIn in(const json& body) { return qlm_core::json::read<vehicle::VehicleIn>(body.dump()).value(); }
  // Returns a full copy, which lets a test compare the data before and after a call.
  vehicle::FileData data() {
    return vehicle::with([](vehicle::FileData& d) { return d; });
  }
  std::shared_ptr<qlm_box::App> app;
};

// Valid as it stands, so a row that changes one field fails because of that field alone.
const json kPortal = {{"name", "Born"}, {"source", "vw_data_act"}, {"brand", "cupra"},
                      {"vin", "VSSZZZK1ZPP000001"}, {"account", "ana@example.org"}};

// Tries the limits from both sides and compares the exact message for each refusal.
TEST_F(CarOps, UpsertChecks) {
  const auto with = merged;
  std::string a40, a41;
  // In UTF-8 this letter takes two bytes, so the 40 letters are 80 bytes; the name limit must
  // count characters.
  for (int i = 0; i < 40; ++i) a40 += "Ä";
  a41 = a40 + "Ä";
  const json manual = {{"name", "Hand"}, {"source", "manual"}};
  struct Case {
    json body;
    std::string error;  // "": accepted
  };
  // The first row has two mistakes and fixes which is told first: the brand before the VIN. 10,
  // 100 and 250 themselves are allowed. The time is checked only with a charge target, and the
  // account only for a portal car. The VIN ending in "Ä" has 16 characters but 17 bytes, so
  // counting bytes would find its length correct.
  const Case cases[] = {
      {with(kPortal, {{"brand", nullptr}, {"vin", "ZU-KURZ"}}), "Bitte die Marke wählen."},
      {with(manual, {{"name", a40}}), ""},
      {with(manual, {{"name", a41}}), "Bitte einen Namen angeben (höchstens 40 Zeichen)."},
      {with(manual, {{"name", "   "}}), "Bitte einen Namen angeben (höchstens 40 Zeichen)."},
      {with(manual, {{"target_soc", 10}}), ""},
      {with(manual, {{"target_soc", 100}}), ""},
      {with(manual, {{"target_soc", 9.5}}), "Ziel-Ladestand muss zwischen 10 und 100 % liegen."},
      {with(manual, {{"target_soc", 100.5}}), "Ziel-Ladestand muss zwischen 10 und 100 % liegen."},
      {with(manual, {{"capacity_kwh", 250}}), ""},
      {with(manual, {{"capacity_kwh", 250.1}}), "Akkukapazität bitte in kWh angeben (0 bis 250)."},
      {with(manual, {{"ready_by", "abc"}}), ""},
      {with(manual, {{"ready_by", "abc"}, {"target_soc", 80}}), "Uhrzeit bitte als HH:MM angeben, z. B. 07:00."},
      {with(manual, {{"ready_by", "24:00"}, {"target_soc", 80}}), "Uhrzeit bitte als HH:MM angeben, z. B. 07:00."},
      {with(manual, {{"ready_by", " 6:30 "}, {"target_soc", 80}}), ""},
      {with(manual, {{"account", "kein-at"}}), ""},
      {with(kPortal, {{"account", "kein-at"}}), "Bitte die E-Mail-Adresse des Herstellerkontos angeben."},
      {with(kPortal, {{"vin", "VSSZZZK1ZPP00000"}}), "Die Fahrgestellnummer hat 17 Zeichen (Buchstaben und Ziffern)."},
      {with(kPortal, {{"vin", "VSSZZZK1ZPP0000Ä"}}), "Die Fahrgestellnummer hat 17 Zeichen (Buchstaben und Ziffern)."},
      {with(kPortal, {{"vin", " vsszzzk1zpp000001 "}}), ""},
  };
  for (const auto& c : cases) {
    const auto r = vehicle::upsert(*app, in(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body.dump() << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.body.dump();
      EXPECT_EQ(r.error(), c.error) << c.body.dump();
    }
  }
  const auto d = data();
  // One car for each accepted row; the refused ones must leave nothing behind.
  ASSERT_EQ(d.vehicles.size(), 8u);
  // Without a target the unusable time is stored as given. In the next car the time was checked
  // and its outer spaces are gone.
  EXPECT_EQ(d.vehicles[4].ready_by, "abc");
  EXPECT_FALSE(d.vehicles[4].target_soc);
  EXPECT_EQ(d.vehicles[5].ready_by, "6:30");
  // Spaces are cut off and small letters raised before the VIN is stored.
  EXPECT_EQ(d.vehicles.back().vin, "VSSZZZK1ZPP000001");
}

// Follows one car through creation and change, to see what a save resets and what it has to keep.
TEST_F(CarOps, UpsertStoresLogsAndKeepsPasswords) {
  const auto made = vehicle::upsert(*app, in(merged(kPortal, {{"password", " geheim "}, {"name", " Born "}})));
  ASSERT_TRUE(made) << made.error();
  const std::string id = (*made)["id"];
  EXPECT_TRUE(id.starts_with("auto-") && id.size() == 11) << id;
  // The password keeps its spaces, as they may belong to it, while the name is trimmed.
  EXPECT_EQ(vehicle::secrets().at(id), " geheim ");
  // Makes the car look as if polling had failed three times, with an old reading still present.
  vehicle::with([&](vehicle::FileData& d) {
    d.state[id].error = "alt";
    d.state[id].fails = 3;
    d.state[id].next_at = kT0 + 1;
    d.state[id].last.emplace().fetched_at = 7;
  });
  // A second car is needed to see that the changed one moves behind it.
  ASSERT_TRUE(vehicle::upsert(*app, in({{"id", "zweit"}, {"name", "Zweit"}, {"source", "manual"}})));
  // A null password means "unchanged", so the form can be saved without typing it again.
  ASSERT_TRUE(vehicle::upsert(*app, in(merged(kPortal, {{"id", id}, {"name", "Born 2"}, {"password", nullptr}}))));
  const auto d = data();
  ASSERT_EQ(d.vehicles.size(), 2u);
  EXPECT_EQ(d.vehicles[1].id, id);  // a changed car moves to the end
  EXPECT_EQ(d.vehicles[1].name, "Born 2");
  const auto& st = d.state.at(id);
  // A save clears the error, the count and the waiting time, so new settings are tried at once.
  // The last reading stays, since it is still the newest known.
  EXPECT_FALSE(st.error);
  EXPECT_EQ(st.fails, 0u);
  EXPECT_EQ(st.next_at, 0);
  EXPECT_EQ(st.last->fetched_at, 7);
  EXPECT_EQ(vehicle::secrets().at(id), " geheim ");
  EXPECT_EQ(decision_rows(*app),
            (std::vector<std::string>{"vehicle | Fahrzeug Born angelegt | In der Oberfläche eingestellt",
                                      "vehicle | Fahrzeug Zweit angelegt | In der Oberfläche eingestellt",
                                      "vehicle | Fahrzeug Born 2 geändert | In der Oberfläche eingestellt"}));
  // The password may stand in neither the log nor the car file; it belongs in the separate
  // secrets.
  EXPECT_EQ(log_text().find("geheim"), std::string::npos);
  EXPECT_EQ(qlm_test::read_text(dir / "fahrzeuge.json").find("geheim"), std::string::npos);
}

TEST_F(CarOps, PasswordNotWrittenChangesNothing) {
  ASSERT_TRUE(vehicle::upsert(*app, in(merged(kPortal, {{"id", "a"}, {"password", "eins"}}))));
  const auto before = data();
  // A directory under the temporary file's name makes writing the passwords fail.
  fs::create_directory(dir / "fahrzeug-zugang.json.tmp");
  const auto r = vehicle::upsert(*app, in(merged(kPortal, {{"id", "a"}, {"name", "Neu"}, {"password", "zwei"}})));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Kennwort nicht gespeichert: ")) << r.error();
  EXPECT_EQ(r.error().find("zwei"), std::string::npos);
  // The new name must not be kept either: if the password cannot be stored, the change is dropped
  // as a whole.
  EXPECT_EQ(data(), before);
  EXPECT_EQ(vehicle::secrets().at("a"), "eins");
}

// An id already in use would turn the creation of a car into a change of another one.
TEST_F(CarOps, GeneratedIdNeverReplacesACar) {
  ASSERT_TRUE(vehicle::upsert(*app, in({{"id", "auto-aaaaaa"}, {"name", "Alt"}, {"source", "manual"}})));
  // The first two draws hit the existing car and the third is free, so the code has to draw again
  // more than once.
  std::vector<std::string> draws = {"aaaaaa", "aaaaaa", "bbbbbb"};
  vehicle::detail::id_digits = [&draws] {
    auto d = draws.front();
    draws.erase(draws.begin());
    return d;
  };
  // An empty id counts as none, so one is generated.
  const auto r = vehicle::upsert(*app, in({{"id", ""}, {"name", "Neu"}, {"source", "manual"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], "auto-bbbbbb");
  const auto d = data();
  ASSERT_EQ(d.vehicles.size(), 2u);
  EXPECT_EQ(d.vehicles[0].name, "Alt");
}

TEST_F(CarOps, ListViewsAndValues) {
  ASSERT_TRUE(vehicle::upsert(*app, in(merged(kPortal, {{"id", "a"}, {"password", "pw"}}))));
  // An empty password for a new car stores none, which has_password shows below.
  ASSERT_TRUE(vehicle::upsert(*app, in({{"id", "m"}, {"name", "Hand"}, {"source", "manual"}, {"password", ""}})));
  // Never polled.
  auto reduced = vehicle::list(false);
  ASSERT_EQ(reduced.size(), 2u);
  // The reduced view leaves out the VIN, the account and whether a password exists. Without a
  // reading the car is stale, and the values that depend on one are null. The time is the default,
  // as the body gave none.
  EXPECT_EQ(reduced[0].dump(),
            R"({"age_ms":null,"brand":"CUPRA","capacity_kwh":0.0,"charging":null,"checked_at":null,"error":null,)"
            R"("id":"a","name":"Born","needed_kwh":null,"reading":null,"ready_by":"07:00","source":"vw_data_act",)"
            R"("stale":true,"target_soc":null})");
  const auto full = vehicle::list(true);
  EXPECT_EQ(full[0]["vin"], "VSSZZZK1ZPP000001");
  EXPECT_EQ(full[0]["account"], "ana@example.org");
  EXPECT_EQ(full[0]["brand_id"], "cupra");
  EXPECT_EQ(full[0]["has_password"], true);
  EXPECT_EQ(full[1]["has_password"], false);
  EXPECT_EQ(full[1]["brand_id"], nullptr);

  struct Case {
    std::int64_t age_ms;
    double soc, target, capacity;
    const char* charging;
    json stale, needed, is_charging;
  };
  // Stale begins above 21'600'000 ms, which is six hours, and a reading from slightly in the
  // future is not stale. The energy is the missing share of the capacity, rounded to one decimal:
  // 38 % of 64 kWh is 24.32, so 24.3. Above the target it is 0, and with a capacity of 0 it is
  // null. An unknown charging word gives null rather than false.
  const Case cases[] = {
      {21'600'000, 60, 80, 77, "Charging", false, 15.4, true},
      {21'600'001, 42, 80, 64, "NotReadyForCharging", true, 24.3, false},
      {0, 90, 80, 64, "Irgendwas", false, 0.0, nullptr},
      {-5, 60, 80, 0, nullptr, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    vehicle::with([&](vehicle::FileData& d) {
      d.vehicles[0].target_soc = c.target;
      d.vehicles[0].capacity_kwh = c.capacity;
      // A new reading for each row, so the charging word of the row before does not remain in the
      // last one.
      auto& r = d.state["a"].last.emplace();
      r.soc = c.soc;
      // The fixture's clock stands at kT0, so this gives the wanted age exactly.
      r.measured_at = kT0 - c.age_ms;
      r.fetched_at = kT0;
      if (c.charging) r.charging = c.charging;
    });
    const auto e = vehicle::list(false)[0];
    EXPECT_EQ(e["age_ms"], c.age_ms) << c.age_ms;
    EXPECT_EQ(e["stale"], c.stale) << c.age_ms;
    EXPECT_EQ(e["needed_kwh"], c.needed) << c.age_ms;
    EXPECT_EQ(e["charging"], c.is_charging) << c.age_ms;
    EXPECT_EQ(e["reading"]["soc"], c.soc);
  }
  // A reading without a time: stale, no age.
  vehicle::with([](vehicle::FileData& d) { d.state["a"].last->measured_at.reset(); });
  EXPECT_EQ(vehicle::list(false)[0]["stale"], true);
  EXPECT_EQ(vehicle::list(false)[0]["age_ms"], nullptr);
}

TEST_F(CarOps, ManualRefreshRemove) {
  ASSERT_TRUE(vehicle::upsert(*app, in(merged(kPortal, {{"id", "a"}, {"password", "pw"}}))));
  // Values unlike the defaults, to show below that a manual reading leaves them alone.
  vehicle::with([](vehicle::FileData& d) {
    d.state["a"].error = "alt";
    d.state["a"].fails = 2;
    d.state["a"].next_at = 99;
  });
  // The range is checked before the car is looked up: an unknown car with 120 gets the range
  // message, with 50 the other one.
  EXPECT_EQ(vehicle::set_manual("x", 120).error(), "Ladestand zwischen 0 und 100 %.");
  EXPECT_EQ(vehicle::set_manual("x", 50).error(), "Fahrzeug nicht gefunden.");
  EXPECT_EQ(vehicle::set_manual("a", -1).error(), "Ladestand zwischen 0 und 100 %.");
  EXPECT_EQ(vehicle::set_manual("a", 100.5).error(), "Ladestand zwischen 0 und 100 %.");
  EXPECT_EQ(*vehicle::set_manual("a", 57.5), json({{"ok", true}}));
  auto st = data().state.at("a");
  // 57.5 is rounded to a whole percent, the half upwards.
  EXPECT_EQ(st.last->soc, 58);
  EXPECT_EQ(st.last->measured_at, kT0);
  EXPECT_EQ(st.last->fetched_at, kT0);
  EXPECT_FALSE(st.last->package);
  // Unlike a save, a manual reading does not touch the polling state, so an error of the portal
  // stays visible.
  EXPECT_EQ(st.error, "alt");
  EXPECT_EQ(st.fails, 2u);
  EXPECT_EQ(st.next_at, 99);

  EXPECT_EQ(vehicle::refresh_now("x").error(), "Fahrzeug nicht gefunden.");
  EXPECT_EQ(vehicle::remove(*app, "x").error(), "Fahrzeug nicht gefunden.");
  EXPECT_EQ(*vehicle::remove(*app, "a"), json({{"ok", true}}));
  EXPECT_TRUE(data().vehicles.empty());
  // Removal takes the polling state and the password along with the car, or a later car with the
  // same id would inherit them.
  EXPECT_FALSE(data().state.contains("a"));
  EXPECT_FALSE(vehicle::secrets().contains("a"));
  EXPECT_EQ(decision_rows(*app).back(),
            "vehicle | Fahrzeug Born entfernt | In der Oberfläche entfernt, Zugangsdaten gelöscht.");
  // One row for creating and one for removing; the manual reading and the refused calls leave
  // none.
  EXPECT_EQ(decision_rows(*app).size(), 2u);
}

}  // namespace
