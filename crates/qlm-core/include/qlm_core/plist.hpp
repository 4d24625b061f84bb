#pragma once
// XML property lists (the form of an app bundle's "Info.plist" and of LaunchAgents files).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qlm_core::plist {

// Reads an XML property list into a free value: dict -> object, array -> array, string,
// date and data (base64 without white space) -> text, integer -> integer, real -> number,
// true/false -> flag. Errors are German and say where the document fails.
std::expected<nlohmann::json, std::string> read_xml(std::string_view text);

}  // namespace qlm_core::plist
