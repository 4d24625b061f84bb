/*
 * Keeps the latest state of each datapoint in a map ordered by id, guarded by one shared mutex.
 * Writers take the lock exclusively and call changed() under it, just when they alter an entry;
 * readers take it shared and hand out copies, so a caller holds no reference into the map. set and
 * set_error create entries, while labels and states can only be put on an entry that exists.
 * mark_stale ages good entries, and a later set makes them good again.
 */
#include "qlm_core/registry.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "qlm_core/clock.hpp"

namespace qlm_core {

std::string_view quality_word(Quality q) {
  switch (q) {
    case Quality::ok: return "ok";
    case Quality::stale: return "stale";
    case Quality::error: return "error";
  }
  return "error";
}

nlohmann::json Datapoint::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = id;
  j["name"] = name;
  j["unit"] = unit;
  j["value"] = value;
  j["ts"] = ts;
  j["quality"] = quality_word(quality);
  j["source"] = source;
  // The error key is present in every result, null without an error, while label and states are
  // left out when unset.
  j["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  if (label) j["label"] = *label;
  if (states) {
    nlohmann::json s = nlohmann::json::object();
    for (const auto& [k, v] : *states) s[k] = v;
    j["states"] = std::move(s);
  }
  return j;
}

// Replaces the whole entry, so an earlier label or states do not carry over; set_states or
// set_label has to follow again.
void Registry::set(std::string_view id, std::string_view name, std::string_view unit, std::string_view source,
                   nlohmann::json value) {
  Datapoint dp;
  dp.id = std::string(id);
  dp.name = std::string(name);
  dp.unit = std::string(unit);
  dp.source = std::string(source);
  dp.value = std::move(value);
  dp.ts = now_ms();
  dp.quality = Quality::ok;
  std::unique_lock lock(mutex_);
  changed();
  auto it = map_.find(id);
  if (it == map_.end()) {
    map_.emplace(dp.id, std::move(dp));
  } else {
    it->second = std::move(dp);
  }
}

void Registry::set_error(std::string_view id, std::string_view name, std::string_view unit, std::string_view source,
                         std::string_view error) {
  std::unique_lock lock(mutex_);
  changed();
  auto it = map_.find(id);
  if (it != map_.end()) {
    // The last value and its ts stay, so readers still see the old reading beside the error; the
    // name, unit and source passed in are ignored here.
    it->second.quality = Quality::error;
    it->second.error = std::string(error);
    return;
  }
  Datapoint dp;
  dp.id = std::string(id);
  dp.name = std::string(name);
  dp.unit = std::string(unit);
  dp.source = std::string(source);
  dp.value = nullptr;
  dp.ts = 0;
  dp.quality = Quality::error;
  dp.error = std::string(error);
  map_.emplace(dp.id, std::move(dp));
}

void Registry::set_states(std::string_view id, std::optional<std::string> label,
                          const std::map<std::string, std::string>& states) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  changed();
  it->second.label = std::move(label);
  it->second.states = states;
}

void Registry::set_label(std::string_view id, std::optional<std::string> label) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  changed();
  it->second.label = std::move(label);
}

std::optional<Datapoint> Registry::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Registry::number(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  const Datapoint& dp = it->second;
  // Stale and failed points give no number, even though their old value may still be there.
  if (dp.quality != Quality::ok || !dp.value.is_number()) return std::nullopt;
  // Checked first because is_number_integer is true for unsigned values too, and those above the
  // signed maximum would come out wrong through int64.
  if (dp.value.is_number_unsigned()) return static_cast<double>(dp.value.get<std::uint64_t>());
  if (dp.value.is_number_integer()) return static_cast<double>(dp.value.get<std::int64_t>());
  return dp.value.get<double>();
}

std::vector<Datapoint> Registry::with_prefix(std::string_view prefix) const {
  std::vector<Datapoint> out;
  std::shared_lock lock(mutex_);
  // Ids with a common prefix lie side by side in the ordered map, so the walk ends at the first
  // one that differs.
  for (auto it = map_.lower_bound(prefix); it != map_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->second);
  }
  return out;
}

void Registry::remove(std::string_view id) {
  std::unique_lock lock(mutex_);
  if (const auto it = map_.find(id); it != map_.end()) {
    changed();
    map_.erase(it);
  }
}

void Registry::remove_prefix(std::string_view prefix, const std::vector<std::string>& keep) {
  // The entries of keep are prefixes themselves: a.1 also spares a.10.
  const auto kept = [&](const std::string& id) {
    return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return id.starts_with(k); });
  };
  std::unique_lock lock(mutex_);
  for (auto it = map_.lower_bound(prefix); it != map_.end() && it->first.starts_with(prefix);) {
    if (kept(it->first)) {
      ++it;
    } else {
      changed();
      it = map_.erase(it);
    }
  }
}

void Registry::mark_stale(std::int64_t max_age_ms) {
  const std::int64_t now = now_ms();
  std::unique_lock lock(mutex_);
  for (auto& [id, dp] : map_) {
    // With a limit of 1000, an age of 1000 stays ok and 1001 turns stale; points in error keep
    // that state.
    if (dp.quality == Quality::ok && now - dp.ts > max_age_ms) {
      changed();
      dp.quality = Quality::stale;
    }
  }
}

}  // namespace qlm_core
