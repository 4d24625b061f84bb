/*
 * Drives the vehicle store through its file on disk: a test puts text into "fahrzeuge.json" in a
 * temporary folder, lets the store load it, and compares the parsed data, the files left behind
 * and the log with what is expected. The fixture points the store at that folder, freezes the
 * clock and resets the store, so a test begins with nothing loaded. Data is reached through
 * vehicle::with, and the first such call after a reset reads the file, so a test has to write its
 * file before that call. Tests that look at the written result call save inside the callback.
 */
#include "vehicle/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "qlm_core/clock.hpp"
#include "qlm_core/log.hpp"
#include "qlm_test/support.hpp"

namespace {
namespace fs = std::filesystem;
namespace vehicle = qlm_box::vehicle;

// Sets only the id and the name; the other members keep the defaults of VehicleConfig, which is
// enough where a test asks just whether the car was stored.
vehicle::VehicleConfig car(std::string id, std::string name) {
  vehicle::VehicleConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

class CarStore : public ::testing::Test {
 public:
  // Environment, log and clock are in place before the reset, so the first load already meets the
  // temporary folder, the log file and the frozen time.
  void SetUp() override {
    ::setenv("QLM_DATA", dir.path().c_str(), 1);
    // When this fails, gtest skips the test body but still runs TearDown, so no test searches a
    // log that was never opened.
    ASSERT_TRUE(qlm_core::log::configure({.filter = "info", .file = (dir / "box.log").string(), .color = false}));
    // The frozen time becomes visible in file names: an unreadable file is moved to
    // "fahrzeuge.json.unlesbar-1700000000123".
    qlm_core::set_fake_now_ms(1700000000123);
    vehicle::reset_for_tests();
  }
  // Store, clock, logger and environment belong to the whole process, so what SetUp changed has to
  // be undone for the next test. `dir` still exists here, because members are destroyed after
  // TearDown.
  void TearDown() override {
    vehicle::reset_for_tests();
    qlm_core::clear_fake_now_ms();
    qlm_core::log::configure({.filter = "info", .file = "", .color = false});
    ::unsetenv("QLM_DATA");
  }
  std::string log_text() const { return qlm_test::read_text(dir / "box.log"); }
  // The lambda returns by value, so the caller gets a copy that later changes to the store do not
  // touch.
  vehicle::FileData loaded() {
    return vehicle::with([](vehicle::FileData& d) { return d; });
  }

  qlm_test::TempDir dir;
};

// A car with every member, one with only the three required ones, a state with a reading.
constexpr const char* kGolden = R"({
  "vehicles": [
    {
      "id": "auto-0a1b2c",
      "name": "Born \"blau\"",
      "source": "vw_data_act",
      "brand": "cupra",
      "vin": "VSSZZZK1ZPP000001",
      "account": "ana@example.org",
      "client_id": "",
      "capacity_kwh": 77.0,
      "target_soc": 80.0,
      "ready_by": "06:30"
    },
    {
      "id": "zoe",
      "name": "Zoë",
      "source": "manual",
      "brand": null,
      "vin": "",
      "account": "",
      "client_id": "",
      "capacity_kwh": 0.0,
      "target_soc": null,
      "ready_by": "07:00"
    }
  ],
  "state": {
    "auto-0a1b2c": {
      "last": {
        "soc": 56.5,
        "range_km": 210.0,
        "charging": "charging",
        "charge_kw": 11.0,
        "plug": null,
        "remaining_min": 35.0,
        "mileage_km": null,
        "measured_at": 1740823200000,
        "delivered_at": null,
        "fetched_at": 1740823260000,
        "package": "a.zip"
      },
      "error": null,
      "error_at": 1740820000000,
      "checked_at": 1740823260000,
      "next_at": 1740825060000,
      "fails": 0
    }
  }
})";

