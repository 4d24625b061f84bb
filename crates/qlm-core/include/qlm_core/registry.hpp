#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_core {

enum class Quality { ok, stale, error };

std::string_view quality_word(Quality q);

// One live value. `value` null stands for "no value".
struct Datapoint {
  std::string id;
  std::string name;
  std::string unit;
  nlohmann::json value;
  std::int64_t ts = 0;
  Quality quality = Quality::ok;
  std::string source;
  std::optional<std::string> error;
  std::optional<std::string> label;
  std::optional<std::map<std::string, std::string>> states;

  // Built as a free JSON value: keys come out in byte order.
  nlohmann::json to_json() const;
};

// The box's one store of live values: a reader-writer lock around a byte-ordered map.
// Every read hands out copies.
class Registry {
 public:
  void set(std::string_view id, std::string_view name, std::string_view unit, std::string_view source,
           nlohmann::json value);
  void set_error(std::string_view id, std::string_view name, std::string_view unit, std::string_view source,
                 std::string_view error);
  void set_states(std::string_view id, std::optional<std::string> label,
                  const std::map<std::string, std::string>& states);
  void set_label(std::string_view id, std::optional<std::string> label);

  std::optional<Datapoint> get(std::string_view id) const;
  // Only fresh numeric values: quality ok and a JSON number.
  std::optional<double> number(std::string_view id) const;
  std::vector<Datapoint> with_prefix(std::string_view prefix) const;
  // Every value whose id starts with `prefix`, except those whose id starts with one of `keep`.
  void remove_prefix(std::string_view prefix, const std::vector<std::string>& keep = {});
  // Removes the entry of exactly this key, if there is one.
  void remove(std::string_view id);
  void mark_stale(std::int64_t max_age_ms);

  // Moves on with every change of the registry: a reader that took it before its copies knows
  // that nothing it copied has changed while it is still the same.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  void changed() { version_.fetch_add(1, std::memory_order_release); }

  mutable std::shared_mutex mutex_;
  std::atomic<std::uint64_t> version_{0};
  std::map<std::string, Datapoint, std::less<>> map_;
};

}  // namespace qlm_core
