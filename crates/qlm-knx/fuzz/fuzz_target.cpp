// One libFuzzer target per reader and one for the codec: QLM_FUZZ_TARGET names the function
// of targets.hpp.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qlm_knx::fuzz::QLM_FUZZ_TARGET(qlm_knx::knxip::View(data, size));
  return 0;
}
