// The import of a backup archive (checks, then staging into "wiederherstellen") and the
// restore at the next start, which moves the current files aside and rolls back on failure.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "auth/login_file.hpp"
#include "backup/backup.hpp"
#include "core/config.hpp"
#include "core/environment.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"
#include "qlm_store/store.hpp"

namespace qlm_box::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLog = "backup";
constexpr std::string_view kStaged = "wiederherstellen";
constexpr std::string_view kStaging = "wiederherstellen.tmp";
constexpr std::string_view kFailed = "wiederherstellen-fehler";
constexpr std::string_view kBefore = "vor-wiederherstellung-";
constexpr zip_uint64_t kDescriptionMax = 1 << 20;
// Room left free in the data folder after staging, for the history and the settings.
constexpr unsigned long long kReserve = 64ull << 20;
// A data folder holds a few dozen files; an archive with far more entries is no backup of one.
constexpr std::size_t kMaxEntries = 1000;
// The JSON files of a data folder (the car and charging records are the largest).
constexpr std::size_t kJsonFileMax = 64u << 20;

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

bool restore_folder(std::string_view name) {
  return name == kStaged || name == kStaging || name == kFailed || name.starts_with(kBefore);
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

// The entries that are staged, in archive order; a name that comes twice is refused, as it
// would leave open which of them is restored.
std::expected<std::vector<Entry>, std::string> to_stage(zip_t* za) {
  std::vector<Entry> out;
  std::set<std::string> seen;
  const auto count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string name = raw;
    if (name == "sicherung.json" || !safe_name(name) || restore_folder(name)) continue;
    if (local_only(name) && name != "verlauf.db") continue;
    if (!regular_entry(za, static_cast<zip_uint64_t>(i))) continue;
    if (!seen.insert(name).second) return std::unexpected("Die Sicherung enthält „" + name + "“ mehrfach.");
    out.push_back({static_cast<zip_uint64_t>(i), name});
  }
  return out;
}

