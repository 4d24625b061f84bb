/*
 * Parses the manifest text into a Manifest and reduces a reader error to its text.
 */
#include "update/manifest.hpp"

namespace qlm_box::update {

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  auto m = qlm_core::json::read<Manifest>(text);
  if (!m) return std::unexpected(m.error().to_string());
  return std::move(*m);
}

}  // namespace qlm_box::update
