#pragma once
// The update manifest "latest.json": the newest published version and one download per
// platform.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qlm_core/json.hpp"

namespace qlm_box::update {

// The only platform key this build looks up, for the app bundle and a stand-alone program.
inline constexpr std::string_view PLATFORM_KEY = "macos-x86_64";

struct Entry {
  std::string url;
  std::string signature;  // Ed25519 over the whole package, base64url
  // The package's length in bytes, where the manifest names it (the host updater checks it).
  std::optional<std::uint64_t> size;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Entry", field("url", &Entry::url, required), field("signature", &Entry::signature, required),
                  field("size", &Entry::size, omit_none));
  }
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes_de;
  // A platform key given twice keeps its later entry.
  qlm_core::json::LastWinsMap<Entry> platforms;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Manifest", field("version", &Manifest::version, required),
                  field("notes_de", &Manifest::notes_de), field("platforms", &Manifest::platforms));
  }
};

// The whole document: a key given twice (in the manifest or in an entry), a missing
// `version`, `url` or `signature`, a wrong type or trailing text refuse it, with the reader's
// English description of the fault.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

}  // namespace qlm_box::update
