#pragma once
// The app bundle "KNX Quillmere.app": found from the program's own path, with its version.
#include <filesystem>
#include <optional>
#include <string>

namespace qlm_app {

// The build's version, the same text as the box's.
const std::string& build_version();

// The bundle of a program at "<bundle>/Contents/MacOS/<program>"; none for a program
// anywhere else.
std::optional<std::filesystem::path> bundle_of_program(const std::filesystem::path& program);

// CFBundleShortVersionString of "<bundle>/Contents/Info.plist"; none when it cannot be read.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// A resource of the bundle by its name, when it is there.
std::optional<std::filesystem::path> bundle_resource(const std::optional<std::filesystem::path>& bundle,
                                                     const std::string& name);

}  // namespace qlm_app
