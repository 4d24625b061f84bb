#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/version.hpp"
#include "main/commands.hpp"
#include "main/serve.hpp"
#include "qlm_core/log.hpp"

namespace {

// To the journal with its priority, so `journalctl -p err` finds a start that failed.
int fail(const std::string& text) {
  if (qlm_core::log::to_journal()) {
    std::fprintf(stderr, "<3>%s\n", text.c_str());
  } else {
    std::fprintf(stderr, "Error: %s\n", text.c_str());
  }
  return 1;
}

// The server's tasks are never joined: the process ends without running static destructors
// under their feet.
[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  qlm_box::setup_logging();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string cmd = args.empty() ? "start" : args[0];
  if (cmd == "version" || cmd == "--version") {
    std::printf("qlm-box %.*s\n", static_cast<int>(qlm_box::VERSION.size()), qlm_box::VERSION.data());
    return 0;
  }
  if (cmd == "sunspec") {
    const auto out = qlm_box::sunspec_command(std::span(args).subspan(1));
    if (!out) return fail(out.error());
    std::fwrite(out->data(), 1, out->size(), stdout);
    return 0;
  }
  if (cmd == "suchen") {
    const auto out = qlm_box::suchen_command(std::span(args).subspan(1));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (cmd == "start") {
    const auto served = qlm_box::serve();
    end(served ? 0 : fail(served.error()));
  }
  return fail("Unbekannter Befehl „" + cmd + "“. Möglich: start, suchen [IP …], sunspec <IP>, version");
}
