/*
 * Moves the car records between one guarded value in memory and a JSON file in the data folder.
 * Loading falls back to empty records when the file is missing, unreadable or not parseable, after
 * renaming it in the last two cases. The reading and renaming helpers work on any path and serve
 * the password file as well.
 */
#include "vehicle/store.hpp"

#include <algorithm>
#include <system_error>

#include "core/environment.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"

namespace qlm_box::vehicle {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "qlm_box::vehicle";
constexpr const char* kFile = "fahrzeuge.json";
}  // namespace

Guarded<std::optional<FileData>> DATA;

std::optional<fs::path> set_aside(const fs::path& file, const std::string& why) {
  // A clock before 1970 counts as 0, which keeps a minus sign out of the name.
  const std::int64_t ms = std::max<std::int64_t>(qlm_core::now_ms(), 0);
  fs::path aside = file;
  // Appends to the full name: at 1750000000000, "fahrzeuge.json" becomes
  // "fahrzeuge.json.unlesbar-1750000000000" in the same folder.
  aside += ".unlesbar-" + std::to_string(ms);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    qlm_core::log::error(kLog, file.filename().string() + " nicht lesbar (" + why + ") und nicht beiseitegelegt: " +
                                   ec.message());
    return std::nullopt;
  }
  qlm_core::log::warn(kLog, file.filename().string() + " nicht lesbar (" + why + "), beiseitegelegt als " +
                                aside.filename().string());
  return aside;
}

std::optional<std::string> read_existing(const fs::path& file) {
  auto text = qlm_core::read_file_whole(file, kDataFileMax);
  if (text) return std::move(*text);
  if (!text.error().missing) set_aside(file, text.error().reason);
  return std::nullopt;  // no file yet: silently empty
}

namespace detail {

FileData load() {
  const fs::path file = data_dir() / kFile;
  auto text = read_existing(file);
  if (!text) return {};
  auto data = qlm_core::json::read<FileData>(*text);
  if (!data) {
    // The bytes were readable but did not parse, so read_existing() has not moved the file yet.
    set_aside(file, data.error().to_string());
    return {};
  }
  return std::move(*data);
}

}  // namespace detail

std::string file_text(const FileData& data) { return qlm_core::json::write_pretty(data); }

void save(const FileData& data) {
  if (auto r = qlm_core::write_file_whole(data_dir() / kFile, file_text(data)); !r)
    qlm_core::log::warn(kLog, "Fahrzeuge nicht gespeichert");
}

// The temporary lock lasts until the end of the statement and so covers the reset.
void reset_for_tests() { DATA.lock()->reset(); }

}  // namespace qlm_box::vehicle
