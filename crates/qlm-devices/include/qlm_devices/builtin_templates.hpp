#pragma once
// The device families the box knows, carried inside the program as YAML documents.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qlm_devices/template.hpp"

namespace qlm_devices {

// Beginning of the fatal message when a built-in template does not read.
inline constexpr std::string_view kBuiltinBroken = "eingebaute Vorlage ist gültig";

// The YAML text of the built-in templates, in the order a search tries them.
std::span<const std::string_view> builtin_template_texts();

// Reads the given documents as built-in templates, in order. The error is the whole fatal message:
// kBuiltinBroken, ": " and the reader's message.
std::expected<std::vector<Template>, std::string> read_builtin_templates(std::span<const std::string_view> texts);

// The three built-in templates. A built-in that does not read is a defect of the program: the
// message goes to standard error and the process ends with status 1.
std::vector<Template> builtin_templates();

}  // namespace qlm_devices
