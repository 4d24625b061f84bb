#pragma once
// The start-up steps that belong to features the box does not have yet, in the order the
// start-up calls them. Each one is an empty call for now and claims no result: the feature
// puts its real step in place of the empty one when it lands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qlm_box {

struct App;

namespace steps {



}  // namespace steps
}  // namespace qlm_box
