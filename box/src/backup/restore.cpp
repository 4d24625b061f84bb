// The import of a backup archive (checks, then staging into "wiederherstellen") and the
// restore at the next start, which moves the current files aside and rolls back on failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "auth/login_file.hpp"
#include "backup/backup.hpp"
#include "core/config.hpp"
#include "core/environment.hpp"
#include "fleet/store.hpp"
#include "knx/gas.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"
#include "qlm_store/store.hpp"
#include "vehicle/records.hpp"
#include "vehicle/store.hpp"

namespace qlm_box::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLog = "backup";
constexpr std::string_view kStaged = "wiederherstellen";
constexpr std::string_view kStaging = "wiederherstellen.tmp";
constexpr std::string_view kFailed = "wiederherstellen-fehler";
constexpr std::string_view kBefore = "vor-wiederherstellung-";
// The mark of a restore under way: written whole before its first move, removed after its last.
constexpr std::string_view kJournal = "wiederherstellen.journal";
constexpr zip_uint64_t kDescriptionMax = 1 << 20;
// Room left free in the data folder after staging, for the history and the settings.
constexpr unsigned long long kReserve = 64ull << 20;
// A data folder holds a few dozen files; an archive with far more entries is no backup of one.
constexpr std::size_t kMaxEntries = 1000;
// A restored history that does not open within this time is not taken.
constexpr std::chrono::seconds kHistoryOpenLimit{5};

// What a file of the data folder must be to be restored.
enum class Form { settings, login, box_id, token, group_addresses, project, cars, fleet, history };

struct Known {
  std::string_view name;
  std::uint64_t max;  // bytes
  Form form;
};

// The files the box reads back from its data folder, with the size its reader takes: only these
// are restored. Its other files (copies set aside for a person, the local ones) stay behind.
constexpr Known kKnown[] = {
    {"config.json", kConfigMax, Form::settings},
    {"config.json.bak", kConfigMax, Form::settings},
    {"config.eigene.json", kConfigMax, Form::settings},
    {"auth.json", 64 * 1024, Form::login},
    {"box-id", 64, Form::box_id},
    {"entsoe-token", 4096, Form::token},
    {"gas.json", knx::kGasFileMaxBytes, Form::group_addresses},
    {"ets-projekt.json", 64 * 1024, Form::project},
    {"fahrzeuge.json", vehicle::kDataFileMax, Form::cars},
    {"fleet.json", vehicle::kDataFileMax, Form::fleet},
    {"verlauf.db", UINT64_MAX, Form::history},
};

const Known* known(std::string_view name) {
  for (const auto& k : kKnown)
    if (k.name == name) return &k;
  return nullptr;
}

std::mutex import_mutex;  // imports run one after the other

std::mutex move_mutex;
detail::Move move_fn;

