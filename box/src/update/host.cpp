/*
 * Carries out one update that the box has asked for through a file in its data folder. host_update
 * reads the wanted version, fetches the manifest and goes on only when both name the same version;
 * a configured compose folder then selects the container path, otherwise the package path runs.
 * Helpers hand errors back as German text in std::expected, so the first failure ends the run and
 * its text becomes the outcome. Good or bad, the outcome is logged and written to the result file
 * before the request is removed.
 */
#include "update/host.hpp"

#include <ctime>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/log.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"
#include "update/tools.hpp"
#include "update/update.hpp"

namespace qlm_box::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "updater";
// A request is one short line of the box.
constexpr std::size_t kRequestMaxBytes = 4096;
constexpr std::string_view kPackageName = "qlm-box";

// Splits at white space and knows no quotes: "/opt/my tool -y" gives "/opt/my", "tool" and "-y",
// so an argument with a blank inside cannot be expressed.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A variable that is unset, empty or made of blanks alone gives the fallback. The result therefore
// has at least one word whenever the fallback has one, which run_words relies on.
std::vector<std::string> command_from_env(const char* name, std::vector<std::string> fallback) {
  if (auto v = qlm_core::env_var(name); v && !words(*v).empty()) return words(*v);
  return fallback;
}

// Runs a command given as words, with `extra` appended.
std::expected<std::string, std::string> run_words(const std::vector<std::string>& command,
                                                  const std::vector<std::string>& extra = {}) {
  // The first word is the program, the rest its arguments. `command` must not be empty: both
  // begin() + 1 and front() need one element.
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return run(command.front(), args);
}

std::string local_time_text() {
  const std::time_t t = static_cast<std::time_t>(qlm_core::now_ms() / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The version the box asks for: "update-request" must be a regular file holding a JSON object
// with a non-empty string `version`.
std::expected<std::string, std::string> requested_version(const fs::path& file) {
  const auto text = qlm_core::read_file_whole(file, kRequestMaxBytes);
  if (!text) return std::unexpected(std::string("Update-Anfrage unlesbar."));
  const auto doc = qlm_core::json::parse(*text);
  // The order matters: contains and [] are reached only on an object, get only on a string. So [],
  // {"version": 3} and {"version": ""} all end in the same message instead of an exception.
  if (!doc || !doc->is_object() || !doc->contains("version") || !(*doc)["version"].is_string() ||
      (*doc)["version"].get<std::string>().empty())
    return std::unexpected(std::string("Update-Anfrage unlesbar."));
  return (*doc)["version"].get<std::string>();
}

// The fields a Debian package names about itself.
std::expected<void, std::string> check_package_fields(const HostSettings& s, const fs::path& file,
                                                      const std::string& version) {
  // Asked for two fields, dpkg-deb prints each as a "Name: value" line. A field that is missing
  // leaves its string empty and fails the comparison below.
  const auto out = run(s.dpkg_deb, {"--field", file.string(), "Package", "Version"});
  if (!out) return std::unexpected("Paket unlesbar: " + out.error());
  std::string package, found;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    // Both prefixes are 9 characters long: "Package: qlm-box" gives "qlm-box".
    if (line.starts_with("Package: ")) package = line.substr(9);
    if (line.starts_with("Version: ")) found = line.substr(9);
  }
  if (package != kPackageName) return std::unexpected(std::string("Das Paket ist kein Paket der Box."));
  // The whole text is compared, so a Debian revision counts: 1.4.0-1 is not 1.4.0.
  if (found != version) return std::unexpected("Das Paket enthält Version " + found + " statt " + version + ".");
  return {};
}

// The Debian package: downloaded, its size and signature checked in memory, only then written
// to root's own folder, its fields read, installed and the service restarted.
std::expected<std::string, std::string> install_package(const HostSettings& s, const std::string& version,
                                                        const Manifest& manifest) {
  const auto entry = manifest.platforms.find(s.platform_key);
  if (entry == manifest.platforms.end())
    return std::unexpected("Für diesen Rechner (" + s.platform_key + ") gibt es kein Paket in Version " + version + ".");
  auto body = download(entry->second.url, MAX_PACKAGE);
  if (!body) return std::unexpected(body.error());
  // The manifest may leave the size out; when it is given, a wrong length is reported before the
  // signature is looked at.
  if (entry->second.size && *entry->second.size != body->size())
    return std::unexpected("Das Paket hat " + std::to_string(body->size()) + " Bytes statt " +
                           std::to_string(*entry->second.size) + ".");
  if (auto ok = verify_signature(*body, entry->second.signature, update_public_key()); !ok)
    return std::unexpected(ok.error());

  std::error_code ec;
  fs::create_directories(s.work, ec);
  fs::permissions(s.work, fs::perms::owner_all, ec);
  // A name of its own: the version is the server's text, never part of a path.
  const fs::path file = s.work / "paket.deb";
  if (auto written = qlm_core::write_file_whole(file, *body); !written)
    return std::unexpected("Paket nicht gespeichert: " + written.error());
  body->clear();
  // The steps sit in a lambda so that each early return still passes the removal of the package
  // file below. The fields are read before installing because the signature vouches for the bytes,
  // not for their being the version asked for.
  auto result = [&]() -> std::expected<std::string, std::string> {
    if (auto fields = check_package_fields(s, file, version); !fields) return std::unexpected(fields.error());
    if (auto installed = run_words(s.install, {file.string()}); !installed)
      return std::unexpected("Installation fehlgeschlagen: " + installed.error());
    // The new package is already in place here, so the message says so although the outcome counts
    // as a failure.
    if (auto restarted = run_words(s.restart); !restarted)
      return std::unexpected("Version " + version + " installiert, Neustart fehlgeschlagen: " + restarted.error());
    return "Version " + version + " installiert.";
  }();
  fs::remove(file, ec);
  return result;
}

// The container: the new image pulled and the container made anew from it.
std::expected<std::string, std::string> update_container(const HostSettings& s, const std::string& version) {
  std::error_code ec;
  if (!fs::is_directory(*s.compose, ec)) return std::unexpected("Compose-Ordner " + s.compose->string() + " fehlt.");
  // The pull has to come first: "up -d" makes the container anew only when its image or
  // configuration has changed. If the pull fails, the loop returns before "up" and the running
  // container is not touched.
  for (const std::vector<std::string>& step : {std::vector<std::string>{"compose", "pull"},
                                               std::vector<std::string>{"compose", "up", "-d"}}) {
    if (auto done = run(s.docker, step, *s.compose); !done) return std::unexpected("docker compose fehlgeschlagen: " + done.error());
  }
  return "Version " + version + " geladen, Box neu gestartet.";
}

}  // namespace

