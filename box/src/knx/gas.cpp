/*
 * Loads, hands out and replaces the imported group-address list. A replacement is filtered first,
 * then goes to disk, and only then into memory, so memory does not run ahead of the file. The
 * import mutex spans the file writes and the swap, while the runtime lock is taken just for the
 * swap.
 */
#include "knx/gas.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/app.hpp"
#include "core/environment.hpp"
#include "knx/lookup.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::knx {

namespace {

constexpr std::size_t kProjectNameChars = 120;

// Two imports never share "gas.json.tmp".
std::mutex import_mutex;

// Counts decoded code points, not bytes, so a multi-byte character at the limit is kept or dropped
// whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (const char32_t c : qlm_core::utf8_decode(text)) {
    if (count++ == n) break;
    qlm_core::utf8_append(out, c);
  }
  return out;
}

struct ProjectSummary {
  std::uint64_t count = 0;
  std::uint64_t imported = 0;
  std::string name;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ProjectSummary", field("count", &ProjectSummary::count),
                  field("imported", &ProjectSummary::imported), field("name", &ProjectSummary::name));
  }
};

}  // namespace

std::expected<std::vector<GaEntry>, std::string> load_gas() {
  const auto path = data_dir() / "gas.json";
  const auto text = qlm_core::read_file_whole(path, kGasFileMaxBytes);
  if (!text) {
    // Only a missing file counts as an empty list; other read failures are reported, so they
    // cannot pass for "nothing imported".
    if (text.error().missing) return std::vector<GaEntry>{};
    return std::unexpected(path.string() + ": " + text.error().reason);
  }
  auto list = qlm_core::json::read<std::vector<GaEntry>>(*text);
  if (!list) return std::unexpected(path.string() + ": " + list.error().to_string());
  return std::move(*list);
}

std::vector<GaEntry> gas(App& app) { return app.knx.lock()->gas; }

std::expected<std::size_t, std::string> set_gas(App& app, std::vector<GaEntry> entries,
                                                std::optional<std::string> project) {
  std::vector<GaEntry> kept;
  // Entries keep their order, and duplicates of an address all stay; lookups then take the first.
  for (auto& e : entries)
    if (auto a = canonical_ga(e.a)) {
      e.a = std::move(*a);
      kept.push_back(std::move(e));
    }

  // Held until the return, so of two imports the one that writes the file last also sets the
  // memory last.
  std::lock_guard one_import(import_mutex);
  const auto dir = data_dir();
  std::error_code ec;
  // An existing directory is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("Gruppenadressen nicht gespeichert: " + dir.string() + ": " + ec.message());
  if (auto written = qlm_core::write_file_whole(dir / "gas.json", qlm_core::json::write(kept)); !written)
    return std::unexpected("Gruppenadressen nicht gespeichert: " + written.error());

  const ProjectSummary summary{kept.size(), static_cast<std::uint64_t>(qlm_core::now_ms()),
                               first_chars(project.value_or(""), kProjectNameChars)};
  // Written whole like every file; the state shows the earlier summary, or none, when this fails.
  if (auto written = qlm_core::write_file_whole(dir / "ets-projekt.json", qlm_core::json::write(summary)); !written)
    qlm_core::log::warn("qlm_box::knx", "Projektübersicht nicht gespeichert: " + written.error());

  // Taken before the move, which leaves `kept` without a dependable size.
  const std::size_t count = kept.size();
  // Readers wait only for this assignment, not for the disk.
  app.knx.lock()->gas = std::move(kept);
  return count;
}

}  // namespace qlm_box::knx