std::error_code move(const fs::path& from, const fs::path& to) {
  detail::Move f;
  {
    std::lock_guard lock(move_mutex);
    f = move_fn;
  }
  if (f) return f(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::string errno_text() { return std::strerror(errno); }

// Syncs a folder, so that the renames in it outlast a power cut.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Bytes";
  if (bytes < (1u << 20)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes >> 20) + " MiB";
}

bool is_history(std::string_view name) { return name.size() >= 10 && name.starts_with("verlauf.db"); }

// A box id as the box makes them: "BOX-" and 8 hex digits.
bool valid_box_id(std::string_view id) {
  if (id.size() != 12 || !id.starts_with("BOX-")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

// A regular file by the entry's recorded Unix type; entries without one count as files.
bool regular_entry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return true;
  const auto mode = (attr >> 16) & 0170000u;
  return mode == 0 || mode == 0100000u;
}

// Reads at most `max` bytes of the entry; none when it cannot be read or is longer.
std::expected<std::string, std::string> read_entry(zip_t* za, zip_uint64_t i, zip_uint64_t max) {
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (f == nullptr) return std::unexpected(std::string(zip_error_strerror(zip_get_error(za))));
  std::string out;
  char buf[16384];
  for (;;) {
    const auto n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string e = zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) {
      zip_fclose(f);
      return std::unexpected(std::string("zu groß"));
    }
  }
  zip_fclose(f);
  return out;
}

// Copies the entry into a new owner-only file; exactly as many bytes as the entry declares.
std::expected<void, std::string> unpack(zip_t* za, zip_uint64_t i, const std::string& name, const fs::path& to) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) != 0) return std::unexpected(std::string(zip_error_strerror(zip_get_error(za))));
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (f == nullptr) return std::unexpected(std::string(zip_error_strerror(zip_get_error(za))));
  struct Close {
    zip_file_t* f;
    int fd = -1;
    ~Close() {
      zip_fclose(f);
      if (fd >= 0) ::close(fd);
    }
  } close{f};
  close.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (close.fd < 0) return std::unexpected(errno_text());
  zip_uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return std::unexpected(name + ": " + zip_file_strerror(f));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if ((st.valid & ZIP_STAT_SIZE) == 0 || total > st.size)
      return std::unexpected(name + ": Inhalt größer als im Verzeichnis angegeben");
    for (zip_int64_t done = 0; done < n;) {
      const auto w = ::write(close.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(name + ": " + errno_text());
      }
      done += w;
    }
  }
  // An entry that ends before the size it declares is damaged: the space check and the staged
  // file would disagree about what was restored.
  if (total < st.size) return std::unexpected(name + ": Inhalt kleiner als im Verzeichnis angegeben");
  if (::fsync(close.fd) != 0) return std::unexpected(name + ": " + errno_text());
  return {};
}

// The regular files of a folder (links not followed), by name.
std::expected<std::vector<std::string>, std::string> regular_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    std::error_code tec;
    const auto st = it->symlink_status(tec);
    if (tec) continue;
    if (fs::is_regular_file(st)) out.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(ec.message());
  return out;
}

struct Entry {
  zip_uint64_t index;
  std::string name;
};

struct Listed {
  std::vector<Entry> staged;
  std::vector<std::string> left_out;  // names of this archive the box has no use for
};

// The entries that are staged, in archive order: the files the box reads back, each no larger
// than its reader takes by the size the archive declares. A name that comes twice is refused,
// as it would leave open which of them is restored.
std::expected<Listed, std::string> to_stage(zip_t* za) {
  Listed out;
  std::set<std::string> seen;
  const auto count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string name = raw;
    if (name == "sicherung.json" || (local_only(name) && name != "verlauf.db")) continue;
    const Known* k = known(name);
    if (k == nullptr || !regular_entry(za, index)) {
      out.left_out.push_back(name);
      continue;
    }
    if (!seen.insert(name).second) return std::unexpected("Die Sicherung enthält „" + name + "“ mehrfach.");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && st.size > k->max)
      return std::unexpected("„" + name + "“ in der Sicherung ist zu groß (" + size_text(st.size) + ", höchstens " +
                             size_text(k->max) + ").");
    out.staged.push_back({index, name});
  }
  return out;
}

// Walks a JSON file without building it, at most as deep as the JSON reader goes, with memory
// for one string at a time. The German refusal when it is no such JSON.
std::optional<std::string> json_problem(const fs::path& file, const std::string& name) {
  struct Walk : nlohmann::json_sax<json> {
    int depth = 0;
    bool too_deep = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return deeper(); }
    bool start_array(std::size_t) override { return deeper(); }
    bool end_object() override { return --depth, true; }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool deeper() {
      too_deep = ++depth > qlm_core::json::kMaxDepth;
      return !too_deep;
    }
  } walk;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return "„" + name + "“ in der Sicherung ist nicht lesbar: " + errno_text();
  bool ok = false;
  try {
    ok = json::sax_parse(f, &walk);
  } catch (const std::exception&) {
    ok = false;
  }
  std::fclose(f);
  if (walk.too_deep)
    return "„" + name + "“ in der Sicherung ist zu tief verschachtelt (mehr als " +
           std::to_string(qlm_core::json::kMaxDepth) + " Ebenen).";
  if (!ok) return "„" + name + "“ in der Sicherung ist kein gültiges JSON.";
  return std::nullopt;
}

