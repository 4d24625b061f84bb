// Stand-in for the macOS tool "ditto" on systems without it, for the update of the app bundle:
// only `ditto -x -k <zip> <folder>`, which unpacks a ZIP archive into the folder with its
// folders and the Unix modes the archive records (symbolic links included). Any other command
// line, and an archive it cannot unpack, ends with status 1 and a message on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qlm_core/files.hpp"
#include "qlm_core/zip.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxArchive = 1ull << 30;
constexpr std::size_t kMaxEntry = 1ull << 30;

int fail(const std::string& why) {
  std::fprintf(stderr, "ditto: %s\n", why.c_str());
  return 1;
}

// The entry's path split into its parts; none when it is absolute or climbs out with "..".
std::optional<std::vector<std::string>> parts_of(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return parts;
}

// Creates the folders of `parts` below `root` (all but the last part) and gives the full path;
// none when one of them is something else than a real folder (a link could lead outside).
std::optional<fs::path> place(const fs::path& root, const std::vector<std::string>& parts, std::string& why) {
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (::mkdir(at.c_str(), 0755) != 0) {
        why = at.string() + ": " + std::strerror(errno);
        return std::nullopt;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      why = at.string() + ": not a directory";
      return std::nullopt;
    }
  }
  return at / parts.back();
}

bool write_file(const fs::path& p, const std::string& bytes, mode_t mode, std::string& why) {
  ::unlink(p.c_str());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) {
    why = p.string() + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int saved = errno;
  if (std::fclose(f) != 0 || !ok) {
    why = p.string() + ": " + std::strerror(ok ? errno : saved);
    return false;
  }
  ::chmod(p.c_str(), mode);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "-x" || std::string_view(argv[2]) != "-k")
    return fail("only `ditto -x -k <archive> <folder>` is supported");
  const fs::path root = argv[4];
  const auto bytes = qlm_core::read_file_whole(argv[3], kMaxArchive);
  if (!bytes) return fail(std::string(argv[3]) + ": " + bytes.error().reason);
  auto zip = qlm_core::zip::Reader::open(*bytes);
  if (!zip) return fail(std::string(argv[3]) + ": " + zip.error());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(root.string() + ": " + ec.message());

  std::vector<std::pair<fs::path, mode_t>> folders;         // modes set at the end
  std::vector<std::pair<std::vector<std::string>, std::string>> links;  // made at the end
  for (const auto& e : zip->entries()) {
    const auto parts = parts_of(e.name);
    if (!parts) return fail(e.name + ": path outside the folder");
    if (parts->empty()) continue;
    const mode_t mode = e.unix_mode.value_or(e.name.ends_with('/') ? (S_IFDIR | 0755) : (S_IFREG | 0644));
    const bool folder = e.name.ends_with('/') || S_ISDIR(mode);
    qlm_core::zip::Contents content;
    if (!folder) {
      auto read = zip->read(e, kMaxEntry);
      if (!read) return fail(e.name + ": " + read.error().message);
      if (read->cut) return fail(e.name + ": entry too large");
      content = std::move(*read);
    }
    if (S_ISLNK(mode)) {
      links.emplace_back(*parts, std::move(content.bytes));
      continue;
    }
    std::string why;
    const auto at = place(root, *parts, why);
    if (!at) return fail(why);
    if (folder) {
      struct stat st {};
      if (::lstat(at->c_str(), &st) != 0 && ::mkdir(at->c_str(), 0755) != 0)
        return fail(at->string() + ": " + std::strerror(errno));
      if (::lstat(at->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(at->string() + ": not a directory");
      folders.emplace_back(*at, mode & 07777);
      continue;
    }
    if (!write_file(*at, content.bytes, mode & 07777, why)) return fail(why);
  }
  for (const auto& [parts, target] : links) {
    std::string why;
    const auto at = place(root, parts, why);
    if (!at) return fail(why);
    ::unlink(at->c_str());
    if (::symlink(target.c_str(), at->c_str()) != 0) return fail(at->string() + ": " + std::strerror(errno));
  }
  // Deepest first, so a folder without write permission is closed after its contents are in.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::chmod(it->first.c_str(), it->second);
  return 0;
}
