#pragma once
// The car store: "fahrzeuge.json" in memory for the life of the process, loaded on first use.
//
//   vehicle::with([&](vehicle::FileData& d) {
//     d.vehicles.push_back(car);
//     vehicle::save(d);  // written under the same lock
//   });
//
// Lock order: the store's lock may be held while the decision log is written, never the other
// way round; it is never held together with the password lock (secrets.hpp) nor across a
// network wait.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/guarded.hpp"
#include "vehicle/records.hpp"

namespace qlm_box::vehicle {

// The store itself: absent until the first `with`.
extern Guarded<std::optional<FileData>> DATA;

namespace detail {
// "fahrzeuge.json" as it reads now; a file there that does not read is set aside first.
FileData load();
}  // namespace detail

// Runs `op` on the store under its lock (loading it first when absent) and hands back its result.
template <class F>
auto with(F&& op) -> std::invoke_result_t<F, FileData&> {
  auto locked = DATA.lock();
  if (!*locked) *locked = detail::load();
  return std::forward<F>(op)(**locked);
}

// Writes "fahrzeuge.json" whole. A failure is logged ("Fahrzeuge nicht gespeichert"), not
// returned: the store keeps the change and the old file stays.
void save(const FileData& data);

// The text of "fahrzeuge.json" for `data`: pretty, two blanks per level, no final line break.
std::string file_text(const FileData& data);

// For tests: the store absent again, so the next `with` reads the file.
void reset_for_tests();

// A file in the data folder that exists but does not read is renamed to
// "<name>.unlesbar-<ms>" so that the next save cannot overwrite it; the warning names the new
// name. Gives the new path, or none when the rename failed (also logged).
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file, const std::string& why);

// The bytes of a file in the data folder; none when it is missing (silently) or exists but
// cannot be read (then it is set aside): only a regular file of at most kDataFileMax bytes is
// read, never through a link, never waiting on a FIFO or a device.
inline constexpr std::size_t kDataFileMax = 16u << 20;
std::optional<std::string> read_existing(const std::filesystem::path& file);

}  // namespace qlm_box::vehicle