// One line of printable ASCII text, as a token is; a line break may end it.
bool one_printable_line(std::string_view text) {
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  return !qlm_core::trim_unicode_space(text).empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The history as the start opens it: an SQLite database in good order, made as the store makes
// its own, that opens within the time limit. The German reason when not.
std::optional<std::string> history_problem(const fs::path& file, std::optional<std::chrono::milliseconds> limit) {
  if (auto bad = qlm_store::check_file(file)) return "Verlauf lässt sich nicht öffnen: " + *bad;
  if (auto differs = qlm_store::foreign_schema(file))
    return "Verlauf ist nicht wie der dieser Box aufgebaut: " + *differs;
  if (limit)
    if (auto opened = qlm_store::Store::open(file, *limit); !opened)
      return "Verlauf lässt sich nicht öffnen: " + opened.error();
  return std::nullopt;
}

// Decisions stamped more than a day after now (a clock gone wrong where the backup was made)
// would stay first in the list for good: they are deleted from the staged history, with a
// warning. The German reason when the history cannot be changed.
std::optional<std::string> drop_future_decisions(const fs::path& file, std::chrono::milliseconds limit) {
  auto store = qlm_store::Store::open(file, limit);
  if (!store) return "Verlauf lässt sich nicht öffnen: " + store.error();
  constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
  auto dropped = store->drop_decisions_after(qlm_core::now_ms() + kDayMs);
  if (!dropped) return "Verlauf lässt sich nicht ändern: " + dropped.error();
  // The file alone goes into the data folder: nothing may stay behind in its log.
  if (auto r = store->checkpoint(); !r) return "Verlauf lässt sich nicht ändern: " + r.error();
  if (*dropped > 0)
    qlm_core::log::warn(kLog, "Verlauf der Sicherung: " + std::to_string(*dropped) +
                                  " Entscheidungen mit einem Zeitpunkt mehr als einen Tag in der Zukunft verworfen");
  return std::nullopt;
}

// A staged file read as what the box makes of it at its start, by its form. The German refusal
// when it is not that.
std::optional<std::string> staged_problem(const fs::path& file, const Known& k) {
  const std::string name(k.name);
  switch (k.form) {
    case Form::history:
      if (auto bad = qlm_store::check_file(file))
        return "Der Verlauf (verlauf.db) in der Sicherung ist keine lesbare Datenbank: " + *bad;
      if (auto differs = qlm_store::foreign_schema(file))
        return "Der Verlauf (verlauf.db) in der Sicherung ist nicht wie der dieser Box aufgebaut: " + *differs;
      return std::nullopt;
    case Form::box_id:
      return std::nullopt;  // taken only in the box's own form when unpacked
    default:
      break;
  }
  if (k.form != Form::token)
    if (auto bad = json_problem(file, name)) return bad;
  auto text = qlm_core::read_file_whole(file, k.max);
  if (!text) return "„" + name + "“ in der Sicherung ist nicht lesbar: " + text.error().reason;
  const auto unreadable = [&](const std::string& why) {
    return "„" + name + "“ in der Sicherung ist nicht lesbar: " + why;
  };
  switch (k.form) {
    case Form::settings:
      if (auto c = read_config(*text); !c)
        return name == "config.json" ? "Die Einstellungen (config.json) in der Sicherung sind nicht lesbar: " + c.error()
                                     : unreadable(c.error());
      break;
    case Form::login:
      if (auto a = auth::parse_file(*text); !a)
        return "Die Zugangsdaten (auth.json) in der Sicherung sind nicht lesbar: " + a.error();
      break;
    case Form::token:
      if (!one_printable_line(*text))
        return std::string("Der ENTSO-E-Schlüssel (entsoe-token) in der Sicherung ist keine Zeile lesbaren Texts.");
      break;
    case Form::group_addresses:
      if (auto r = qlm_core::json::read<std::vector<knx::GaEntry>>(*text); !r) return unreadable(r.error().to_string());
      break;
    case Form::cars:
      if (auto r = qlm_core::json::read<vehicle::FileData>(*text); !r) return unreadable(r.error().to_string());
      break;
    case Form::fleet:
      if (auto r = qlm_core::json::read<fleet::Store>(*text); !r) return unreadable(r.error().to_string());
      break;
    case Form::project:
      if (auto r = qlm_core::json::parse(*text); !r || !r->is_object()) return unreadable("kein JSON-Objekt");
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> staged_problem(const fs::path& folder) {
  auto names = regular_files(folder);
  if (!names) return names.error();
  for (const auto& name : *names)
    if (const Known* k = known(name))
      if (auto bad = staged_problem(folder / name, *k)) return bad;
  return std::nullopt;
}

std::expected<void, std::string> stage(zip_t* za, const fs::path& dir, const std::vector<Entry>& entries) {
  // A restore the start could not finish nor take back waits for the next start: a new staged set
  // would mix with it.
  if (fs::exists(fs::symlink_status(dir / kJournal)))
    return std::unexpected(
        std::string("Eine frühere Wiederherstellung ist nicht abgeschlossen; der nächste Start setzt sie fort."));
  // The sizes the archive declares against the free space: an archive that unpacks to more
  // than the folder can hold is refused before anything is written.
  unsigned long long need = 0;
  for (const auto& e : entries) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, e.index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) need += st.size;
  }
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    if (need + kReserve > free)
      return std::unexpected("Zu wenig Platz im Datenordner für die Sicherung (" + std::to_string(need >> 20) +
                             " MiB nötig, " + std::to_string(free >> 20) + " MiB frei).");
  }

  const fs::path tmp = dir / kStaging;
  std::error_code ec;
  fs::remove_all(tmp, ec);
  ec.clear();
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(ec.message());
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return std::unexpected(std::move(text));
  };
  for (const auto& e : entries) {
    if (e.name == "box-id") {
      // Taken only as the box makes it: the id goes into file names and headers.
      auto text = read_entry(za, e.index, 64);
      if (!text || !valid_box_id(qlm_core::trim_unicode_space(*text))) continue;
    }
    if (auto r = unpack(za, e.index, e.name, tmp / e.name); !r) return fail(r.error());
  }
  if (auto problem = staged_problem(tmp)) return fail(std::move(*problem));
  const fs::path staged = dir / kStaged;
  fs::remove_all(staged, ec);
  ec.clear();
  fs::rename(tmp, staged, ec);
  if (ec) return fail(ec.message());
  return {};
}

