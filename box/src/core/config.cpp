#include "core/config.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/environment.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"

namespace qlm_box {

namespace fs = std::filesystem;

SharedText OWN_CONFIG;
SharedText CONFIG_PROBLEM;
PendingChange EXTERNAL;
std::atomic<bool> STARTUP_EXTERNAL{false};

void SharedText::set(std::string text) {
  std::lock_guard lock(m_);
  text_ = std::move(text);
}
std::optional<std::string> SharedText::get() const {
  std::lock_guard lock(m_);
  return text_;
}
bool SharedText::equals(std::string_view text) const {
  std::lock_guard lock(m_);
  return text_ && *text_ == text;
}
void SharedText::clear() {
  std::lock_guard lock(m_);
  text_.reset();
}

void PendingChange::set(ExternalChange c) {
  std::lock_guard lock(m_);
  change_ = std::move(c);
  version_.fetch_add(1, std::memory_order_release);
}
std::optional<ExternalChange> PendingChange::get() const {
  std::lock_guard lock(m_);
  return change_;
}
void PendingChange::clear() {
  std::lock_guard lock(m_);
  change_.reset();
  version_.fetch_add(1, std::memory_order_release);
}

std::string default_country() { return "AT"; }

std::expected<Config, std::string> read_config(std::string_view text) {
  auto c = qlm_core::json::read<Config>(text);
  if (!c) return std::unexpected(c.error().to_string());
  return std::move(*c);
}

std::string config_text(const Config& c) { return qlm_core::json::write_pretty(c); }

nlohmann::json config_value(const Config& c) { return qlm_core::json::to_value(c); }

namespace {

constexpr std::string_view kLog = "qlm_box";

using qlm_core::ReadFailure;

// The whole file as bytes, when it is a regular file of at most kConfigMax bytes. A missing
// file is told apart from every other failure.
std::expected<std::string, ReadFailure> read_bytes(const fs::path& p) {
  return qlm_core::read_file_whole(p, kConfigMax);
}

// Keeps what stands at "config.json" aside under `copy`. A link is copied as the link (never
// what it names, which may lie outside the data folder), also inside a folder; a regular file
// as its content; anything else (a FIFO, a device) is not copied.
std::error_code keep_aside(const fs::path& file, const fs::path& copy) {
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  if (ec) return ec;
  if (fs::is_symlink(st)) {
    fs::copy_symlink(file, copy, ec);
  } else if (fs::is_regular_file(st)) {
    fs::copy_file(file, copy, ec);
  } else if (fs::is_directory(st)) {
    fs::copy(file, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else {
    ec = std::make_error_code(std::errc::not_supported);
  }
  return ec;
}

// The file read as a configuration, or why not.
std::expected<Config, ReadFailure> read_config_file(const fs::path& p) {
  auto bytes = read_bytes(p);
  if (!bytes) return std::unexpected(bytes.error());
  auto c = read_config(*bytes);
  if (!c) return std::unexpected(ReadFailure{false, c.error()});
  return std::move(*c);
}

}  // namespace

Config load_config() {
  const fs::path dir = data_dir();
  const fs::path file = dir / "config.json";
  auto bytes = read_bytes(file);
  if (!bytes && bytes.error().missing) return Config{};
  std::string reason;
  if (bytes) {
    auto c = read_config(*bytes);
    if (c) {
      OWN_CONFIG.set(std::move(*bytes));
      return std::move(*c);
    }
    reason = c.error();
  } else {
    reason = bytes.error().reason;
  }

  // There, but unreadable: keep a copy of it, fall back to the last good backup.
  const std::int64_t ms = std::max<std::int64_t>(qlm_core::now_ms(), 0);
  const std::string copy_name = "config.json.unlesbar-" + std::to_string(ms);
  const fs::path copy = dir / copy_name;
  if (const auto ec = keep_aside(file, copy)) qlm_core::log::error(kLog, "Kopie " + copy.string() + " nicht angelegt: " + ec.message());
  qlm_core::log::error(kLog, "config.json nicht lesbar (" + reason + "), aufgehoben als " + copy.string());

  auto backup = read_config_file(dir / "config.json.bak");
  const bool from_backup = backup.has_value();
  CONFIG_PROBLEM.set("Die Einstellungen (config.json) waren nicht lesbar: " + reason + ". Die Datei ist aufgehoben als " +
                     copy_name + ". " +
                     (from_backup ? "Geladen wurde die letzte gute Fassung (config.json.bak)."
                                  : "Es gab keine Sicherung; die Box startet mit Grundeinstellungen. Bitte Edrin/BRENNICK "
                                    "die aufgehobene Datei schicken."));
  return from_backup ? std::move(*backup) : Config{};
}

Notify SETTINGS_CHANGED;

std::expected<void, std::string> save_config(const Config& c) {
  SETTINGS_CHANGED.notify();
  const fs::path dir = data_dir();
  const fs::path file = dir / "config.json";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Ordner " + dir.string() + " nicht angelegt: " + ec.message());

  const std::string text = config_text(c);
  if (auto r = qlm_core::write_tmp_sibling(file, text); !r) return std::unexpected(r.error());

  // Only a readable configuration becomes the backup: a damaged file never replaces the last good one.
  if (auto old = read_bytes(file); old && read_config(*old)) {
    if (auto r = qlm_core::write_file_whole(dir / "config.json.bak", *old); !r)
      qlm_core::log::warn(kLog, "Sicherung config.json.bak nicht geschrieben: " + r.error());
  }

  // The own copy is ready before "config.json" is replaced: after a crash between the two
  // renames its ".tmp" still tells the next start that the new "config.json" is the box's own.
  const fs::path own = dir / "config.eigene.json";
  const bool own_ready = qlm_core::write_tmp_sibling(own, text).has_value();

  auto committed = qlm_core::commit_tmp_sibling(file);
  // A failed rename leaves the old file and the box's record of its own text as they were, so
  // the failure never looks like an outside change. (The rename may also have worked and only
  // the folder's sync failed: then the file is the box's own.)
  if (!committed && fs::exists(qlm_core::tmp_sibling(file), ec)) {
    fs::remove(qlm_core::tmp_sibling(own), ec);
    return committed;
  }

  OWN_CONFIG.set(text);
  if (auto r = own_ready ? qlm_core::commit_tmp_sibling(own) : qlm_core::write_file_whole(own, text); !r)
    qlm_core::log::warn(kLog, "config.eigene.json nicht geschrieben: " + r.error());
  if (!STARTUP_EXTERNAL.load(std::memory_order_acquire)) EXTERNAL.clear();
  return committed;
}

}  // namespace qlm_box
