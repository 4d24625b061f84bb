#pragma once
// Backups of the box: the archive of the data folder (with a copy of the history on request)
// and its description "sicherung.json"; the import that checks an uploaded archive and stages
// its files in "wiederherstellen"; and the restore that puts them in place at the next start,
// before anything else reads the data folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace qlm_box {

struct App;

namespace backup {

// Names that never leave this computer in a backup and that a restore leaves in place: the
// desktop app's port and token, the updater's files, the cars' portal logins and their key,
// macOS folder data, the live history "verlauf.db" and the running box's lock file, each also as the beginning of a longer
// name (a copy set aside such as "fahrzeug-zugang.json.unlesbar-<ms>"), and every "….tmp".
bool local_only(std::string_view name);
// 1 to 99 bytes of ASCII letters, digits, "-", "." and "_", not beginning with ".".
bool safe_name(std::string_view name);

// "KNX-Quillmere-Sicherung-<box id>-<%Y-%m-%d-%H%M>.zip" in local time.
std::string download_name(const std::string& box_id, std::chrono::system_clock::time_point at);
// RFC 3339 in local time with a numeric offset and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_local(std::chrono::system_clock::time_point at);

struct Archive {
  std::string name;                       // the download name
  std::shared_ptr<http::BodyFile> file;  // the ZIP archive, a temporary file in the data folder
};

// The archive of the data folder, built into a temporary file "sicherung-….zip.tmp" in the
// folder that appears only once it is whole; with `history` a consistent copy of the history as
// "verlauf.db". Blocking: run on the blocking pool. A German message on failure.
std::expected<Archive, std::string> build(App& app, bool history);

struct Imported {
  nlohmann::json summary;              // the description of the archive
  std::vector<std::string> left_out;  // its entries that are no file of this box: not restored
};

// The import of an archive file: the checks, then (unless `check_only`) the staging into
// "wiederherstellen" of the files the box reads back, each checked as what it is. Gives the
// summary of the archive, or the German refusal. Blocking; one import at a time.
std::expected<Imported, std::string> import_file(const std::filesystem::path& archive,
                                                 const std::string& own_box_id, bool check_only);
// "Nicht übernommen (keine Dateien dieser Box): a, b und 3 weitere." for the left-out names;
// empty when there are none.
std::string left_out_note(const std::vector<std::string>& names);

// The first step of the start: the leftovers of exports, uploads, imports and saves a stopped
// box left behind removed (remove_leftovers), then a staged restore put in place, the earlier
// files moved to "vor-wiederherstellung-<time>"; the note for the decision "Sicherung
// eingespielt" (beginning "FEHLER: " when it failed and was rolled back), or none without a
// staged restore. A restore is applied whole or not at all: the journal
// "wiederherstellen.journal", written whole before the first move, lets the next start finish
// one that a stop or power cut interrupted. A staged history is checked where it lies before
// anything moves: in good order, the box's own schema, open within a few seconds.
std::optional<std::string> apply_pending();
std::optional<std::string> apply_pending(const std::filesystem::path& dir);
// Removes the temporary files and folders of exports, uploads and imports, and the temporary
// siblings of files the box writes whole, by the names the box gives them (never another name);
// logs a line of what went. Only while nothing else of the box runs.
void remove_leftovers(const std::filesystem::path& dir);
// Keeps the three newest "vor-wiederherstellung-…" entries of the folder; never fails.
void prune(const std::filesystem::path& dir);

// GET and POST /api/backup.
void add_routes(http::Router& router, const std::shared_ptr<App>& app);

namespace detail {
// The move of one file during a restore (a rename); tests put a failing one in its place.
using Move = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_move(Move move);  // an empty function restores the rename
// The time a restored history may take to open at the start (5 s unless a test sets it).
void set_open_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace backup
}  // namespace qlm_box