std::string local_stamp(const char* fmt) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name an export, an upload or an import of this box gives its temporary files: the export's
// work folder "sicherung-<salt>-<n>.tmp", its finished archive "sicherung-<salt>-<n>.zip.tmp",
// the history copy "verlauf-sicherung.db.tmp", an upload's spool file "upload-<16 hex
// digits>.tmp", the staging folder "wiederherstellen.tmp" and the restore's unfinished journal.
bool leftover_name(std::string_view name) {
  if (name == "verlauf-sicherung.db.tmp" || name == kStaging) return true;
  if (name.starts_with(kJournal) && name.substr(kJournal.size()) == ".tmp") return true;
  if (name.starts_with("upload-") && name.ends_with(".tmp")) {
    const auto hex = name.substr(7, name.size() - 11);
    return hex.size() == 16 && all_hex(hex);
  }
  if (!name.starts_with("sicherung-")) return false;
  name.remove_prefix(10);
  if (name.ends_with(".zip.tmp")) name.remove_suffix(8);
  else if (name.ends_with(".tmp")) name.remove_suffix(4);
  else return false;
  const auto dash = name.find('-');
  return dash != std::string_view::npos && all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

// The temporary sibling "<name>.tmp" that writing a file of the box whole leaves behind when the
// box stops before its rename: the files a restore takes, the cars' portal logins and their key,
// the request to a host-side updater, the settings' copies set aside ("config.json.eigene-<ms>",
// "config.json.aussen-<ms>", "config.vor-aenderung.json"). Not "config.eigene.json.tmp": the
// settings' check at the start finishes a save cut short between its two renames with it.
bool save_leftover_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  if (name == "config.eigene.json") return false;
  if (known(name) != nullptr) return true;
  for (std::string_view own :
       {"fahrzeug-zugang.json", "fahrzeug-zugang.key", "update-request", "config.vor-aenderung.json"})
    if (name == own) return true;
  for (std::string_view copy : {"config.json.eigene-", "config.json.aussen-"})
    if (name.starts_with(copy) && all_digits(name.substr(copy.size()))) return true;
  return false;
}

