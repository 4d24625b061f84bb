#pragma once
// The one-shot commands of the command line. Each returns what it prints, or the error text
// that the program writes after "Error: " before ending with status 1.
#include <expected>
#include <span>
#include <string>

namespace qlm_box {

// "sunspec <IP>": the SunSpec walk of unit 1 at port 502 of the host, as indented JSON.
// `args` are the arguments after "sunspec".
std::expected<std::string, std::string> sunspec_command(std::span<const std::string> args);

// "suchen [IP …]": devices and KNX interfaces at the addresses of all arguments, matched
// against the built-in templates, as indented JSON. Never fails.
std::string suchen_command(std::span<const std::string> args);

}  // namespace qlm_box
