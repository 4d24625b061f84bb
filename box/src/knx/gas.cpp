#include "knx/gas.hpp"

#include <fstream>
#include <sstream>

#include "core/environment.hpp"

namespace qlm_box::knx {

std::vector<GaEntry> load_gas() {
  std::ifstream f(data_dir() / "gas.json", std::ios::binary);
  if (!f) return {};
  std::ostringstream text;
  text << f.rdbuf();
  auto list = qlm_core::json::read<std::vector<GaEntry>>(text.str());
  if (!list) return {};
  return std::move(*list);
}

}  // namespace qlm_box::knx
