/*
 * Reads a device's SunSpec data for the command line, blocking until the answer is there, and
 * returns it as indented JSON.
 */
#include "commands.hpp"

#include "qlm_core/runtime.hpp"
#include "qlm_modbus/sunspec.hpp"

namespace qlm_box {

std::expected<std::string, std::string> sunspec_command(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected("IP-Adresse fehlt: qlm-box sunspec <IP>");
  const auto doc = qlm_core::block_on(qlm_modbus::sunspec(args[0], 502, 1));
  if (!doc) return std::unexpected(doc.error());
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw on them.
  return doc->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qlm_box
