#pragma once
// The group addresses of the box's mappings as an ETS group-address export (XML), grouped by
// main and middle group, named after the imported group-address list.
#include <string>

namespace qlm_box {
struct App;
}

namespace qlm_box::knx {

// The document, lines ended by "\n"; never fails. The mappings and the list are copied one
// lock after the other.
std::string ets_export(App& app);

}  // namespace qlm_box::knx
