/*
 * Folder, port and platform label come from the first source that gives a usable value: an
 * environment variable, then a file of the data folder or a fact about the machine, then a
 * built-in default. Two things outlive a call: the container check and the noted port, an atomic
 * that threads may share. For the id, the file is read first, a damaged one is moved aside, an id
 * is taken from the history store or drawn at random, and the result is written back last.
 */
#include "core/environment.hpp"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <string_view>

#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box {
namespace {

constexpr std::uint16_t kDefaultPort = 8790;

#if defined(__APPLE__)
constexpr const char* kBuildOs = "macOS";
#elif defined(_WIN32)
constexpr const char* kBuildOs = "Windows";
#elif defined(__linux__)
constexpr const char* kBuildOs = "Linux";
#else
constexpr const char* kBuildOs = "Unix";
#endif

bool service_mode() { return qlm_core::env_var("QLM_SERVICE") == "1"; }

// The small text files of the data folder ("port", "box-id") hold a line at most.
constexpr std::size_t kSmallFileMax = 4096;

// A small text file of the data folder; none when it cannot be read as UTF-8 text.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto s = qlm_core::read_file_whole(p, kSmallFileMax);
  if (!s || !qlm_core::valid_utf8(*s)) return std::nullopt;
  return std::move(*s);
}

// Unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // "+8790" and "8790" give the same port, while "-1" and "80 " are refused; blanks have to be
  // trimmed by the caller.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next one and v * 10 + 9 stays
    // within 32 bits: "65536" is refused at its last digit, and a longer number cannot wrap round
    // to a valid port.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::array<unsigned char, 4> random_bytes() {
  std::array<unsigned char, 4> b{};
#if defined(__linux__)
  // An error or a short read falls through to std::random_device below.
  if (::getrandom(b.data(), b.size(), 0) == static_cast<ssize_t>(b.size())) return b;
#endif
  std::random_device rd;
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  return b;
}

}  // namespace

std::filesystem::path data_dir() {
  // Set but empty means the working folder itself, not its subfolder "data".
  if (auto d = qlm_core::env_var("QLM_DATA")) return d->empty() ? std::filesystem::path(".") : std::filesystem::path(*d);
  if (service_mode()) {
    // Without HOME the service falls back to "data" as well.
    if (auto home = qlm_core::env_var("HOME")) return std::filesystem::path(*home) / "Library/Application Support/KNX Quillmere/daten";
  }
  return "data";
}

std::uint16_t port() {
  if (auto v = qlm_core::env_var("QLM_PORT")) {
    if (auto p = parse_port(*v); p && *p != 0) return *p;
  }
  if (auto text = read_text(data_dir() / "port")) {
    if (auto p = parse_port(qlm_core::trim_ascii_space(*text)); p && *p != 0) return *p;
  }
  return kDefaultPort;
}

namespace {
std::atomic<std::uint16_t> BOUND_PORT{0};
}  // namespace

std::uint16_t bound_port() {
  // Loaded once, so the value tested is the value returned; 0 means none noted yet.
  const auto p = BOUND_PORT.load();
  return p != 0 ? p : port();
}

void set_bound_port(std::uint16_t p) { BOUND_PORT.store(p); }

std::string detail::platform(const std::filesystem::path& container_marker) {
  struct stat st {};
  return platform_label(::stat(container_marker.c_str(), &st) == 0);
}

std::string detail::platform_label(bool in_container) {
  if (auto label = qlm_core::env_var("QLM_PLATFORM")) {
    if (*label == "Mac-App" && service_mode()) return "Mac-App · Dienst";
    return *label;
  }
  return in_container ? "Docker" : kBuildOs;
}

std::string platform() {
  // A container is one for the whole run: its marker is looked for once, at the first call
  // (start-up makes it), while the variables are read on every call.
  static const bool in_container = [] {
    struct stat st {};
    return ::stat("/.dockerenv", &st) == 0;
  }();
  return detail::platform_label(in_container);
}

namespace {

std::string new_box_id() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "BOX-";
  for (unsigned char b : random_bytes()) {
    // High half first: the byte 0xC0 gives "C0", and four bytes give the eight digits.
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

std::optional<std::string> usable_id(std::string_view text) {
  const auto id = qlm_core::trim_ascii_space(text);
  if (id.starts_with("BOX-")) return std::string(id);
  return std::nullopt;
}

}  // namespace

BoxIdChoice choose_box_id(const std::vector<std::string>& stored_ids) {
  const auto dir = data_dir();
  const auto file = dir / "box-id";
  auto bytes = qlm_core::read_file_whole(file, kSmallFileMax);
  if (bytes && qlm_core::valid_utf8(*bytes)) {
    if (auto id = usable_id(*bytes)) return {std::move(*id), std::nullopt};
  }
  // Damaged: kept aside (a rename moves a link or a FIFO without opening it), never overwritten.
  const bool missing = !bytes && bytes.error().missing;
  std::string aside;
  std::error_code ec;
  if (!missing) {
    // A clock set before 1970 gives 0, not a name with a minus sign.
    const auto ms = std::max<std::int64_t>(qlm_core::now_ms(), 0);
    aside = "box-id.unlesbar-" + std::to_string(ms);
    std::filesystem::rename(file, dir / aside, ec);
    // A failed rename leaves the name empty, so the message below claims no kept copy.
    if (ec) aside.clear();
  }
  const std::string what =
      !missing
          ? "Die Datei box-id war beschädigt" + (aside.empty() ? std::string() : " (aufgehoben als " + aside + ")")
          : std::string("Die Datei box-id fehlte");
  BoxIdChoice choice;
  // None or several stored ids do not tell which one is this box's.
  if (stored_ids.size() == 1) {
    choice.id = stored_ids.front();
    choice.decision = BoxIdChoice::Decision{
        "Box-ID wiederhergestellt", what + ". Die Box hat ihre ID " + choice.id + " aus ihrer Datenbank übernommen."};
  } else {
    choice.id = new_box_id();
    // No file and no stored ids mean a first start: nothing was lost, so nothing is reported.
    if (!missing || !stored_ids.empty())
      choice.decision = BoxIdChoice::Decision{
          "Neue Box-ID erzeugt", what + ". Die Box hat die neue ID " + choice.id +
                                     " erzeugt; Rücksetz-Codes gelten nur für die neue ID."};
  }
  std::filesystem::create_directories(dir, ec);
  (void)qlm_core::write_file_whole(file, choice.id);  // unwritten: the same choice at the next start
  return choice;
}

// With no stored ids to go by, a missing or damaged file leads to a new id, and the decision is
// dropped.
std::string box_id() { return choose_box_id({}).id; }

}  // namespace qlm_box
