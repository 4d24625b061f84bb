// A stand-in for the box's programs in the arm64 package test: cross-compiled in a second, it
// links the libraries the box links (so dpkg-shlibdeps has the same arm64 libraries to name) and
// answers `version` as the box does. QLM_VERSION is given on the compiler's command line.
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  // Taken, not called: each one keeps its library among the program's needed ones.
  const void* volatile linked[] = {
      reinterpret_cast<const void*>(&avahi_client_errno),
      reinterpret_cast<const void*>(&avahi_strerror),
      reinterpret_cast<const void*>(&curl_version),
      reinterpret_cast<const void*>(&OpenSSL_version),
      reinterpret_cast<const void*>(&sqlite3_libversion),
      reinterpret_cast<const void*>(static_cast<YAML::Node (*)(const std::string&)>(&YAML::Load)),
      reinterpret_cast<const void*>(&zip_libzip_version),
  };
  (void)linked;
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::cout << "qlm-box " << QLM_VERSION << "\n";
    return 0;
  }
  return 2;
}
