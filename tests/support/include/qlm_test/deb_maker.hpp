#pragma once
// Small Debian packages of the box made with dpkg-deb, and a folder that dpkg installs into
// (`dpkg --root`), for the tests of the host updater.
#include <filesystem>
#include <string>
#include <vector>

namespace qlm_test {

// The package "qlm-box" (`package` other names) in `version` for every architecture, holding
// usr/bin/qlm-box with the text "qlm-box <version>\n"; a `preinst` text becomes its script.
// Written as <dir>/<name>_<version>.deb; its bytes are returned.
std::string make_deb(const std::filesystem::path& dir, const std::string& version, const std::string& preinst = "",
                     const std::string& package = "qlm-box");

// An empty dpkg database below `root`, and the command that installs into it: dpkg with
// --root, without its dependencies and with the package's scripts run outside a chroot.
std::vector<std::string> dpkg_root(const std::filesystem::path& root);

}  // namespace qlm_test
