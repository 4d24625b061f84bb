/*
 * Runs each search to its end before returning and turns its result into text for the caller to
 * print.
 */
#include "main/commands.hpp"

#include "main/device_search.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_devices/builtin_templates.hpp"
#include "qlm_modbus/sunspec.hpp"

namespace qlm_box {

std::expected<std::string, std::string> sunspec_command(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected("IP-Adresse fehlt: qlm-box sunspec <IP>");
  const auto doc = qlm_core::block_on(qlm_modbus::sunspec(args[0], 502, 1));
  if (!doc) return std::unexpected(doc.error());
  // With replace, invalid UTF-8 in the result becomes U+FFFD; the default handler would throw.
  return doc->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string suchen_command(std::span<const std::string> args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i == 0 ? "" : ",") + args[i];
  const auto templates = qlm_devices::builtin_templates();
  // The empty device list means that no record gets marked as configured.
  const auto result = qlm_core::block_on(search_devices(parse_hosts(joined), templates, {}));
  return result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qlm_box
