#pragma once
// The host updater: a root service on the machine that runs the box, started when the box has
// written "update-request" into its data folder. It takes the requested version from the same
// manifest the box reads, installs it (the signed Debian package of this machine's platform, or
// the container's new image), restarts the box, writes "update-result" and removes the request.
// Every failure leaves the old version running and says why in German.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm_box::update {

// The manifest key of the Debian packages of this machine's processor.
#if defined(__aarch64__)
inline constexpr std::string_view HOST_PLATFORM_KEY = "linux-aarch64";
#else
inline constexpr std::string_view HOST_PLATFORM_KEY = "linux-x86_64";
#endif

struct HostSettings {
  std::filesystem::path data;          // the box's data folder
  std::vector<std::string> locations;  // where the manifest is, as the box asks it
  std::string platform_key{HOST_PLATFORM_KEY};
  std::filesystem::path work;  // a folder of root's own for the checked package
  // Package form: the install command, the package's path appended (no shell); the tool that
  // reads a package's fields; the restart of the box's service.
  std::vector<std::string> install{"/usr/bin/apt-get", "install", "-y", "--no-install-recommends"};
  std::string dpkg_deb = "/usr/bin/dpkg-deb";
  std::vector<std::string> restart{"/usr/bin/systemctl", "restart", "qlm-box.service"};
  // Container form: with a compose folder, `docker compose pull` and `docker compose up -d`
  // there instead of a package.
  std::optional<std::filesystem::path> compose;
  std::string docker = "/usr/bin/docker";
};

struct HostOutcome {
  bool ok = false;
  std::string msg;
};

// The settings from the environment: QLM_DATA (else /var/lib/qlm-box), QLM_UPDATE_MANIFEST
// (else the box's built-in locations), QLM_UPDATER_WORK (else /var/cache/qlm-box-updater),
// QLM_UPDATER_INSTALL, QLM_UPDATER_DPKG_DEB and QLM_UPDATER_RESTART (commands, words split at
// blanks), QLM_UPDATER_COMPOSE_DIR and QLM_UPDATER_DOCKER.
HostSettings host_settings_from_env();

// One run: when "update-request" is there, the update it asks for; then "update-result"
// ({"ts","ok","msg","version"}) is written and the request removed. Nothing is done (and none
// is given) without a request.
std::optional<HostOutcome> host_update(const HostSettings& settings);

}  // namespace qlm_box::update