HostSettings host_settings_from_env() {
  HostSettings s;
  s.data = qlm_core::env_var("QLM_DATA").value_or("/var/lib/qlm-box");
  s.locations = locations();
  s.work = qlm_core::env_var("QLM_UPDATER_WORK").value_or("/var/cache/qlm-box-updater");
  // For commands and tools the fallback is the member's current value, that is, the default set in
  // HostSettings.
  s.install = command_from_env("QLM_UPDATER_INSTALL", s.install);
  s.dpkg_deb = qlm_core::env_var("QLM_UPDATER_DPKG_DEB").value_or(s.dpkg_deb);
  s.restart = command_from_env("QLM_UPDATER_RESTART", s.restart);
  // This variable alone chooses the container form; an empty value counts as unset and keeps the
  // package form.
  if (auto dir = qlm_core::env_var("QLM_UPDATER_COMPOSE_DIR"); dir && !dir->empty()) s.compose = fs::path(*dir);
  s.docker = qlm_core::env_var("QLM_UPDATER_DOCKER").value_or(s.docker);
  return s;
}

std::optional<HostOutcome> host_update(const HostSettings& s) {
  const fs::path request = s.data / "update-request";
  std::error_code ec;
  // symlink_status does not follow links, so even a link that leads nowhere counts as a request
  // and is answered and removed below.
  if (!fs::exists(fs::symlink_status(request, ec))) return std::nullopt;

  std::string version;
  // `version` lives outside the lambda so that the result can name it when a later step fails. It
  // stays empty, and becomes null in the result, when the request itself could not be read.
  auto outcome = [&]() -> std::expected<std::string, std::string> {
    auto asked = requested_version(request);
    if (!asked) return std::unexpected(asked.error());
    version = *asked;
    auto manifest = fetch_manifest(s.locations);
    if (!manifest) return std::unexpected(manifest.error());
    // If the box asked for 1.4.0 and the server has moved on to 1.5.0 since, nothing is installed.
    if (manifest->version != version)
      return std::unexpected("Angefragt war Version " + version + ", der Server bietet " + manifest->version + ".");
    if (s.compose) return update_container(s, version);
    return install_package(s, version, *manifest);
  }();

  HostOutcome out{outcome.has_value(), outcome ? *outcome : outcome.error()};
  nlohmann::ordered_json result;
  result["ts"] = local_time_text();
  result["ok"] = out.ok;
  result["msg"] = out.msg;
  result["version"] = version.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(version);
  if (out.ok) qlm_core::log::info(kLog, out.msg);
  else qlm_core::log::warn(kLog, out.msg);
  // The result first: the box sees the update finished once the request is gone.
  if (auto written = qlm_core::write_file_whole(s.data / "update-result", result.dump()); !written)
    qlm_core::log::error(kLog, written.error());
  // remove_all also takes a folder of that name, with its content. The request goes even when the
  // result could not be written, so that a failed update is not run again from the same request.
  fs::remove_all(request, ec);
  if (ec) qlm_core::log::error(kLog, "update-request nicht entfernt: " + ec.message());
  return out;
}

}  // namespace qlm_box::update