// Member order, indentation, "77.0" instead of "77" and the written nulls are all part of the
// format, so adding or reordering a member means changing kGolden too.
TEST_F(CarStore, GoldenFileByteForByte) {
  qlm_test::write_text(dir / "fahrzeuge.json", kGolden);
  const auto d = loaded();
  ASSERT_EQ(d.vehicles.size(), 2u);
  EXPECT_EQ(d.vehicles[1].ready_by, "07:00");
  EXPECT_EQ(vehicle::file_text(d), kGolden);

  vehicle::with([](vehicle::FileData& data) { vehicle::save(data); });
  EXPECT_EQ(qlm_test::read_text(dir / "fahrzeuge.json"), kGolden);
  // An empty store still writes both members, and the text ends without a newline.
  EXPECT_EQ(vehicle::file_text({}), "{\n  \"vehicles\": [],\n  \"state\": {}\n}");
}

TEST_F(CarStore, OnlyTheRequiredMembersAndUnknownOnesDropped) {
  qlm_test::write_text(dir / "fahrzeuge.json",
                       R"({"vehicles":[{"id":"a","name":"A","source":"manual","farbe":"rot"},
                                       {"id":"a","name":"B","source":"manual"}],
                          "state":{"a":{"fails":1},"x":{},"a":{"fails":2}},"neu":1})");
  const auto d = loaded();
  ASSERT_EQ(d.vehicles.size(), 2u);  // two cars of one id are both kept
  // Members left out of the file get their defaults: capacity 0 and no brand.
  EXPECT_EQ(d.vehicles[0].capacity_kwh, 0);
  EXPECT_FALSE(d.vehicles[0].brand);
  EXPECT_EQ(d.state.at("a").fails, 2u);  // the later entry of one id
  // Three entries make two keys: both "a" entries fall together, and the empty "x" counts as an
  // entry of its own.
  EXPECT_EQ(d.state.size(), 2u);
  vehicle::with([](vehicle::FileData& data) { vehicle::save(data); });
  const std::string text = qlm_test::read_text(dir / "fahrzeuge.json");
  EXPECT_EQ(text.find("farbe"), std::string::npos);
  EXPECT_EQ(text.find("neu"), std::string::npos);
  // The input has no "ready_by", so this text can only come from the default being written out.
  EXPECT_NE(text.find("\"ready_by\": \"07:00\""), std::string::npos);
}

TEST_F(CarStore, UnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
  const std::string one = R"({"id":"a","name":"A","source":"manual"})";
  // One bad spot rejects the whole file, even next to a valid car. The cases cover repeated
  // members, words outside the known set, a missing name, null where a string is needed, trailing
  // text, invalid UTF-8 and numbers that do not fit: 4294967296 is 2^32, one above the unsigned
  // 32-bit range, and 9223372036854775808 is 2^63, one above the signed 64-bit range.
  const std::string cases[] = {
      R"({"vehicles":[)" + one + R"(],"vehicles":[]})",
      R"({"vehicles":[{"id":"a","id":"b","name":"A","source":"manual"}]})",
      R"({"vehicles":[{"id":"a","name":"A","source":"manual","brand":"CUPRA"}]})",
      R"({"vehicles":[{"id":"a","name":"A","source":"auto"}]})",
      R"({"vehicles":[{"id":"a","source":"manual"}]})",
      R"({"vehicles":[{"id":"a","name":"A","source":"manual","vin":null}]})",
      R"({"vehicles":[)" + one + R"(],"state":{"a":{"fails":1.5}}})",
      R"({"state":{"a":{"fails":-1}}})",
      R"({"state":{"a":{"fails":4294967296}}})",
      R"({"state":{"a":{"next_at":9223372036854775808}}})",
      R"({"state":{"a":{"last":{"soc":1}}}})",  // a reading without "fetched_at"
      R"({"vehicles":[]} x)",
      "{\"vehicles\":[{\"id\":\"a\xFF\",\"name\":\"A\",\"source\":\"manual\"}]}",
      "",
  };
  // Raised before each case, so the first one expects the suffix 1700000000124 and no two cases
  // share a set-aside name.
  std::int64_t ms = 1700000000123;
  for (const auto& text : cases) {
    // Without the reset the store would keep the data of the previous case and not look at the new
    // file.
    vehicle::reset_for_tests();
    qlm_core::set_fake_now_ms(++ms);
    qlm_test::write_text(dir / "fahrzeuge.json", text);
    // This call triggers the load; the checks below look at what it did to the folder and the log.
    EXPECT_TRUE(loaded().vehicles.empty()) << text;
    const std::string aside = "fahrzeuge.json.unlesbar-" + std::to_string(ms);
    EXPECT_FALSE(fs::exists(dir / "fahrzeuge.json")) << text;
    EXPECT_EQ(qlm_test::read_text(dir / aside), text);
    // The log grows over all cases, but the name is unique to this one, so an earlier line cannot
    // satisfy the search.
    EXPECT_NE(log_text().find("beiseitegelegt als " + aside), std::string::npos) << text;

    // The next save writes a new file and leaves the set-aside one as it was.
    vehicle::with([](vehicle::FileData& d) {
      d.vehicles.push_back(car("neu", "Neu"));
      vehicle::save(d);
    });
    EXPECT_EQ(qlm_test::read_text(dir / aside), text);
    EXPECT_NE(qlm_test::read_text(dir / "fahrzeuge.json").find("\"neu\""), std::string::npos);
  }
}

