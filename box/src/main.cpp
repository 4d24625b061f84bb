#include <cstdio>
#include <string_view>

#include "version.hpp"

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "start";
  if (cmd == "version" || cmd == "--version") {
    std::printf("qlm-box %.*s\n", static_cast<int>(qlm_box::VERSION.size()), qlm_box::VERSION.data());
    return 0;
  }
  // The server is not there yet: say which version this is and stop.
  std::printf("qlm-box %.*s\n", static_cast<int>(qlm_box::VERSION.size()), qlm_box::VERSION.data());
  return 0;
}
