#pragma once
// Installing a version the update check found: the dispatch with its refusals, the hand-over to
// a host updater, the install task that runs an installer on the blocking pool and restarts the
// box, the installers (the macOS app bundle, a Windows program folder, a stand-alone box
// program) and the clean-up of the install folder at the next start.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "update/manifest.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::update {

// Who started an install, the reason of its decision-log entries.
inline constexpr std::string_view SOURCE_PAGE = "In der Oberfläche ausgelöst";
inline constexpr std::string_view SOURCE_AUTO = "Automatisch";

// Starts an install (or a host request) of the newest version after a fresh check and answers
// at once; the German refusal otherwise. Exactly one install or host request runs at a time.
boost::asio::awaitable<std::expected<void, std::string>> install_now(std::shared_ptr<App> app, std::string source);

// The installers; blocking, run on the blocking pool by the install task. Each downloads the
// entry's package, checks its signature against the built-in key and puts it in place.
// The app bundle at `bundle`: the package's "KNX Quillmere.app" takes its place, the old one is
// kept as ".KNX Quillmere-update/vorher.app" beside it until the next start.
std::expected<void, std::string> install_mac(const std::string& version, const Entry& entry,
                                             const std::filesystem::path& bundle);
// The Windows program folder: every file of the package by its name, the old ones kept as
// "<name>.old".
std::expected<void, std::string> install_win(const std::string& version, const Entry& entry,
                                             const std::filesystem::path& folder);
// Puts the kept "<name>.old" files of `replaced` back in place.
void rollback_win(const std::filesystem::path& folder, const std::vector<std::string>& replaced);
// The running box program, replaced by the downloaded one through "qlm-box.new".
std::expected<void, std::string> install_native(const std::string& version, const Entry& entry);

// At start-up: removes the install folder next to the app bundle the box runs from.
void cleanup();

// Download limits: the bundle and Windows packages, and a stand-alone box program.
inline constexpr std::size_t MAX_PACKAGE = 314'572'800;
inline constexpr std::size_t MAX_PROGRAM = 209'715'200;

// The package at `url` in one buffer (at most `limit` bytes; the rest is not read), with the
// update agent and 600 s: "Download fehlgeschlagen (…)" without a reply or with an error
// status, "Download abgebrochen (…)" when the body breaks off.
std::expected<std::string, std::string> download(const std::string& url, std::size_t limit);

namespace detail {
// install_native with the running program's path (or the system's reason why there is none).
std::expected<void, std::string> install_native(const std::string& version, const Entry& entry,
                                                const std::expected<std::filesystem::path, std::string>& program);
}  // namespace detail

}  // namespace qlm_box::update
