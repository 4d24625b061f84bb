#include "fleet/tick.hpp"

namespace qlm_box::fleet {

// Session detection comes with company-car charging; until then a tick records nothing.
void tick(App&) {}

}  // namespace qlm_box::fleet
