#pragma once
// A car maker's data package: a ZIP holding a JSON list of records, each naming one data field
// of the car with its value and a UTC time stamp. Decoded here into one Reading. Pure
// functions, no shared state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vehicle/reading.hpp"

namespace qlm_box::vehicle {

// Caps on what is read of a package.
inline constexpr std::size_t kMaxPackageEntry = 20 * 1024 * 1024;

// The JSON document of a package: the first entry whose name ends in ".json" (ASCII case
// folded) with a recorded size of at most 20 MiB, in central-directory order, leading
// byte-order marks removed. Nothing when the bytes are no archive, an entry before it does not
// open (encrypted, unknown method), or that entry does not read or parse.
std::optional<nlohmann::json> read_zip_json(std::string_view bytes);

// A decoded value with the time stamp (Unix ms) of the record it came from.
struct PathValue {
  nlohmann::json value;  // a number, text, boolean, or null for a non-finite number
  std::optional<std::int64_t> ts;
};
// Path ("ChargingEvent.[0].BatteryStatus.[0].currentSocPct") → value, for one decoding.
using PathMap = std::unordered_map<std::string, PathValue>;

namespace flatten {
// Adds the leaves of `value` under `path` to the map; a later time stamp wins a path.
void walk(const std::string& path, const nlohmann::json& value, std::optional<std::int64_t> ts, PathMap& map);
}  // namespace flatten

// A leaf value made usable: trimmed texts, numbers in texts read, "no value" markers
// (4294967295, 65535, 2147483647, "n/a", "unknown" ...) dropped. Nothing when no value is left.
std::optional<nlohmann::json> clean(const nlohmann::json& value);

// The first candidate path that holds a number, with its time stamp.
std::optional<std::pair<double, std::optional<std::int64_t>>> first_num(const PathMap& map,
                                                                        const std::vector<std::string_view>& paths);
// The first candidate path that holds a text.
std::optional<std::string> first_str(const PathMap& map, const std::vector<std::string_view>& paths);

// The reading of a package's document; nothing without a state of charge and a range.
// `package` stays empty: the caller knows the name.
std::optional<Reading> normalize(const nlohmann::json& doc, std::optional<std::int64_t> delivered_at,
                                 std::int64_t fetched_at);

}  // namespace qlm_box::vehicle
