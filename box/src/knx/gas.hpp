#pragma once
// The group-address list imported from the building's ETS project: in memory in the KNX
// runtime record, on disk in "gas.json", with the summary of the import in "ets-projekt.json".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "knx/config.hpp"

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// "gas.json" is never read beyond this size (an import body is far smaller).
inline constexpr std::size_t kGasFileMaxBytes = 64u << 20;
// The request body of an import.
inline constexpr std::uint64_t kGasBodyLimit = 8u << 20;

// The list as "gas.json" holds it, entries taken as they stand; a missing file is an empty
// list. An unreadable, oversized or malformed file is a German error; the file stays as it is.
std::expected<std::vector<GaEntry>, std::string> load_gas();

// A copy of the list in memory.
std::vector<GaEntry> gas(App& app);

// Replaces the list: the entries whose "a" reads as a group address, with "a" in the box's
// form (1/2/3), written to "gas.json" (whole), the summary to "ets-projekt.json" (the name cut
// to 120 characters; a failed write ignored), then the list in memory. The number kept, or
// "Gruppenadressen nicht gespeichert: …" with nothing changed. One import at a time. Blocks on
// the file system.
std::expected<std::size_t, std::string> set_gas(App& app, std::vector<GaEntry> entries,
                                                std::optional<std::string> project);

}  // namespace qlm_box::knx
