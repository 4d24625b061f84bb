// Writes the inverter peer's register image and HTTP routes (qlm_test/builtin_devices.hpp) as
// JSON files for modbus_server.py and http_server.py, so checks outside the test programs (the
// container and arm64 check, scripts/check-container) talk to the same simulated inverter.
//   qlm-gen24-images <image.json> <routes.json>
#include <cstdio>

#include "qlm_test/builtin_devices.hpp"
#include "qlm_test/support.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Aufruf: qlm-gen24-images <image.json> <routes.json>\n");
    return 2;
  }
  qlm_test::write_text(argv[1], qlm_test::inverter_image().dump());
  qlm_test::write_text(argv[2], qlm_test::inverter_routes().dump());
  return 0;
}