// The staged files read as what the box makes of them at its start: the history opens as an
// SQLite database and passes the quick integrity check, the settings and the login file read as
// their records, every other JSON file as JSON. The German refusal when one does not.
std::optional<std::string> staged_problem(const fs::path& folder) {
  auto names = regular_files(folder);
  if (!names) return names.error();
  for (const auto& name : *names) {
    const fs::path file = folder / name;
    if (name == "verlauf.db") {
      if (auto bad = qlm_store::check_file(file))
        return "Der Verlauf (verlauf.db) in der Sicherung ist keine lesbare Datenbank: " + *bad;
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto text = qlm_core::read_file_whole(file, kJsonFileMax);
    if (!text) return "„" + name + "“ in der Sicherung ist nicht lesbar: " + text.error().reason;
    if (name == "config.json") {
      if (auto c = read_config(*text); !c) return "Die Einstellungen (config.json) in der Sicherung sind nicht lesbar: " + c.error();
    } else if (name == "auth.json") {
      if (auto a = auth::parse_file(*text); !a)
        return "Die Zugangsdaten (auth.json) in der Sicherung sind nicht lesbar: " + a.error();
    } else if (!qlm_core::valid_utf8(*text) || json::parse(*text, nullptr, false).is_discarded()) {
      return "„" + name + "“ in der Sicherung ist kein gültiges JSON.";
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> stage(zip_t* za, const fs::path& dir) {
  const auto listed = to_stage(za);
  if (!listed) return std::unexpected(listed.error());
  const auto& entries = *listed;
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

// A name an export or an upload of this box gives its temporary files: the export's work folder
// "sicherung-<salt>-<n>.tmp", its finished archive "sicherung-<salt>-<n>.zip.tmp", the history
// copy "verlauf-sicherung.db.tmp" and an upload's spool file "upload-<16 hex digits>.tmp".
bool leftover_name(std::string_view name) {
  if (name == "verlauf-sicherung.db.tmp") return true;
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

}  // namespace

void remove_leftovers(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (leftover_name(it->path().filename().string())) found.push_back(it->path());
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end());
  std::string removed;
  for (const auto& p : found) {
    fs::remove_all(p, ec);  // a link is removed itself, never what it names
    if (ec) qlm_core::log::warn(kLog, p.filename().string() + " nicht entfernt: " + ec.message());
    else removed += (removed.empty() ? "" : ", ") + p.filename().string();
  }
  if (!removed.empty()) qlm_core::log::info(kLog, "Reste abgebrochener Sicherungen entfernt: " + removed);
}

void detail::set_move(Move f) {
  std::lock_guard lock(move_mutex);
  move_fn = std::move(f);
}

std::expected<json, std::string> import_file(const fs::path& archive, const std::string& own_box_id,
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
  if (check_only) return summary;
  if (auto r = stage(za, data_dir()); !r) return std::unexpected(r.error());
  return summary;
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
  if (!fs::is_directory(fs::symlink_status(staged, ec))) return std::nullopt;
  const bool history = fs::is_regular_file(fs::symlink_status(staged / "verlauf.db", ec));

  fs::path before;
  std::vector<std::string> aside, in;
  // Puts every moved file back where it was, so the box starts with the files and the login
  // it had; the staged set is kept as "wiederherstellen-fehler".
  const auto fail = [&](const std::string& text) -> std::string {
    std::error_code ignored;
    for (auto it = in.rbegin(); it != in.rend(); ++it) fs::rename(dir / *it, staged / *it, ignored);
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) fs::rename(before / *it, dir / *it, ignored);
    if (!before.empty()) fs::remove(before, ignored);
    qlm_core::log::error(kLog, "Sicherung nicht eingespielt: " + text);
    fs::rename(staged, dir / kFailed, ignored);
    return "FEHLER: " + text + " – Sicherung liegt in " + std::string(kFailed);
  };

  auto staged_files = regular_files(staged);
  if (!staged_files) return fail(staged_files.error());
  std::vector<std::string> incoming;
  for (const auto& n : *staged_files) {
    if (!safe_name(n) || restore_folder(n) || (local_only(n) && n != "verlauf.db")) continue;
    const auto st = fs::symlink_status(dir / n, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
      return fail("„" + n + "“ ist im Datenordner ein Ordner oder eine Verknüpfung");
    incoming.push_back(n);
  }

  before = dir / (std::string(kBefore) + local_stamp("%Y-%m-%d-%H%M%S"));
  fs::create_directories(before, ec);
  if (ec) {
    before.clear();
    return fail(ec.message());
  }
  auto current = regular_files(dir);
  if (!current) return fail(current.error());
  for (const auto& n : *current) {
    // The never-backed-up files stay, the history only when the backup brings none.
    if (local_only(n) && !(history && is_history(n))) continue;
    if (auto e = move(dir / n, before / n)) return fail(e.message());
    aside.push_back(n);
  }
  for (const auto& n : incoming) {
    if (auto e = move(staged / n, dir / n)) return fail(e.message());
    in.push_back(n);
  }
  // The start opens the history next; a history it cannot open would end every start.
  if (history) {
    if (auto opened = qlm_store::Store::open(dir / "verlauf.db"); !opened) {
      // What the failed open left beside it belongs to the restored history, not to the one
      // that is put back.
      for (const char* side : {"verlauf.db-wal", "verlauf.db-shm", "verlauf.db-journal"}) fs::remove(dir / side, ec);
      return fail("Verlauf lässt sich nicht öffnen: " + opened.error());
    }
  }
  fs::remove_all(staged, ec);
  if (ec) return fail(ec.message());

  prune(dir);
  return "Bisheriger Stand liegt in " + before.filename().string() +
         (history ? "" : "; Verlauf beibehalten (nicht in der Sicherung)") + ".";
}

}  // namespace qlm_box::backup
