#pragma once
// A realistic run of quarter hours for plan checks and benchmarks: a spot price with a morning
// and an evening peak and a midday dip, a summer PV bell and a house load with two bumps.
// Plain arithmetic only (no libm), so the inputs are the same bits at every optimisation level.
#include <cstdint>
#include <vector>

#include "qlm_mod_energy/plan.hpp"

namespace qlm_plan_fixture {

// Linear interpolation in a table of 25 hourly points (hour 0 … 24).
inline double hourly(const double (&table)[25], double hour) {
  const int h = static_cast<int>(hour);
  const double f = hour - h;
  return table[h] + f * (table[h + 1] - table[h]);
}

inline std::vector<qlm_mod_energy::plan::SlotIn> sample_day(std::size_t n, std::int64_t start_ms) {
  static const double kBuy[25] = {24.1, 23.0, 22.4, 22.0, 22.3, 24.0, 28.5, 33.0, 34.2, 30.1, 26.0, 22.2, 19.8,
                                  19.5, 21.0, 24.4, 29.0, 35.5, 39.8, 41.0, 37.2, 31.0, 28.0, 26.1, 24.1};
  static const double kLoad[25] = {350, 320, 310, 300, 310, 380, 900,  1400, 1100, 700, 650, 800,  1200,
                                   900, 650, 600, 700, 1500, 2200, 1900, 1300, 900, 600, 450,  350};
  std::vector<qlm_mod_energy::plan::SlotIn> slots;
  slots.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t day = i / 96;
    const double hour = static_cast<double>(i % 96) / 4.0;
    const double x = (hour + 0.125 - 13.0) / 7.0;
    const double bell = x * x < 1 ? (1 - x * x) * (1 - x * x) : 0.0;
    const double cloud = day % 2 == 0 ? 1.0 : 0.55;
    qlm_mod_energy::plan::SlotIn s;
    s.ts = start_ms + static_cast<std::int64_t>(i) * qlm_mod_energy::plan::kSlotMs;
    s.buy_ct = hourly(kBuy, hour) + 1.7 * static_cast<double>(day);
    s.sell_ct = s.buy_ct / 1.2 - 14.0 - 1.5;
    s.pv_w = 9000.0 * bell * cloud;
    s.load_w = hourly(kLoad, hour);
    slots.push_back(s);
  }
  return slots;
}

}  // namespace qlm_plan_fixture