TEST_F(CarStore, FolderInPlaceIsSetAsideMissingFileIsSilent) {
  EXPECT_TRUE(loaded().vehicles.empty());
  EXPECT_EQ(log_text(), "");

  // The load above already counts as done, even though there was no file, so a second one needs a
  // reset.
  vehicle::reset_for_tests();
  fs::create_directory(dir / "fahrzeuge.json");
  // The file inside shows that the folder is moved with its contents and not emptied or replaced.
  qlm_test::write_text(dir / "fahrzeuge.json" / "inhalt", "x");
  EXPECT_TRUE(loaded().vehicles.empty());
  EXPECT_TRUE(fs::exists(dir / "fahrzeuge.json.unlesbar-1700000000123" / "inhalt"));
}

TEST_F(CarStore, LoadedOnceThenNeverReadAgain) {
  qlm_test::write_text(dir / "fahrzeuge.json", R"({"vehicles":[{"id":"a","name":"A","source":"manual"}]})");
  EXPECT_EQ(loaded().vehicles.size(), 1u);
  // No reset comes before the next call, so the changed file must go unnoticed and the one car
  // must remain.
  qlm_test::write_text(dir / "fahrzeuge.json", "{}");
  EXPECT_EQ(loaded().vehicles.size(), 1u);
}

TEST_F(CarStore, FailedSaveWarnsAndKeepsTheOldFile) {
  qlm_test::write_text(dir / "fahrzeuge.json", "{}");
  // A folder holding a file occupies the ".tmp" name, so a save that writes there first cannot
  // create its file, nor clear the way by removing an empty folder.
  fs::create_directory(dir / "fahrzeuge.json.tmp");
  qlm_test::write_text(dir / "fahrzeuge.json.tmp" / "x", "");
  vehicle::with([](vehicle::FileData& d) {
    d.vehicles.push_back(car("a", "A"));
    vehicle::save(d);
  });
  EXPECT_EQ(qlm_test::read_text(dir / "fahrzeuge.json"), "{}");
  EXPECT_EQ(loaded().vehicles.size(), 1u);  // the change lives on in memory
  const std::string log = log_text();
  EXPECT_NE(log.find("Fahrzeuge nicht gespeichert"), std::string::npos);
  EXPECT_EQ(log.find("fahrzeuge.json.tmp"), std::string::npos);  // the error is not part of the line
}

}  // namespace
