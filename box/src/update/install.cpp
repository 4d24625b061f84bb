/*
 * Brings a newer version onto this machine, from the request to the restart. install_now reserves
 * the shared `busy` flag, runs a check and chooses by method(): it refuses with a hint, hands the
 * job to another service through a request file, or starts install_task. That task runs one
 * installer on the blocking pool. Each installer verifies the download's signature in memory
 * before writing any of it, checks which version the package names, and only then replaces what is
 * installed. Progress and errors pass through the shared view, and success ends with an exit code
 * and a restart notice.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app.hpp"
#include "core/environment.hpp"
#include "core/version.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/zip.hpp"
#include "qlm_http/client.hpp"
#include "update/signature.hpp"
#include "update/tools.hpp"
#include "update/update.hpp"

namespace qlm_box::update {

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

constexpr std::string_view kInstallLog = "update";
// fresh_temp and cleanup must agree on this name, or an earlier install's folder is not found
// again.
constexpr std::string_view kTempName = ".KNX Quillmere-update";
constexpr std::string_view kAppName = "KNX Quillmere.app";
constexpr std::chrono::seconds kDownloadTimeout{600};
constexpr std::chrono::milliseconds kRestartPause{800};

constexpr std::string_view kStepLoading = "Wird geladen …";
constexpr std::string_view kStepVerifying = "Signatur wird geprüft …";
constexpr std::string_view kStepInstalling = "Wird installiert …";
constexpr std::string_view kStepAppRestarts = "Installiert, App startet neu …";
constexpr std::string_view kStepBoxRestarts = "Installiert, Box startet neu …";
constexpr std::string_view kStepHost = "Neues Image wird geladen, die Box startet danach neu …";

// install_now picks the value, install_task maps it to the installer function; `native` also
// decides the wording about the restart.
enum class Installer { bundle, windows, native };

// Changes the step text alone; `busy` and `error` keep their values, so it can be called in the
// middle of an install.
void set_step(std::string_view step) {
  with([step](Shared& s) { s.view.step = std::string(step); });
}

// Writes bytes to a new file (replacing one that is there); the system's reason on failure.
std::expected<void, std::string> write_bytes(const fs::path& p, std::string_view bytes, mode_t mode) {
  // The mode counts only when open creates the file, and the umask is taken off it; a file already
  // there keeps its rights. install_win and install_native therefore unlink the name before they
  // call this.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than offered: if the first call takes 60 of 100, the next starts at
  // byte 60. A call interrupted by a signal is repeated, and a result of 0 is reported as EIO
  // because errno says nothing then.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may change errno.
      const std::string why = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return std::unexpected(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a write error that was put off, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The download, checked against the built-in key, with the step texts around the check.
std::expected<std::string, std::string> fetch_checked(const Entry& entry, std::size_t limit) {
  // The bytes stay in memory until the signature matches; callers get nothing they could write to
  // disk before that.
  auto body = download(entry.url, limit);
  if (!body) return body;
  set_step(kStepVerifying);
  const auto key = update_public_key();
  if (auto ok = verify_signature(*body, entry.signature, key); !ok) return std::unexpected(ok.error());
  return body;
}

// The install folder in `parent`, emptied: what an earlier install left goes first.
std::expected<fs::path, std::string> fresh_temp(const fs::path& parent) {
  const fs::path temp = parent / kTempName;
  std::error_code ec;
  fs::remove_all(temp, ec);
  // `ec` decides, not the return value: create_directories gives false without an error when the
  // folder already exists.
  if (fs::create_directories(temp, ec); ec)
    return std::unexpected("Kein Schreibrecht in " + parent.string() + ": " + ec.message());
  return temp;
}

// True when a word of the program's output (split at white space) is the version.
bool names_version(const std::string& output, const std::string& version) {
  // Whole words are compared: "qlm-box 1.4.0" names 1.4.0, while "v1.4.0" or "1.4.01" does not.
  std::istringstream words(output);
  for (std::string w; words >> w;)
    if (w == version) return true;
  return false;
}

// On Linux this link leads to the running program's file, even when it was started through another
// link. Once that file has been replaced the link no longer gives the plain path, so ask before
// the exchange. A system without /proc gives an error, which install_native passes on.
std::expected<fs::path, std::string> program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

// The install task: the installer on the blocking pool, then the restart or the failure.
net::awaitable<void> install_task(std::shared_ptr<App> app, std::string version, Entry entry, Installer kind,
                                  fs::path target) {
  std::expected<void, std::string> done;
  try {
    // The references point to this coroutine's own parameters, which live in its frame and so
    // outlast the wait for the job.
    auto job = [&version, &entry, kind, &target]() -> std::expected<void, std::string> {
      switch (kind) {
        case Installer::bundle:
          return install_mac(version, entry, target);
        case Installer::windows:
          return install_win(version, entry, target);
        case Installer::native:
          return install_native(version, entry);
      }
      return {};
    };
    done = co_await qlm_core::run_blocking(job);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure; otherwise the block below, which gives `busy`
    // back, would be skipped.
    done = std::unexpected(std::string(e.what()));
  }
  if (!done) {
    with([&done](Shared& s) {
      s.view.busy = false;
      s.view.step.reset();
      s.view.error = done.error();
    });
    app->decide("system", "Update fehlgeschlagen", done.error());
    co_return;
  }
  // On success `busy` stays set, so another install is refused during the pause before the
  // restart.
  const bool app_installer = kind != Installer::native;
  set_step(app_installer ? kStepAppRestarts : kStepBoxRestarts);
  app->decide("system", "Update auf " + version + " installiert",
              app_installer ? "App wird neu gestartet." : "Box startet neu.");
  // Waiting on a timer keeps the thread free, so the step text set above can still be fetched
  // during these 800 ms.
  net::steady_timer pause(co_await net::this_coro::executor, kRestartPause);
  co_await pause.async_wait(net::use_awaitable);
  // The exit code is stored before the notice, so that whoever wakes up on RESTART finds it set.
  EXIT_CODE.store(75);
  RESTART.notify();
}

// A refusal after `busy` was reserved: the reservation goes.
std::expected<void, std::string> refuse(std::string message) {
  with([](Shared& s) { s.view.busy = false; });
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<std::string, std::string> download(const std::string& url, std::size_t limit) {
  auto options = agent(kDownloadTimeout);
  options.max_body = limit;
  options.cut_at_max_body = true;
  auto reply = qlm_http::Agent(std::move(options)).get(url);
  if (!reply) {
    const auto& e = reply.error();
    qlm_core::log::warn(kInstallLog, url + ": " + (e.detail.empty() ? qlm_http::short_text(e) : e.detail));
    // Worded as broken off only when part of the body had arrived. A bad status counts as a failed
    // download even if the reply carried a body.
    const bool broke_off = e.kind != qlm_http::Failure::status && e.body_begun;
    return std::unexpected((broke_off ? "Download abgebrochen (" : "Download fehlgeschlagen (") +
                           qlm_http::short_text(e) + ")");
  }
  return std::move(reply->body);
}

boost::asio::awaitable<std::expected<void, std::string>> install_now(std::shared_ptr<App> app, std::string source) {
  // `busy` is taken here and given back by every refusal, so two requests that arrive during
  // one check still start one install.
  const bool taken = with([](Shared& s) {
    if (s.view.busy) return false;
    s.view.busy = true;
    return true;
  });
  // Returned directly and not through refuse, which would give back the reservation held by the
  // other install.
  if (!taken) co_return std::unexpected(std::string("Die Aktualisierung läuft bereits."));
  std::expected<void, std::string> checked;
  // check may throw; caught here, the failure still goes through refuse and releases `busy`.
  try {
    checked = co_await check();
  } catch (const std::exception& e) {
    checked = std::unexpected(std::string(e.what()));
  }
  if (!checked) co_return refuse(checked.error());
  // Held by this coroutine, so `version` and `entry` below, which point into it, do not depend on
  // later changes to the shared state. Empty after a successful check, it is taken to mean that
  // there is nothing newer.
  const auto manifest = with([](Shared& s) { return s.manifest; });
  if (!manifest) co_return refuse("Version " + std::string(VERSION) + " ist schon die neueste.");
  const std::string& version = manifest->version;

  const int code = method();
  if (code == METHOD_STORE)
    co_return refuse("Updates kommen über den Microsoft Store: Store öffnen › Bibliothek › Updates abrufen.");
  if (code == METHOD_MANUAL)
    co_return refuse(manual_refusal(version));
  if (code == METHOD_HOST) {
    const std::int64_t now = qlm_core::now_ms();
    nlohmann::ordered_json request;
    request["ts"] = now;
    request["version"] = version;
    // The request is written before the view changes, so a failed write can still be refused like
    // any other failure.
    if (auto written = qlm_core::write_file_whole(data_dir() / "update-request", request.dump()); !written)
      co_return refuse("Anfrage nicht geschrieben: " + written.error());
    // `busy` stays set after this return: another service does the work, and no install_task runs
    // here that would release it. host_request holds the same time as the request's "ts".
    with([now](Shared& s) {
      s.view.busy = true;
      s.view.error.reset();
      s.view.step = std::string(kStepHost);
      s.host_request = now;
    });
    app->decide("system", "Update auf " + version + " angefordert", source);
    co_return std::expected<void, std::string>{};
  }

  const auto entry = manifest->platforms.find(std::string(PLATFORM_KEY));
  // Stays `bundle` in the else branch. Only METHOD_APP_BUNDLE gets through there, since for other
  // codes `bundle` is empty and the request is refused.
  Installer kind = Installer::bundle;
  fs::path target;
  if (code == METHOD_NATIVE) {
    if (entry == manifest->platforms.end())
      co_return refuse("Für diese Box (" + std::string(PLATFORM_KEY) + ") gibt es kein Paket in Version " + version +
                       ".");
    kind = Installer::native;
  } else {
    if (entry == manifest->platforms.end())
      co_return refuse("Für diesen Rechner (" + std::string(PLATFORM_KEY) + ") gibt es kein Paket in Version " +
                       version + ".");
    // A Windows program folder (code 1) is never found by this build.
    const auto bundle = code == METHOD_APP_BUNDLE ? mac_bundle() : std::nullopt;
    if (!bundle) co_return refuse("App-Ordner nicht gefunden.");
    target = *bundle;
  }

  with([](Shared& s) {
    s.view.busy = true;
    s.view.error.reset();
    s.view.step = std::string(kStepLoading);
  });
  app->decide("system", "Update auf " + version + " wird installiert", source);
  // install_task takes its arguments by value, because this coroutine ends at once and its
  // manifest with it. Success returned here means that the install has started; how it ends shows
  // in the shared view.
  net::co_spawn(qlm_core::io(), install_task(app, version, entry->second, kind, target), net::detached);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> install_mac(const std::string& version, const Entry& entry, const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  // A bare name has an empty parent, and "/" is its own parent; neither leaves a folder beside the
  // app to work in.
  if (parent.empty() || parent == bundle) return std::unexpected(std::string("App-Ordner unbekannt"));
  // Made before the download, so that missing write access is noticed before a whole package has
  // been fetched. Lying beside the app, it is normally on the same file system, which the renames
  // below need.
  const auto made = fresh_temp(parent);
  if (!made) return std::unexpected(made.error());
  const fs::path& temp = *made;
  std::error_code ec;
  auto body = fetch_checked(entry, MAX_PACKAGE);
  if (!body) return std::unexpected(body.error());
  const fs::path package = temp / "paket.zip";
  if (auto written = write_bytes(package, *body, 0644); !written) return written;
  body->clear();
  // clear alone keeps the memory; this asks for it to be given back before the package is
  // unpacked.
  body->shrink_to_fit();
  set_step(kStepInstalling);

  const auto& t = tools();
  if (auto unpacked = run(t.ditto, {"-x", "-k", path_text(package), path_text(temp)}); !unpacked)
    return std::unexpected(unpacked.error());
  const fs::path fresh = temp / kAppName;
  // Read from the unpacked app before the installed one is touched. A missing app and an
  // unreadable version both end in the first message.
  const auto found = run(t.plistbuddy, {"-c", "Print :CFBundleShortVersionString",
                                        path_text(fresh / "Contents" / "Info.plist")});
  if (!found) return std::unexpected(std::string("Im Paket fehlt die App."));
  if (*found != version) return std::unexpected("Das Paket enthält Version " + *found + " statt " + version + ".");
  (void)run(t.xattr, {"-cr", path_text(fresh)});

  // The exchange takes two renames: the installed app to vorher.app, then the new one to its path.
  // Between them no app lies at that path, so if the second fails the first is undone.
  const fs::path before = temp / "vorher.app";
  if (fs::rename(bundle, before, ec); ec)
    return std::unexpected("Alte App lässt sich nicht verschieben: " + ec.message());
  if (fs::rename(fresh, bundle, ec); ec) {
    // A second error code, so that the way back does not overwrite the reason reported below.
    std::error_code ignored;
    fs::rename(before, bundle, ignored);
    return std::unexpected("Neue App lässt sich nicht einsetzen: " + ec.message());
  }
  // Only the archive goes now; the old app stays in the temporary folder as vorher.app until
  // cleanup removes both.
  fs::remove(package, ec);
  qlm_core::log::info(kInstallLog, "App auf " + version + " ausgetauscht");
  return {};
}

std::expected<void, std::string> install_win(const std::string& version, const Entry& entry, const fs::path& folder) {
  const auto made = fresh_temp(folder);
  if (!made) return std::unexpected(made.error());
  const fs::path& temp = *made;
  std::error_code ec;
  auto body = fetch_checked(entry, MAX_PACKAGE);
  if (!body) return std::unexpected(body.error());
  set_step(kStepInstalling);
  auto zip = qlm_core::zip::Reader::open(*body);
  if (!zip) return std::unexpected("Paket unlesbar: " + zip.error());

  std::vector<std::string> names;  // in archive order, each name once
  for (const auto& e : zip->entries()) {
    if (auto bad = zip->open_error(e)) return std::unexpected(bad->message);
    if (e.name.ends_with('/') || e.name.ends_with('\\')) continue;
    // Folders inside the archive are dropped: "app/bin/tool.dll" is written as "tool.dll", and
    // "../x.dll" lands in the temporary folder as "x.dll". Of two entries with the same file name
    // the later one wins.
    const std::string name = fs::path(e.name).filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    auto content = zip->read(e, MAX_PACKAGE);
    if (!content) return std::unexpected(content.error().message);
    // A shortened file must not be installed, so an entry over the limit ends the whole install.
    if (content->cut) return std::unexpected(name + ": Eintrag zu groß");
    mode_t mode = 0644;
#ifndef _WIN32
    // Kept from the archive, so that scripts and programs made on a Unix system can run.
    if (e.unix_mode && S_ISREG(*e.unix_mode)) mode = *e.unix_mode & 0777;
#endif
    ::unlink((temp / name).c_str());
    if (auto written = write_bytes(temp / name, content->bytes, mode); !written) return written;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Checked, like the version below, before any installed file is moved, so an incomplete package
  // leaves the program folder's files as they were.
  for (const char* needed : {"qlm-box.exe", "knx-quillmere.exe"})
    if (std::find(names.begin(), names.end(), needed) == names.end())
      return std::unexpected("Im Paket fehlt " + std::string(needed) + ".");

  const auto said = run(path_text(temp / "qlm-box.exe"), {"--version"});
  if (!said) return std::unexpected(said.error());
  if (!names_version(*said, version))
    return std::unexpected("Das Paket enthält „" + *said + "“ statt Version " + version + ".");

  std::vector<std::string> replaced;
  // Windows lets a running program be renamed but not overwritten, so each file takes two steps:
  // x.dll becomes x.dll.old, then the new x.dll moves in. `replaced` holds only finished names;
  // the file at hand is put back here, the earlier ones by rollback_win.
  for (const auto& n : names) {
    const fs::path current = folder / n;
    const fs::path old = folder / (n + ".old");
    fs::remove(old, ec);
    bool moved_aside = false;
    if (fs::exists(fs::symlink_status(current, ec))) {
      fs::rename(current, old, ec);
      moved_aside = !ec;
    }
    // Still there means that it could not be moved aside. This file is unchanged, so only the
    // earlier ones are rolled back. A name that is new to the folder passes both checks.
    if (!moved_aside && fs::exists(fs::symlink_status(current, ec))) {
      rollback_win(folder, replaced);
      return std::unexpected(n + " lässt sich nicht austauschen.");
    }
    if (fs::rename(temp / n, current, ec); ec) {
      // Taken before the rename back, which reuses `ec`.
      const std::string why = ec.message();
      if (moved_aside) fs::rename(old, current, ec);
      rollback_win(folder, replaced);
      return std::unexpected(n + " lässt sich nicht einsetzen: " + why);
    }
    replaced.push_back(n);
  }
  // The .old files stay beside the new ones; the next install removes them when it comes to the
  // same names.
  fs::remove_all(temp, ec);
  qlm_core::log::info(kInstallLog, "Windows-App auf " + version + " ausgetauscht");
  return {};
}

void rollback_win(const fs::path& folder, const std::vector<std::string>& replaced) {
  for (const auto& n : replaced) {
    // A fresh error code for each name, and no early return: one file that cannot be restored does
    // not keep the others from being tried.
    std::error_code ec;
    const fs::path old = folder / (n + ".old");
    if (!fs::exists(fs::symlink_status(old, ec))) continue;
    fs::remove(folder / n, ec);
    fs::rename(old, folder / n, ec);
  }
}

// Aims the exchange at the running program; the function in `detail` takes the path as an argument
// and works on any program file.
std::expected<void, std::string> install_native(const std::string& version, const Entry& entry) {
  return detail::install_native(version, entry, program_path());
}

namespace detail {

std::expected<void, std::string> install_native(const std::string& version, const Entry& entry,
                                                const std::expected<fs::path, std::string>& program) {
  if (!program) return std::unexpected(program.error());
  const fs::path folder = program->parent_path();
  if (folder.empty()) return std::unexpected(std::string("Programmordner unbekannt"));
  auto body = fetch_checked(entry, MAX_PROGRAM);
  if (!body) return std::unexpected(body.error());
  set_step(kStepInstalling);
  // Lies in the program's own folder, so that the rename at the end stays within one file system.
  const fs::path fresh = folder / "qlm-box.new";
  ::unlink(fresh.c_str());
  // The umask applies to the mode given here: with 0077, 0755 would become 0700. The chmod below
  // sets the full mode again.
  if (auto written = write_bytes(fresh, *body, 0755); !written)
    return std::unexpected("Kein Schreibrecht in " + folder.string() + ": " + written.error());
  ::chmod(fresh.c_str(), 0755);
  // The new file is run before it takes the old one's place, so a program that cannot start on
  // this machine does not replace one that can.
  const auto said = run(path_text(fresh), {"--version"});
  if (!said) return std::unexpected(said.error());
  std::error_code ec;
  if (!names_version(*said, version)) {
    fs::remove(fresh, ec);
    return std::unexpected("Das Paket enthält „" + *said + "“ statt Version " + version + ".");
  }
  // rename puts the new file in place in one step: the path names either the old program or the
  // new one. The running process keeps the old file until it ends.
  if (fs::rename(fresh, *program, ec); ec) return std::unexpected("Programmdatei nicht ersetzt: " + ec.message());
  qlm_core::log::info(kInstallLog, "Box auf " + version + " ausgetauscht");
  return {};
}

}  // namespace detail

// Removes what install_mac leaves beside the app, the old app included. It must not run during an
// install, which works in that same folder.
void cleanup() {
  const auto bundle = mac_bundle();
  if (!bundle) return;
  std::error_code ignored;
  fs::remove_all(bundle->parent_path() / kTempName, ignored);
}

}  // namespace qlm_box::update
