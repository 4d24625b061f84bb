/*
 * Supplies the energy section's fallbacks: a display name for an unnamed plant and the default
 * view.
 */
#include "energy/config.hpp"

#include "qlm_core/text.hpp"

namespace qlm_box::energy {

std::string extra_name(const ExtraPv& x) {
  std::string n = qlm_core::trim_unicode_space(x.name);
  return n.empty() ? "Zusätzliche PV-Anlage" : n;
}

std::string default_soc_view() { return "real"; }

}  // namespace qlm_box::energy
