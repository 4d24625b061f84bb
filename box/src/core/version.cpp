#include "core/version.hpp"

namespace qlm_box {
// QLM_VERSION is set for this file alone by box/CMakeLists.txt, so a new version rebuilds one unit.
const std::string_view VERSION = QLM_VERSION;
}
