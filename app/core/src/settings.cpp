/*
 * Reads saved settings with a fallback for absent or mistyped values, and keeps settings in memory
 * for MemorySettings.
 */
#include "qlm_app/settings.hpp"

namespace qlm_app {

int saved_local_port(const Settings& s) {
  auto v = s.get("localPort");
  if (!v || !v->is_number_integer()) return defaultPort;
  const auto p = v->get<std::int64_t>();
  // Checked as a 64-bit number before it is narrowed: 70000 gives the default port, not a wrapped
  // one.
  return p > 0 && p <= 65535 ? static_cast<int>(p) : defaultPort;
}

bool saved_flag_true_by_default(const Settings& s, const std::string& key) {
  auto v = s.get(key);
  // Only a stored false switches the flag off.
  return !v || !v->is_boolean() || v->get<bool>();
}

std::optional<std::string> saved_current(const Settings& s) {
  auto v = s.get("current");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<nlohmann::json> MemorySettings::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemorySettings::set(const std::string& key, nlohmann::json value) { values_[key] = std::move(value); }

void MemorySettings::remove(const std::string& key) { values_.erase(key); }

}  // namespace qlm_app