// Removes the entries of the folder that `pick` names (with `files_only` only regular files),
// with one log line of what went.
void remove_named(const fs::path& dir, bool (*pick)(std::string_view), bool files_only, const char* what) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (files_only && !fs::is_regular_file(it->symlink_status(tec))) continue;
    if (pick(it->path().filename().string())) found.push_back(it->path());
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end());
  std::string removed;
  for (const auto& p : found) {
    fs::remove_all(p, ec);  // a link is removed itself, never what it names
    if (ec) qlm_core::log::warn(kLog, p.filename().string() + " nicht entfernt: " + ec.message());
    else removed += (removed.empty() ? "" : ", ") + p.filename().string();
  }
  if (!removed.empty()) qlm_core::log::info(kLog, std::string(what) + removed);
}

// The record of a restore under way: the names of the staged files that come in, and the
// folder the current files go to, made for this restore just before the record was written (its
// inode number tells it from an earlier folder of that name).
struct Journal {
  std::vector<std::string> staged;
  std::string before;
  std::uint64_t folder = 0;
};

// Why a journal is none the box wrote for a restore under way, or none when it is one.
std::optional<std::string> journal_problem(const fs::path& dir, const json& j, Journal& out) {
  if (!j.is_object() || !j.contains("staged") || !j["staged"].is_array() || !j.contains("vorher") ||
      !j["vorher"].is_string() || !j.contains("ordner") || !j["ordner"].is_number_unsigned())
    return "nicht lesbar";
  out.before = j["vorher"].get<std::string>();
  out.folder = j["ordner"].get<std::uint64_t>();
  for (const auto& n : j["staged"]) {
    if (!n.is_string() || known(n.get<std::string>()) == nullptr) return "nennt fremde Dateien";
    out.staged.push_back(n.get<std::string>());
  }
  if (out.staged.empty()) return "nennt keine Dateien";
  if (!out.before.starts_with(kBefore) || !safe_name(out.before)) return "nennt keinen Ordner für den bisherigen Stand";
  // The folder the files go aside to: the one made for this restore, a folder itself and no link.
  struct stat st {};
  if (::lstat((dir / out.before).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != out.folder)
    return "nennt keinen eigens angelegten Ordner im Datenordner (" + out.before + ")";
  return std::nullopt;
}

// The journal of a restore under way, or none. One the box did not write so (it writes it whole,
// with a folder just made) is set aside under its name with ".unlesbar", with a warning, and
// counts as none: followed, it could blank the settings or move them out of the data folder.
std::optional<Journal> read_journal(const fs::path& dir) {
  auto text = qlm_core::read_file_whole(dir / kJournal, 1 << 20);
  if (!text) return std::nullopt;
  Journal out;
  const auto problem = journal_problem(dir, json::parse(*text, nullptr, false), out);
  if (!problem) return out;
  std::error_code ec;
  fs::rename(dir / kJournal, dir / (std::string(kJournal) + ".unlesbar"), ec);
  qlm_core::log::warn(kLog, std::string(kJournal) + " " + *problem + ", beiseitegelegt");
  return std::nullopt;
}

std::expected<void, std::string> write_journal(const fs::path& dir, const Journal& j) {
  const json text = {{"ordner", j.folder}, {"staged", j.staged}, {"vorher", j.before}};
  return qlm_core::write_file_whole(dir / kJournal, text.dump());
}

// Makes the folder the current files go aside to, fresh (with "-2", "-3" … after the stamp when a
// folder of that name is there already); its name and inode number go into the journal.
std::expected<void, std::string> make_before_folder(const fs::path& dir, Journal& j) {
  const std::string stamp = std::string(kBefore) + local_stamp("%Y-%m-%d-%H%M%S");
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    if (::mkdir((dir / name).c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(name + ": " + errno_text());
    }
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0) return std::unexpected(name + ": " + errno_text());
    j.before = name;
    j.folder = st.st_ino;
    sync_folder(dir);
    return {};
  }
  return std::unexpected("Kein freier Name für den Ordner " + stamp);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The moves of the restore the journal names: the current files into the pre-restore folder,
// then the staged ones into the data folder. Each file is in exactly one of its places at every
// moment, so after a stop at any point the same call finishes what is left: a name that is
// staged and no longer in the staged folder is the restored file already. The error when a move
// fails.
std::optional<std::string> carry_out(const fs::path& dir, const Journal& j) {
  const fs::path staged = dir / kStaged, before = dir / j.before;
  const std::set<std::string> incoming(j.staged.begin(), j.staged.end());
  const bool history = incoming.contains("verlauf.db");
  auto current = regular_files(dir);
  if (!current) return current.error();
  for (const auto& n : *current) {
    // The never-backed-up files stay, the history only when the backup brings none.
    if (local_only(n) && !(history && is_history(n))) continue;
    if (incoming.contains(n) && !present(staged / n)) continue;
    if (present(before / n)) return "„" + n + "“ liegt schon in " + j.before;
    if (auto e = move(dir / n, before / n)) return e.message();
  }
  for (const auto& n : j.staged) {
    if (!present(staged / n)) continue;
    if (present(dir / n)) return "„" + n + "“ ist im Datenordner ein Ordner oder eine Verknüpfung";
    if (auto e = move(staged / n, dir / n)) return e.message();
  }
  sync_folder(before);
  sync_folder(staged);
  sync_folder(dir);
  return std::nullopt;
}

// Puts the files of a restore that failed back: the restored ones into the staged folder, the
// earlier ones out of the pre-restore folder. False when one of them could not be moved.
bool roll_back(const fs::path& dir, const Journal& j) {
  const fs::path staged = dir / kStaged, before = dir / j.before;
  bool whole = true;
  std::error_code ec;
  for (const auto& n : j.staged) {
    if (present(staged / n) || !fs::is_regular_file(fs::symlink_status(dir / n, ec))) continue;
    fs::create_directories(staged, ec);
    fs::rename(dir / n, staged / n, ec);
    whole = whole && !ec;
  }
  if (auto earlier = regular_files(before)) {
    for (const auto& n : *earlier) {
      if (present(dir / n)) {
        whole = false;
        continue;
      }
      fs::rename(before / n, dir / n, ec);
      whole = whole && !ec;
    }
  }
  fs::remove(before, ec);  // only when empty
  sync_folder(staged);
  sync_folder(dir);
  return whole;
}

// Test seam: the time limit for opening a restored history.
std::mutex open_limit_mutex;
std::chrono::milliseconds open_limit = kHistoryOpenLimit;

}  // namespace

