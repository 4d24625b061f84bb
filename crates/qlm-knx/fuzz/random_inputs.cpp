// Random and mutated inputs into every KNX reader and the codec, from a fixed seed, built with
// the address and undefined-behaviour sanitizers: passes when none of them reports anything and
// no check of targets.hpp fails.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "targets.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Target {
  const char* name;
  void (*run)(qlm_knx::knxip::View);
  // Must hold at least one entry: main takes rng() % seeds.size() to pick one, and a zero divisor
  // is undefined.
  std::vector<Bytes> seeds;
};

// Works on its own copy, so the seed stays intact for later rounds. One to four edits stack up; on
// an empty input only insert and append have an effect.
Bytes mutate(std::mt19937& rng, Bytes b) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:  // flip a byte
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // cut
        // The new length is 0 to size - 1, so a cut drops at least one byte and may empty the
        // input.
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 2:  // insert
        // The position may equal the size, which inserts at the end.
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      case 3:  // append
        // Half the time a character of address and datapoint texts, so that the text readers get
        // past their first test.
        b.push_back(static_cast<std::uint8_t>(rng() % 2 ? rng() : "0123456789/+.-, DPST"[rng() % 20]));
        break;
      default:  // a small number in a random place
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng() % 64);
    }
  }
  return b;
}

}  // namespace

int main() {
  namespace f = qlm_knx::fuzz;
  // The smallest block parse_dibs takes as device information: length 54, type 1, medium 2. The
  // 0x41 filler leaves the name without a zero octet.
  const Bytes device_info = [] {
    Bytes b(54, 0x41);
    b[0] = 54, b[1] = 0x01, b[2] = 0x02;
    return b;
  }();
  const std::vector<Target> targets = {
      {"connect_response", f::connect_response,
       {{0x15, 0x00, 0x08, 0x01, 0x7F, 0, 0, 1, 0x0E, 0x57, 0x04, 0x04, 0x00, 0x02}, {0x00, 0x24}}},
      {"cemi", f::cemi,
       {{0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, 0x0A, 0x03, 0x01, 0x00, 0x81},
        {0x2E, 0x02, 0xAA, 0xBB, 0xBC, 0xD0, 0x11, 0x02, 0x0A, 0x03, 0x03, 0x00, 0x80, 0x0C, 0x1A},
        {0x2B, 0x00, 0xBC, 0x11, 0x01, 0x0A, 0x03, 0xE3, 0x00, 0x80, 0x0C, 0x1A, 0x5A},
        {0x2B, 0x00, 0xCC}}},
      {"tpdu", f::tpdu, {{0x00, 0x81}, {0x00, 0x80, 0x0C, 0x1A}, {0x03, 0xC0}}},
      {"dibs", f::dibs, {device_info, {0x0A, 0x02, 0x02, 0x01, 0x04, 0x01, 0x05, 0x01, 0x04, 0x02}}},
      {"group_address", f::group_address, {text("1/2/3"), text(" 31/7/255 "), text("+1/+2/+3")}},
      {"dpt_text", f::dpt_text, {text("DPST-9-1"), text("DPT-9"), text("9.001"), text("DPST-1-1, DPST-1-2")}},
      {"codec", f::codec,
       {{9, 0, 1, 0, 0, 0x0C, 0x33}, {14, 0, 0, 0, 0, 0x7F, 0x80, 0, 0}, {5, 0, 1, 0, 0, 0x80}, {1, 0, 1, 1, 1}}},
  };
  // One generator serves all targets in turn, so changing a target or its seeds also shifts the
  // inputs of those after it.
  std::mt19937 rng(20261216);
  constexpr int kPerTarget = 60000;
  for (const auto& t : targets) {
    for (const auto& s : t.seeds) t.run(s);
    for (int i = 0; i < kPerTarget; ++i) {
      Bytes input;
      // Even rounds use 0 to 79 random bytes, odd rounds a mutated seed, which keeps enough
      // structure to reach the deeper branches.
      if (i % 2 == 0) {
        input.resize(rng() % 80);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      } else {
        input = mutate(rng, t.seeds[rng() % t.seeds.size()]);
      }
      t.run(input);
    }
    std::printf("%s: %d inputs\n", t.name, kPerTarget);
  }
  return 0;
}
