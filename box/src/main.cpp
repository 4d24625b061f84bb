#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string cmd = args.empty() ? "start" : args[0];
  if (cmd == "sunspec") {
    const auto out = qlm_box::sunspec_command(std::span(args).subspan(1));
    if (!out) {
      std::fprintf(stderr, "Error: %s\n", out.error().c_str());
      return 1;
    }
    std::fwrite(out->data(), 1, out->size(), stdout);
    return 0;
  }
  // "version", "--version"; the server is not there yet, so every other command says the
  // version too.
  std::printf("qlm-box %.*s\n", static_cast<int>(qlm_box::VERSION.size()), qlm_box::VERSION.data());
  return 0;
}
