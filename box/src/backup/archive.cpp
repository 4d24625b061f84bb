// The backup archive: the selected data-folder files in byte order, the history copy, then
// "sicherung.json"; every entry deflated, dated 1 January 1980, 00:00, with mode 0600.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "backup/backup.hpp"
#include "core/app.hpp"
#include "core/environment.hpp"
#include "core/version.hpp"
#include "qlm_core/clock.hpp"

namespace qlm_box::backup {
namespace {

namespace fs = std::filesystem;

constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint16_t kDosMidnight = 0;
// A regular file readable by its owner only: the archive holds the logins, and an unpacked
// "auth.json" must not become readable by every user of the computer.
constexpr zip_uint32_t kEntryMode = 0100600;

// Two exports with history would share the one temporary copy "verlauf-sicherung.db.tmp": the
// second waits until the first has packed it.
std::mutex history_copy;

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::tm local_tm(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format(const std::tm& tm, const char* fmt) {
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// A folder of its own in the data folder for the archive while libzip writes it (libzip puts
// its own temporary file beside the target). Folders never enter an archive; removed at the end.
// Its name "sicherung-<salt>-<n>.tmp" is unique to the build.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::expected<std::string, std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) out.reserve(static_cast<std::size_t>(size));
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return out;
}

// Adds the source as an entry deflated at zlib's default level 6 (libzip's own default is 9),
// dated 1980-01-01 00:00, mode 0600; libzip takes the source over.
std::expected<void, std::string> add_entry(zip_t* za, const std::string& name, zip_source_t* src) {
  if (src == nullptr) return std::unexpected(zip_text(za));
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(zip_text(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(za, i, kDosMidnight, kDosDate1980, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0)
    return std::unexpected(zip_text(za));
  return {};
}

}  // namespace

bool local_only(std::string_view name) {
  // A name that begins with one of these is the file itself or a copy of it set aside
  // ("fahrzeug-zugang.json.unlesbar-<ms>" still holds the portal passwords).
  static constexpr std::string_view kNames[] = {"port",         "app-token", ".updater", "update-request", "update-result",
                                                "fahrzeug-zugang.json", "fahrzeug-zugang.key", ".DS_Store", "verlauf.db",
                                                "wiederherstellen.journal", kDataLockFile};
  if (std::ranges::any_of(kNames, [name](std::string_view n) { return name.starts_with(n); })) return true;
  return name.ends_with(".tmp");
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 99 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string download_name(const std::string& box_id, std::chrono::system_clock::time_point at) {
  return "KNX-Quillmere-Sicherung-" + box_id + "-" + format(local_tm(at), "%Y-%m-%d-%H%M") + ".zip";
}

std::string rfc3339_local(std::chrono::system_clock::time_point at) {
  const auto tm = local_tm(at);
  std::string out = format(tm, "%Y-%m-%dT%H:%M:%S");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() % 1'000'000'000;
  const auto frac = ns < 0 ? ns + 1'000'000'000 : ns;
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits(buf);
    if (frac % 1'000'000 == 0) digits.resize(4);
    else if (frac % 1'000 == 0) digits.resize(7);
    out += digits;
  }
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

std::expected<Archive, std::string> build(App& app, bool history) {
  const fs::path dir = data_dir();
  const std::string box_id = app.box_id;

  // The regular files of the folder, links not followed, in byte order of their names.
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      const auto st = it->symlink_status(tec);
      if (tec || !fs::is_regular_file(st)) continue;
      names.push_back(it->path().filename().string());
    }
  }
  // A box that has never saved its settings runs with the defaults: the archive holds them as
  // the box would write them, so that every backup it makes is one it can import.
  const bool settings_in_force = std::find(names.begin(), names.end(), "config.json") == names.end();
  if (settings_in_force) names.push_back("config.json");
  std::sort(names.begin(), names.end());

  WorkFolder work;
  {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = std::random_device{}();
    work.path = dir / ("sicherung-" + std::to_string(salt) + "-" + std::to_string(counter++) + ".tmp");
    std::error_code ec;
    fs::create_directory(work.path, ec);
    if (ec) return std::unexpected(ec.message());
  }
  const fs::path zip_path = work.path / "archiv.zip";
  int zerr = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(text);
  }
  // Discards the archive on every early return.
  struct Discard {
    zip_t*& za;
    ~Discard() {
      if (za != nullptr) zip_discard(za);
    }
  } discard{za};

  std::deque<std::string> contents;  // kept until the archive is written at zip_close
  nlohmann::json files = nlohmann::json::array();
  for (const auto& name : names) {
    if (!safe_name(name) || local_only(name)) continue;
    auto bytes = settings_in_force && name == "config.json" ? std::expected<std::string, std::string>(config_text(app.config.copy()))
                                                            : read_file(dir / name);
    if (!bytes) return std::unexpected(name + ": " + bytes.error());
    auto& kept = contents.emplace_back(std::move(*bytes));
    if (auto r = add_entry(za, name, zip_source_buffer(za, kept.data(), kept.size(), 0)); !r) return std::unexpected(r.error());
    files.push_back(name);
  }

  std::unique_lock<std::mutex> copy_lock;
  const fs::path copy = dir / "verlauf-sicherung.db.tmp";
  if (history) {
    copy_lock = std::unique_lock(history_copy);
    (void)app.store.flush(qlm_core::now_ms());
    if (auto r = app.store.backup_to(copy); !r) return std::unexpected("Verlauf: " + r.error());
    if (::access(copy.c_str(), R_OK) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (auto r = add_entry(za, "verlauf.db", zip_source_file(za, copy.c_str(), 0, -1)); !r) return std::unexpected(r.error());
    files.push_back("verlauf.db");
  }

  const auto now = std::chrono::system_clock::now();
  const nlohmann::json description = {{"box_id", box_id},     {"created", rfc3339_local(now)},
                                      {"files", files},       {"format", 1u},
                                      {"platform", platform()}, {"product", "knx-quillmere"},
                                      {"version", std::string(VERSION)}};
  auto& text = contents.emplace_back(description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  if (auto r = add_entry(za, "sicherung.json", zip_source_buffer(za, text.data(), text.size(), 0)); !r)
    return std::unexpected(r.error());

  if (zip_close(za) != 0) return std::unexpected(zip_text(za));
  za = nullptr;
  if (history) {
    std::error_code ec;
    fs::remove(copy, ec);
    copy_lock.unlock();
  }
  contents.clear();
  // The finished archive (libzip renames it into place whole at the close) leaves the work
  // folder under a name of its own that ends in ".tmp", so that no other export packs it.
  fs::path out = work.path;
  out.replace_extension(".zip.tmp");
  std::error_code ec;
  fs::rename(zip_path, out, ec);
  if (ec) return std::unexpected(ec.message());
  return Archive{download_name(box_id, now), std::make_shared<http::BodyFile>(out, true)};
}

}  // namespace qlm_box::backup
