/*
 * Builds a minimal Debian package with dpkg-deb and gives back its bytes, and lays out an empty
 * dpkg database under a separate root. The argument list for that root ends in -i, so the caller
 * appends the package file before running it.
 */
#include "qlm_test/deb_maker.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "qlm_test/support.hpp"

namespace qlm_test {

namespace fs = std::filesystem;

std::string make_deb(const fs::path& dir, const std::string& version, const std::string& preinst,
                     const std::string& package) {
  const fs::path tree = dir / ("deb-" + package + "-" + version);
  // A tree left by an earlier call for the same package and version could otherwise lend its
  // preinst to this one.
  fs::remove_all(tree);
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(tree / "usr" / "bin");
  write_text(tree / "DEBIAN" / "control", "Package: " + package + "\nVersion: " + version +
                                              "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                              "Description: test package\n");
  if (!preinst.empty()) {
    write_text(tree / "DEBIAN" / "preinst", preinst);
    ::chmod((tree / "DEBIAN" / "preinst").c_str(), 0755);
  }
  write_text(tree / "usr" / "bin" / "qlm-box", "qlm-box " + version + "\n");
  const fs::path file = dir / (package + "_" + version + ".deb");
  const std::string cmd = "dpkg-deb --root-owner-group -Zgzip -b '" + tree.string() + "' '" + file.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dpkg-deb failed: " + cmd);
  return read_text(file);
}

std::vector<std::string> dpkg_root(const fs::path& root) {
  fs::create_directories(root / "var" / "lib" / "dpkg" / "info");
  fs::create_directories(root / "var" / "lib" / "dpkg" / "updates");
  write_text(root / "var" / "lib" / "dpkg" / "status", "");
  // The empty database satisfies no dependency, hence --force-depends; --force-script-chrootless
  // runs maintainer scripts without a chroot into this bare root.
  return {"/usr/bin/dpkg", "--root=" + root.string(), "--force-depends", "--force-script-chrootless", "-i"};
}

}  // namespace qlm_test
