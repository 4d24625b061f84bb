#pragma once
#include <string_view>

namespace qlm_box {
// The box's version, "major.minor.patch": the CMake project's version, written nowhere else.
extern const std::string_view VERSION;
}
