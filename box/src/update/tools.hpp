#pragma once
// Running the tools of an install: the macOS tools the bundle installer calls (on other
// systems the build's own small stand-ins with the same command lines) and the version probe
// of a new program.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qlm_box::update {

struct Tools {
  std::string ditto;       // ditto -x -k <zip> <folder>
  std::string plistbuddy;  // PlistBuddy -c "Print :<key>" <plist>
  std::string xattr;       // xattr -cr <path>
};

// "/usr/bin/ditto", "/usr/libexec/PlistBuddy" and "/usr/bin/xattr" on a Mac; elsewhere the
// stand-ins the build makes (folder QLM_STANDIN_TOOL_DIR).
const Tools& tools();

// Starts `program` directly (no shell) with exactly `args`, waits for it and gives its standard
// output, decoded as UTF-8 (bad bytes as U+FFFD) and trimmed. Errors: "<program>: <system
// text>" when it cannot be started, "<program>: <standard error, decoded and trimmed>" when it
// ends with another status than 0 or by a signal. With a `folder` the program runs in it.
std::expected<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                            const std::filesystem::path& folder = {});

// A path as text for a tool's command line: bytes that are no UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace qlm_box::update
