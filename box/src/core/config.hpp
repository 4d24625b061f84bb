#pragma once
// "config.json": every setting a user or installer changes, its reading at start with the
// fallbacks for a damaged file, and the one guarded way of writing it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/config.hpp"
#include "core/notify.hpp"
#include "energy/config.hpp"
#include "knx/config.hpp"
#include "qlm_core/json.hpp"
#include "qlm_devices/device_config.hpp"
#include "qlm_mod_bridge/records.hpp"

namespace qlm_box {

// The installer's details shown in the interface; the logo is a data URL with a base64 image.
struct Branding {
  std::string company, contact, phone, email, web, logo;

  bool operator==(const Branding&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Branding", field("company", &Branding::company), field("contact", &Branding::contact),
                  field("phone", &Branding::phone), field("email", &Branding::email), field("web", &Branding::web),
                  field("logo", &Branding::logo));
  }
};

// How the embeddable live view is shown.
struct EmbedCfg {
  bool tabs = false;    // tab bar
  std::uint32_t w = 0;  // CSS pixels, 0 = fill the frame
  std::uint32_t h = 0;  // CSS pixels, 0 = automatic
  std::string theme;    // "light" or "dark"; anything else leaves it to the viewer
  bool bg = false;      // card background

  bool operator==(const EmbedCfg&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("EmbedCfg", field("tabs", &EmbedCfg::tabs), field("w", &EmbedCfg::w), field("h", &EmbedCfg::h),
                  field("theme", &EmbedCfg::theme), field("bg", &EmbedCfg::bg));
  }
};

// Request bodies of the settings routes: a name (also the country code) and a switch.
struct NameReq {
  std::string name;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("NameReq", field("name", &NameReq::name, required));
  }
};
struct AllowReq {
  bool allow = false;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("AllowReq", field("allow", &AllowReq::allow, required));
  }
};

// The installation country when none is set.
std::string default_country();

// The contents of "config.json". An empty object reads as the defaults; values are taken as
// they stand (range checks belong where a setting is changed). Plain value: users copy it.
struct Config {
  std::vector<qlm_devices::DeviceConfig> devices;
  std::optional<knx::KnxConfig> knx;  // null: no KNX interface
  bool allow_send = false;            // the box may send to the KNX bus
  std::vector<knx::Mapping> mappings;
  std::vector<qlm_mod_bridge::BridgeDevice> bridge;
  std::vector<bridge::Inbound> inbound;
  energy::EnergyConfig energy;
  bool check_updates = true;
  std::optional<std::string> name;  // the site's name
  Branding branding;
  EmbedCfg embed;
  bool auto_update = true;
  std::vector<std::string> scan_ranges;  // address ranges of the network search
  std::string country = default_country();

  bool operator==(const Config&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Config", field("devices", &Config::devices), field("knx", &Config::knx),
                  field("allow_send", &Config::allow_send), field("mappings", &Config::mappings),
                  field("bridge", &Config::bridge), field("inbound", &Config::inbound),
                  field("energy", &Config::energy), field("check_updates", &Config::check_updates), field("name", &Config::name),
                  field("branding", &Config::branding), field("embed", &Config::embed),
                  field("auto_update", &Config::auto_update), field("scan_ranges", &Config::scan_ranges),
                  field("country", &Config::country));
  }
};

// A configuration from the text of "config.json"; the error is the JSON reader's, with the
// failing field's path, line and column.
std::expected<Config, std::string> read_config(std::string_view text);
// The file's text: pretty-printed, two blanks per level, keys in field order, no final line break.
std::string config_text(const Config& c);
// The configuration as a free JSON value, for comparing two configurations.
nlohmann::json config_value(const Config& c);

// An optional text behind its own mutex, living for the whole process.
class SharedText {
 public:
  void set(std::string text);
  std::optional<std::string> get() const;
  // True when a text is held and it equals `text` byte for byte.
  bool equals(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// The text of "config.json" as the box itself last wrote or cleanly read it.
extern SharedText OWN_CONFIG;
// The message about an unreadable "config.json" at start; never cleared.
extern SharedText CONFIG_PROBLEM;

// Notified by every save of the settings (also one that fails: the change in memory stands)
// and by the adoption of an outside change. A task that has nothing to do with the settings as
// they are sleeps until then instead of waking on a timer (the KNX send loop).
extern Notify SETTINGS_CHANGED;

// A change of "config.json" made by another program, waiting for a user's decision.
struct ExternalChange {
  std::int64_t ts = 0;               // Unix ms when it was recorded
  std::vector<std::string> summary;  // the differences
  std::string saved_as;              // file name of the copy holding the box's own side

  bool operator==(const ExternalChange&) const = default;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ExternalChange", field("ts", &ExternalChange::ts), field("summary", &ExternalChange::summary),
                  field("saved_as", &ExternalChange::saved_as));
  }
};

// The pending outside change, behind its own mutex.
class PendingChange {
 public:
  void set(ExternalChange c);
  std::optional<ExternalChange> get() const;
  void clear();
  // Moves on with every set and clear.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex m_;
  std::optional<ExternalChange> change_;
  std::atomic<std::uint64_t> version_{0};
};
extern PendingChange EXTERNAL;
// True while the pending change is one found at start (the box works with the changed file).
extern std::atomic<bool> STARTUP_EXTERNAL;

// The longest "config.json" the box reads (the branding logo is the largest part, at 1 MiB).
inline constexpr std::size_t kConfigMax = 16u << 20;

// Reads "config.json" of the data folder once at start. Never fails: a missing file gives the
// defaults silently; a file that is there but does not read (bad JSON, wrong types, not UTF-8,
// a folder, FIFO or device in its place, longer than kConfigMax, a read error) is kept as
// "config.json.unlesbar-<ms>" (a link as the link), the last good "config.json.bak" (else the
// defaults) is taken and CONFIG_PROBLEM says so.
Config load_config();

// Writes "config.json" whole: the new text to "config.json.tmp", the old file to
// "config.json.bak" when it was a readable configuration, the own copy to
// "config.eigene.json.tmp", then the rename. Only after the rename succeeded: the own copy is
// committed, OWN_CONFIG takes the new text and the pending outside change is cleared (unless it
// was found at start). A crash between the two renames leaves the own copy's ".tmp", which the
// start-up check takes as the box's own text. Errors are German messages;
// on an error the running box's own text and the files other than "config.json.tmp" stay.
std::expected<void, std::string> save_config(const Config& c);

}  // namespace qlm_box
