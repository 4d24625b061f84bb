#pragma once
// The box keeps itself up to date: the manifest check against the maker's locations, the
// version comparison, the process-wide update state with its JSON view, the hand-over files of
// a host updater, and the background update loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "qlm_http/client.hpp"
#include "update/manifest.hpp"

namespace qlm_box {
struct App;
class LoopClock;
}  // namespace qlm_box

namespace qlm_box::update {

// What GET /api/update shows of the update state.
struct UpdateState {
  std::optional<std::int64_t> checked;    // Unix ms at which the last check ended
  std::optional<std::string> available;   // the newer version found by the last good check
  std::optional<std::string> notes;       // its German release notes
  std::optional<std::string> error;       // last error of a check, an install or the host updater
  bool busy = false;                      // an install or a host update is under way
  std::optional<std::string> step;        // the current install step
};

struct Shared {
  UpdateState view;
  std::optional<Manifest> manifest;          // the document that offered `available`
  std::optional<std::int64_t> host_request;  // Unix ms of a pending host request
};

// One per process, empty at start, never stored. Held only for short reads and changes, never
// together with the configuration lock.
extern Guarded<Shared> STATE;

// Runs `f` on the locked update state and gives its result.
template <class F>
auto with(F&& f) {
  auto locked = STATE.lock();
  return f(*locked);
}

// Install methods: where the box runs decides what an install does.
inline constexpr int METHOD_APP_BUNDLE = 0;   // "app": inside the desktop app's bundle
inline constexpr int METHOD_WINDOWS = 1;      // "app": a Windows program folder (other builds)
inline constexpr int METHOD_STORE = 2;        // "store": the store updates it
inline constexpr int METHOD_NATIVE = 3;       // "app": a stand-alone box program (other builds)
inline constexpr int METHOD_HOST = 4;         // "host": a request file for the host updater
inline constexpr int METHOD_MANUAL = 5;       // "manual": a command on the host

// The HTTP client settings of the manifest fetch and the package downloads: 10 s to connect,
// `timeout` for the whole request, User-Agent "knx-quillmere/<version>", at most 5 redirects.
qlm_http::Options agent(std::chrono::seconds timeout);

// Where the manifest is looked for: QLM_UPDATE_MANIFEST alone when it is set, else the two
// built-in HTTPS locations (host names set by the build).
std::vector<std::string> locations();

// The locations in order, blocking: the first manifest that reads, or the German message of the
// last location that failed other than with 404 ("Noch keine Update-Information auf dem
// Server." when each answered 404).
std::expected<Manifest, std::string> fetch_manifest(const std::vector<std::string>& locations);

// Fetches the manifest from the locations in order (on the blocking pool) and records the
// outcome in the update state; the German message on failure.
boost::asio::awaitable<std::expected<void, std::string>> check(std::vector<std::string> locations);
boost::asio::awaitable<std::expected<void, std::string>> check();

// POST /api/update/check: {"available": version or null} after a good check.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_now();

// True when `candidate` is a newer version than `current`: point-separated unsigned 32-bit
// numbers compared from the left (white space and leading "v" dropped, a piece that is no
// such number counts 0, a longer list wins over its own prefix).
bool newer(std::string_view candidate, std::string_view current);

// The install method code of this box: 2 for QLM_PLATFORM "Windows-Store", 0 inside an app
// bundle, 4 with ".updater" in the data folder, else 5.
int method();
// The enclosing "….app" of the running program, only with QLM_PLATFORM "Mac-App".
std::optional<std::filesystem::path> mac_bundle();

// How the box was put on its machine, which decides the command of a manual update. The
// container image sets QLM_PLATFORM "Docker"; the systemd units set QLM_INSTALL: "deb" in the
// Debian package, "make-install" from `make install`; nothing of it is a box started from its
// checkout (`make run`).
enum class Form { container, deb, make_install, checkout };
Form form();
// The command that updates a box of method 5 in this form; `version` is the newer version
// where one is known.
std::string command(const std::optional<std::string>& version);
// The refusal of POST /api/update/now for method 5.
std::string manual_refusal(const std::string& version);

// GET /api/update: the settings, the method, the host updater's bookkeeping and last result,
// the update state and the box's version; keys in byte order.
nlohmann::json state(App& app);

// POST /api/update/auto: switches automatic updates and saves the configuration.
std::expected<void, std::string> set_auto(App& app, bool on);

// The background update loop: first pass 120 s after the start, then 600 s after each pass; a
// check at most every 3600 s of its own, and the automatic install after a check.
boost::asio::awaitable<void> loop_task(std::shared_ptr<App> app);

namespace detail {
// method() and mac_bundle() with the platform label, the program's path and the data folder
// as parameters.
int method(const std::optional<std::string>& platform, const std::filesystem::path& program,
           const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> mac_bundle(const std::optional<std::string>& platform,
                                                const std::filesystem::path& program);
// The loop on `clock` for `passes` passes (forever when none), asking `where` (locations()
// when none).
boost::asio::awaitable<void> loop(std::shared_ptr<App> app, LoopClock& clock,
                                  std::optional<std::vector<std::string>> where, std::optional<int> passes);
// form() and command() with the platform label, QLM_INSTALL and the running program's path.
Form form(std::string_view platform, const std::optional<std::string>& install);
std::string command(Form form, const std::filesystem::path& program, const std::optional<std::string>& version);
// Empties the update state (tests).
void reset();
}  // namespace detail

}  // namespace qlm_box::update
