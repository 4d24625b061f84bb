#pragma once
// The app's saved settings (the user defaults) with their defaults and reading rules.
#include <map>
#include <optional>
#include <string>

#include "qlm_app/ports.hpp"

namespace qlm_app {

inline constexpr int defaultPort = 8790;

// "localPort": the port last chosen for the box on this Mac; 0, absent, or not a port reads
// as defaultPort.
int saved_local_port(const Settings& s);
// "runLocal" and "openAtStart": absent or not a flag reads as true.
bool saved_flag_true_by_default(const Settings& s, const std::string& key);
// "current": the address of the shown box; absent (or not a text) means this Mac.
std::optional<std::string> saved_current(const Settings& s);

// Settings kept in memory only (library tests; the base of the file form).
class MemorySettings : public Settings {
 public:
  std::optional<nlohmann::json> get(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;
  const std::map<std::string, nlohmann::json>& all() const { return values_; }

 protected:
  std::map<std::string, nlohmann::json> values_;
};

}  // namespace qlm_app
