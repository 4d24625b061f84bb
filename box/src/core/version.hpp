#pragma once
#include <string_view>

namespace qlm_box {
inline constexpr std::string_view VERSION = "0.39.2";
}