void remove_leftovers(const fs::path& dir) {
  remove_named(dir, leftover_name, false, "Reste abgebrochener Sicherungen entfernt: ");
  // A save leaves a file; anything else under such a name is not its leftover.
  remove_named(dir, save_leftover_name, true, "Reste abgebrochener Speichervorgänge entfernt: ");
}

std::string left_out_note(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  constexpr std::size_t kShown = 5;
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    // A name as it may be shown: at most 99 bytes, every byte outside the safe ones as "?".
    std::string n = names[i].substr(0, 99);
    for (auto& c : n)
      if (!safe_name(std::string_view(&c, 1)) && c != '.') c = '?';
    shown += (i ? ", " : "") + n;
  }
  if (names.size() > kShown) shown += " und " + std::to_string(names.size() - kShown) + " weitere";
  return "Nicht übernommen (keine Dateien dieser Box): " + shown + ".";
}

void detail::set_open_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(open_limit_mutex);
  open_limit = limit;
}

void detail::set_move(Move f) {
  std::lock_guard lock(move_mutex);
  move_fn = std::move(f);
}

std::expected<Imported, std::string> import_file(const fs::path& archive, const std::string& own_box_id,
                                                 bool check_only) {
  std::lock_guard lock(import_mutex);
  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) return std::unexpected(std::string("Das ist keine zip-Datei."));
  struct Discard {
    zip_t* za;
    ~Discard() { zip_discard(za); }
  } discard{za};

  const auto desc = zip_name_locate(za, "sicherung.json", ZIP_FL_ENC_RAW);
  const std::string missing = "Das ist keine Sicherung von KNX Quillmere (sicherung.json fehlt).";
  if (desc < 0) return std::unexpected(missing);
  zip_file_t* probe = zip_fopen_index(za, static_cast<zip_uint64_t>(desc), 0);
  if (probe == nullptr) return std::unexpected(missing);
  zip_fclose(probe);
  auto text = read_entry(za, static_cast<zip_uint64_t>(desc), kDescriptionMax);
  if (!text) return std::unexpected("sicherung.json: " + text.error());
  if (!qlm_core::valid_utf8(*text)) return std::unexpected(std::string("sicherung.json: kein gültiger UTF-8-Text"));
  const json d = json::parse(*text, nullptr, false);
  if (d.is_discarded()) return std::unexpected(std::string("sicherung.json ist beschädigt."));
  const auto product = d.is_object() ? d.find("product") : d.end();
  if (!d.is_object() || product == d.end() || *product != "knx-quillmere")
    return std::unexpected(std::string("Das ist keine Sicherung von KNX Quillmere."));
  const auto value = [&](const char* key) { return d.contains(key) ? d.at(key) : json(nullptr); };
  if (const auto f = value("format"); f.is_number_unsigned() && f.get<std::uint64_t>() > 1) {
    const auto v = value("version");
    return std::unexpected("Die Sicherung stammt aus einer neueren Version (" +
                           (v.is_string() ? v.get<std::string>() : std::string("?")) +
                           "). Bitte zuerst diese Box aktualisieren.");
  }
  if (const auto entries = zip_get_num_entries(za, 0); entries > static_cast<zip_int64_t>(kMaxEntries))
    return std::unexpected("Die Sicherung hat zu viele Einträge (" + std::to_string(entries) + ", höchstens " +
                           std::to_string(kMaxEntries) + ").");
  if (zip_name_locate(za, "config.json", ZIP_FL_ENC_RAW) < 0)
    return std::unexpected(std::string("In der Sicherung fehlen die Einstellungen (config.json)."));

  bool history = false;
  const auto count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (n != nullptr && std::string_view(n) == "verlauf.db") history = true;
  }
  const auto box = value("box_id");
  const json summary = {{"box_id", box},
                        {"created", value("created")},
                        {"history", history},
                        {"platform", value("platform")},
                        {"same_box", box.is_string() && box.get<std::string>() == own_box_id},
                        {"version", value("version")}};
  if (check_only) return Imported{summary, {}};
  auto listed = to_stage(za);
  if (!listed) return std::unexpected(listed.error());
  if (auto r = stage(za, data_dir(), listed->staged); !r) return std::unexpected(r.error());
  return Imported{summary, std::move(listed->left_out)};
}

