/*
 * Works out the app's bundle from the path of its program and reads the version and resources
 * inside; a part that is missing or malformed comes back as nullopt rather than as an error.
 */
#include "qlm_app/bundle.hpp"

#include "qlm_core/files.hpp"
#include "qlm_core/plist.hpp"

namespace qlm_app {

namespace fs = std::filesystem;

const std::string& build_version() {
  static const std::string v = QLM_APP_VERSION;
  return v;
}

// Works on the path alone, without touching the disk: "/A/X.app/Contents/MacOS/x" gives
// "/A/X.app", and a program outside "Contents/MacOS" gives none.
std::optional<fs::path> bundle_of_program(const fs::path& program) {
  const auto macos = program.parent_path();
  const auto contents = macos.parent_path();
  if (program.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  const auto bundle = contents.parent_path();
  if (bundle.empty() || bundle.filename().empty()) return std::nullopt;
  return bundle;
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
  auto text = qlm_core::read_file_whole(bundle / "Contents" / "Info.plist", 1 << 20);
  if (!text) return std::nullopt;
  auto plist = qlm_core::plist::read_xml(*text);
  if (!plist || !plist->is_object()) return std::nullopt;
  auto it = plist->find("CFBundleShortVersionString");
  if (it == plist->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<fs::path> bundle_resource(const std::optional<fs::path>& bundle, const std::string& name) {
  if (!bundle) return std::nullopt;
  auto p = *bundle / "Contents" / "Resources" / name;
  // The error_code form keeps a path that cannot be examined from throwing; it counts as absent.
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

}  // namespace qlm_app
