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

// Writes a free value as an XML property list 1.0, as the system's writer does: the header and
// document type, tabs, keys in byte order, <true/>, <integer>, empty containers as <dict/> and
// <array/>; null becomes an empty string.
std::string write_xml(const nlohmann::json& value);

}  // namespace qlm_core::plist