void prune(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> before;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(kBefore)) before.push_back(it->path());
  }
  std::sort(before.begin(), before.end());
  for (std::size_t i = 0; i + 3 < before.size(); ++i) fs::remove_all(before[i], ec);
}

std::optional<std::string> apply_pending() { return apply_pending(data_dir()); }

std::optional<std::string> apply_pending(const fs::path& dir) {
  remove_leftovers(dir);
  const fs::path staged = dir / kStaged;
  std::error_code ec;
  // The staged set kept as "wiederherstellen-fehler" once nothing of it is in the data folder.
  const auto failed = [&](const std::string& text) -> std::string {
    qlm_core::log::error(kLog, "Sicherung nicht eingespielt: " + text);
    std::error_code ignored;
    fs::rename(staged, dir / kFailed, ignored);
    return "FEHLER: " + text + " – Sicherung liegt in " + std::string(kFailed);
  };

  // A restore that a stop cut short is finished as it was begun; else a staged one is begun.
  auto journal = read_journal(dir);
  if (!journal) {
    if (!fs::is_directory(fs::symlink_status(staged, ec))) return std::nullopt;
    auto staged_files = regular_files(staged);
    if (!staged_files) return failed(staged_files.error());
    Journal j;
    for (const auto& n : *staged_files) {
      if (known(n) == nullptr) continue;
      const auto st = fs::symlink_status(dir / n, ec);
      if (fs::exists(st) && !fs::is_regular_file(st))
        return failed("„" + n + "“ ist im Datenordner ein Ordner oder eine Verknüpfung");
      j.staged.push_back(n);
    }
    std::sort(j.staged.begin(), j.staged.end());
    // The start opens the history next; one it cannot open, or whose own triggers would run,
    // would end or stall every start. Checked where it is staged, before anything moves.
    if (std::binary_search(j.staged.begin(), j.staged.end(), "verlauf.db")) {
      std::chrono::milliseconds limit;
      {
        std::lock_guard lock(open_limit_mutex);
        limit = open_limit;
      }
      if (auto bad = history_problem(staged / "verlauf.db", limit)) return failed(*bad);
      if (auto bad = drop_future_decisions(staged / "verlauf.db", limit)) return failed(*bad);
    }
    if (auto r = make_before_folder(dir, j); !r) return failed(r.error());
    if (auto r = write_journal(dir, j); !r) {
      fs::remove(dir / j.before, ec);
      return failed(r.error());
    }
    journal = std::move(j);
  }
  const bool history = std::find(journal->staged.begin(), journal->staged.end(), "verlauf.db") != journal->staged.end();

  auto problem = carry_out(dir, *journal);
  if (!problem) {
    // What is left of the staged folder is no part of the restore; while it stands, the next
    // start would take it for another one.
    fs::remove_all(staged, ec);
    if (ec) problem = ec.message();
  }
  if (problem) {
    // The journal stays while files could not be put back, so the next start tries again.
    if (!roll_back(dir, *journal)) {
      qlm_core::log::error(kLog, "Sicherung nicht eingespielt und nicht ganz zurückgenommen: " + *problem);
      return "FEHLER: " + *problem + " – Wiederherstellung wird beim nächsten Start fortgesetzt";
    }
    fs::remove(dir / kJournal, ec);
    sync_folder(dir);
    return failed(*problem);
  }
  fs::remove(dir / kJournal, ec);
  sync_folder(dir);

  prune(dir);
  return "Bisheriger Stand liegt in " + journal->before +
         (history ? "" : "; Verlauf beibehalten (nicht in der Sicherung)") + ".";
}

}  // namespace qlm_box::backup
