#pragma once
// The car makers' identity service and data portal on loopback (tests/support/portal_fake.py):
// HTTPS on 127.0.0.2 (identity) and 127.0.0.3 (portal), port 443, so that base addresses carry
// no port; plain HTTP on 127.0.0.3:80 that only records. A scenario scripts logins, data and
// failures; every request is recorded. Tests that use it hold the ctest RESOURCE_LOCK
// "portal_fake".
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qlm_test/support.hpp"

namespace qlm_test {

class PortalFake {
 public:
  PortalFake();
  std::string identity_base() const { return "https://127.0.0.2"; }
  std::string portal_base() const { return "https://127.0.0.3"; }
  // The test CA that signed both hosts' certificate.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Replaces the scenario (see portal_fake.py); later requests see the new one.
  void set_scenario(const nlohmann::json& scenario);
  // Every request since the start or the last clear, in order:
  // {"server", "method", "path", "query", "headers": [[n, v]...], "form": [[n, v]...]}.
  std::vector<nlohmann::json> requests() const;
  void clear_requests();

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace qlm_test
