#pragma once
// Environment variables, read on every call.
#include <optional>
#include <string>

namespace qlm_core {

// The variable's value; none when it is not set or not valid UTF-8 (such a value counts as
// absent everywhere in the box).
std::optional<std::string> env_var(const char* name);

}  // namespace qlm_core
