/*
 * Finds out whether a newer version is published, keeps the answer in STATE and shows it as JSON.
 * check() fetches the manifest on the blocking pool, compares its version with the running one and
 * records the outcome under the lock; check_now(), state() and the loop read it from there. With
 * automatic updates on, the loop goes on to install_now() where method() allows it. For a manual
 * update, command() builds the shell line from form() and the program's path.
 */
#include "update/update.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/environment.hpp"
#include "core/loop_clock.hpp"
#include "core/version.hpp"
#include "http/router.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"
#include "update/install.hpp"

// The two hosts come from the build (box/CMakeLists.txt).
#if !defined(QLM_UPDATE_RELEASE_HOST) || !defined(QLM_UPDATE_SITE_HOST)
#error "the build sets QLM_UPDATE_RELEASE_HOST and QLM_UPDATE_SITE_HOST"
#endif

namespace qlm_box::update {

Guarded<Shared> STATE;

namespace {

constexpr std::string_view kLog = "update";
constexpr std::string_view kNothingYet = "Noch keine Update-Information auf dem Server.";
constexpr std::string_view kUnreadable = "Update-Information unlesbar";
constexpr std::string_view kHostSilent =
    "Der Update-Dienst am Rechner hat nicht reagiert. Läuft knx-quillmere-update.path? (sudo sh install.sh nochmal "
    "ausführen)";
constexpr std::string_view kCompose = "docker compose pull && docker compose up -d";
#if defined(__aarch64__)
constexpr std::string_view kDebArch = "arm64";
#else
constexpr std::string_view kDebArch = "amd64";
#endif

constexpr std::chrono::seconds kManifestTimeout{15};
// A manifest is a few hundred bytes; a longer reply is no manifest.
constexpr std::size_t kManifestMaxBody = 1u << 20;
constexpr std::int64_t kHostTimeoutMs = 600'000;
// "update-result" is a short status note of the host updater.
constexpr std::size_t kResultMaxBytes = 1u << 20;

constexpr std::int64_t kFirstPassMs = 120'000;
constexpr std::int64_t kPassGapMs = 600'000;
constexpr std::int64_t kCheckGapMs = 3'600'000;

// The modification time of a file in Unix ms, or none when there is no such file.
std::optional<std::int64_t> mtime_ms(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // Whole milliseconds, the rest cut off: 5 s and 250,999,999 ns give 5250, comparable with
  // now_ms().
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The host updater's last result: any JSON, or null when it is missing, unreadable or no JSON.
nlohmann::json read_json_file(const std::filesystem::path& p) {
  const auto text = qlm_core::read_file_whole(p, kResultMaxBytes);
  if (!text) return nullptr;
  auto value = qlm_core::json::parse(*text);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

std::string_view method_name(int code) {
  switch (code) {
    case METHOD_STORE:
      return "store";
    case METHOD_HOST:
      return "host";
    case METHOD_MANUAL:
      return "manual";
    default:
      return "app";
  }
}

// A path for a shell command line: as it is when it holds nothing the shell reads, else in single quotes.
std::string quoted(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                           std::string::npos)
    return text;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Splits at each point into numbers: "v1.10.2" gives 1, 10, 2 and "1.4-rc.3" gives 1, 0, 3,
// because a piece with anything but digits after an optional plus counts 0. A number above
// 4,294,967,295 also counts 0, and a point at the end adds a 0.
std::vector<std::uint32_t> version_numbers(std::string_view text) {
  const std::string v = qlm_core::trim_unicode_space(text);
  std::string_view rest = v;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  std::vector<std::uint32_t> out;
  for (;;) {
    const auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t n = 0;
    const bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::from_chars(piece.data(), piece.data() + piece.size(), n).ec != std::errc()) n = 0;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

// Empty when the link cannot be read; mac_bundle then finds no bundle and command leaves out the
// cd.
std::filesystem::path program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// The automatic install after a check of the loop; a refusal goes to the decision log.
boost::asio::awaitable<void> install_automatically(std::shared_ptr<App> app) {
  const auto started = co_await install_now(app, std::string(SOURCE_AUTO));
  if (!started) app->decide("system", "Automatisches Update nicht möglich", started.error());
}

}  // namespace

qlm_http::Options agent(std::chrono::seconds timeout) {
  qlm_http::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = timeout;
  o.user_agent = "knx-quillmere/" + std::string(VERSION);
  o.max_redirects = 5;
  return o;
}

std::vector<std::string> locations() {
  if (auto own = qlm_core::env_var("QLM_UPDATE_MANIFEST")) return {*own};
  return {"https://" QLM_UPDATE_RELEASE_HOST "/brennick/knx-quillmere-releases/releases/latest/download/latest.json",
          "https://" QLM_UPDATE_SITE_HOST "/downloads/knx-quillmere/latest.json"};
}

// A 404 leaves an earlier message standing: when the first location is unreachable and the second
// answers 404, the caller still gets the unreachable message. An unreadable manifest does not end
// the search either.
std::expected<Manifest, std::string> fetch_manifest(const std::vector<std::string>& locations) {
  std::string message(kNothingYet);
  for (const auto& location : locations) {
    auto options = agent(kManifestTimeout);
    options.max_body = kManifestMaxBody;
    const auto reply = qlm_http::Agent(std::move(options)).get(location);
    if (reply) {
      if (auto manifest = read_manifest(reply->body)) return std::move(*manifest);
      message = kUnreadable;
      continue;
    }
    const auto& e = reply.error();
    if (e.kind == qlm_http::Failure::status && e.status == 404) continue;
    message = "Server nicht erreichbar (" + qlm_http::short_text(e) + ")";
    qlm_core::log::warn(kLog, location + ": " + (e.detail.empty() ? qlm_http::short_text(e) : e.detail));
  }
  return std::unexpected(std::move(message));
}

boost::asio::awaitable<std::expected<void, std::string>> check(std::vector<std::string> locations) {
  std::expected<Manifest, std::string> fetched;
  try {
    // The reference stays valid over the suspension because locations is a by-value parameter kept
    // in the coroutine frame.
    auto job = [&locations] { return fetch_manifest(locations); };
    fetched = co_await qlm_core::run_blocking(job);
  } catch (const std::exception& e) {
    // An exception is turned into an ordinary failure, so it is recorded below and does not end
    // the update loop.
    fetched = std::unexpected(std::string(e.what()));
  }
  const bool is_newer = fetched && newer(fetched->version, VERSION);
  // Locked only after the fetch, so the state stays available to others during a request that may
  // take 15 s per location.
  auto s = STATE.lock();
  s->view.checked = qlm_core::now_ms();
  // A failed check keeps available and manifest from the last good one; just the error and the
  // time change.
  if (!fetched) {
    s->view.error = fetched.error();
    co_return std::unexpected(fetched.error());
  }
  // There is one error field, so a good check also clears the message about a silent host updater.
  s->view.error.reset();
  if (is_newer) {
    // Version and notes are copied before the move empties the manifest; available and manifest
    // are set and cleared together, so they describe the same document.
    s->view.available = fetched->version;
    s->view.notes = fetched->notes_de;
    s->manifest = std::move(*fetched);
  } else {
    s->view.available.reset();
    s->view.notes.reset();
    s->manifest.reset();
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> check() {
  auto asked = locations();
  co_return co_await check(std::move(asked));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_now() {
  const auto done = co_await check();
  if (!done) co_return std::unexpected(done.error());
  nlohmann::json result = nlohmann::json::object();
  result["available"] = or_null(with([](Shared& s) { return s.view.available; }));
  co_return result;
}

// 1.10.0 is newer than 1.9.9, since 10 and 9 are compared as numbers, and 1.2.0 is newer than 1.2.
// Equal lists give false.
bool newer(std::string_view candidate, std::string_view current) {
  // Element by element from the left; a list that is the other's prefix is the older one.
  return version_numbers(candidate) > version_numbers(current);
}

namespace detail {

// For /Applications/X.app/Contents/Resources/box the three parents are Resources, Contents and
// X.app; another layout gives none. Links are resolved first, which needs the path to exist, so a
// link from outside still leads to the bundle.
std::optional<std::filesystem::path> mac_bundle(const std::optional<std::string>& platform,
                                                const std::filesystem::path& program) {
  if (platform != "Mac-App" || program.empty()) return std::nullopt;
  std::error_code ec;
  const auto real = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  const auto resources = real.parent_path();
  const auto contents = resources.parent_path();
  const auto bundle = contents.parent_path();
  if (resources.filename() != "Resources" || contents.filename() != "Contents" || bundle.extension() != ".app")
    return std::nullopt;
  return bundle;
}

// The order decides: the store label wins over everything, and a bundle wins over an .updater file
// in the data folder.
int method(const std::optional<std::string>& platform, const std::filesystem::path& program,
           const std::filesystem::path& data_dir) {
  if (platform == "Windows-Store") return METHOD_STORE;
  if (mac_bundle(platform, program)) return METHOD_APP_BUNDLE;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(data_dir / ".updater", ec))) return METHOD_HOST;
  return METHOD_MANUAL;
}

// The Docker label is tested first, so an install value set inside the container has no effect; an
// unknown value falls to the checkout form.
Form form(std::string_view platform, const std::optional<std::string>& install) {
  if (platform == "Docker") return Form::container;
  if (install == "deb") return Form::deb;
  if (install == "make-install") return Form::make_install;
  return Form::checkout;
}

std::string command(Form form, const std::filesystem::path& program, const std::optional<std::string>& version) {
  switch (form) {
    case Form::container:
      return std::string(kCompose);
    case Form::deb:
      return "sudo apt install ./qlm-box_" + version.value_or("<Version>") + "_" + std::string(kDebArch) + ".deb";
    case Form::make_install:
      return "git pull && make box && sudo make install && sudo systemctl restart qlm-box";
    case Form::checkout:
      break;
  }
  // build/box/qlm-box in the checkout: the box is stopped, brought up to date and started again.
  const auto checkout = program.parent_path().parent_path().parent_path();
  const std::string pull = "git pull && make run";
  if (program.empty() || checkout.empty()) return pull;
  return "cd " + quoted(checkout.string()) + " && " + pull;
}

}  // namespace detail

// Only the image's own label counts: a checkout built and started inside some container is still
// brought up to date in its checkout.
Form form() {
  return detail::form(qlm_core::env_var("QLM_PLATFORM").value_or(""), qlm_core::env_var("QLM_INSTALL"));
}

std::string command(const std::optional<std::string>& version) {
  return detail::command(form(), program_path(), version);
}

std::string manual_refusal(const std::string& version) {
  return "Diese Box aktualisiert sich nicht selbst. Am Rechner ausführen: " + command(version);
}

int method() { return detail::method(qlm_core::env_var("QLM_PLATFORM"), program_path(), data_dir()); }

std::optional<std::filesystem::path> mac_bundle() { return detail::mac_bundle(qlm_core::env_var("QLM_PLATFORM"), program_path()); }

// Besides reading, this settles a pending host request, so the busy flag can change here. The
// settings are copied in a scope of their own because the configuration lock must be released
// before the update state is locked.
nlohmann::json state(App& app) {
  bool check_updates = true;
  bool auto_update = true;
  {
    auto cfg = app.config.lock();
    check_updates = cfg->check_updates;
    auto_update = cfg->auto_update;
  }
  const int code = method();
  const auto dir = data_dir();
  const UpdateState view = with([&dir](Shared& s) {
    // A host update is done once its request file is gone and a result at least as new is there.
    if (s.view.busy && s.host_request) {
      // The time test keeps out the result of an earlier update: with a request at 50,000 ms, a
      // result from 49,000 ms leaves the box busy, while one from 50,000 ms can end it.
      const auto result = mtime_ms(dir / "update-result");
      if (result && *result >= *s.host_request && !std::filesystem::exists(dir / "update-request")) {
        s.view.busy = false;
        s.host_request.reset();
        s.view.step.reset();
      }
    }
    // Tested after the result, so an answer that came late still counts as done. Beyond 600,000 ms
    // without one, busy is dropped and the error is set.
    if (s.view.busy && s.host_request && qlm_core::now_ms() - *s.host_request > kHostTimeoutMs) {
      s.view.busy = false;
      s.host_request.reset();
      s.view.error = std::string(kHostSilent);
    }
    return s.view;
  });
  nlohmann::json update = nlohmann::json::object();
  update["available"] = or_null(view.available);
  update["busy"] = view.busy;
  update["checked"] = view.checked ? nlohmann::json(*view.checked) : nlohmann::json(nullptr);
  update["error"] = or_null(view.error);
  update["notes"] = or_null(view.notes);
  update["step"] = or_null(view.step);
  nlohmann::json out = nlohmann::json::object();
  out["auto_update"] = auto_update;
  out["check_updates"] = check_updates;
  out["command"] = command(view.available);
  out["last"] = read_json_file(dir / "update-result");
  out["method"] = method_name(code);
  out["update"] = std::move(update);
  out["version"] = VERSION;
  return out;
}

std::expected<void, std::string> set_auto(App& app, bool on) {
  auto cfg = app.config.lock();
  cfg->auto_update = on;
  if (auto saved = save_config(*cfg); !saved) return std::unexpected("Konfiguration nicht gespeichert: " + saved.error());
  return {};
}

namespace detail {

// The hour between checks counts from the end of the last one. If a check ends at 125 s and
// nothing else takes time, passes follow at 725 s, 1325 s and so on, and the sixth, at 3725 s, is
// the first to find 3600 s gone by.
boost::asio::awaitable<void> loop(std::shared_ptr<App> app, LoopClock& clock,
                                  std::optional<std::vector<std::string>> where, std::optional<int> passes) {
  co_await clock.sleep_until(clock.mono_ms() + kFirstPassMs);
  std::optional<std::int64_t> last_check;  // this loop's own, on its monotonic clock
  for (int pass = 0; !passes || pass < *passes; ++pass) {
    bool check_updates = true;
    bool auto_update = true;
    {
      // Read anew in each pass, so a changed setting takes effect without a restart; the lock is
      // released before the co_await below.
      auto cfg = app->config.lock();
      check_updates = cfg->check_updates;
      auto_update = cfg->auto_update;
    }
    const std::int64_t now = clock.mono_ms();
    if (check_updates && (!last_check || now - *last_check >= kCheckGapMs)) {
      // Named before the co_await: g++ 12 destroys a temporary inside the expression twice.
      auto asked = where ? *where : locations();
      (void)co_await check(std::move(asked));
      // Set after a failed check too, so an unreachable server is asked again only after the full
      // gap.
      last_check = clock.mono_ms();
      // Inside the check's branch: with checks switched off, this loop installs nothing either.
      if (auto_update) {
        const int code = update::method();
        const bool ready = with([](Shared& s) { return s.view.available.has_value() && !s.view.busy; });
        // Store and manual boxes are left out here, so install_automatically does not log a
        // refusal for them after every check.
        if (code != METHOD_STORE && code != METHOD_MANUAL && ready) co_await install_automatically(app);
      }
    }
    co_await clock.sleep_until(clock.mono_ms() + kPassGapMs);
  }
}

void reset() { STATE.set(Shared{}); }

}  // namespace detail

boost::asio::awaitable<void> loop_task(std::shared_ptr<App> app) {
  co_await detail::loop(std::move(app), steady_loop_clock(), std::nullopt, std::nullopt);
}

}  // namespace qlm_box::update
