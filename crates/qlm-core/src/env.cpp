/*
 * Reads environment variables, treating one that is unset or not valid UTF-8 as absent.
 */
#include "qlm_core/env.hpp"

#include <cstdlib>

#include "qlm_core/text.hpp"

namespace qlm_core {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace qlm_core
