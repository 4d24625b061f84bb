// The update key of this program, set by the build (QLM_UPDATE_PUBLIC_KEY): compiled once with
// the maker's key into the box and once with the build's own test key into the test programs.
#include "update/signature.hpp"

#ifndef QLM_UPDATE_PUBLIC_KEY
#error "the build sets QLM_UPDATE_PUBLIC_KEY"
#endif

namespace qlm_box::update {
const std::string_view UPDATE_PUBLIC_KEY_HEX = QLM_UPDATE_PUBLIC_KEY;
}
