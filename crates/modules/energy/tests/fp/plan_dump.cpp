// Built twice, at -O0 and at -O2, each time together with the plan code under its own namespace
// name; the plan tests compare the two dumps bit for bit.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "qlm_mod_energy/plan.hpp"
#include "sample_day.hpp"

namespace qlm_mod_energy::plan {

std::string dump_for_fp_check();

namespace {

void add(std::string& out, const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  out += buf;
}

void dump_plan(std::string& out, const Plan& p) {
  add(out, "plan %lld %a %a %a %a\n", static_cast<long long>(p.created_ms), p.soc_start, p.capacity_wh, p.cost_eur,
      p.baseline_eur);
  for (const PlanSlot& s : p.slots) {
    add(out, "%lld %d %a %a %a\n", static_cast<long long>(s.ts), static_cast<int>(s.action), s.batt_w, s.grid_w,
        s.soc);
  }
  for (const Block& b : p.blocks) {
    add(out, "%lld %lld %d ", static_cast<long long>(b.from), static_cast<long long>(b.to), static_cast<int>(b.action));
    out += b.text + "\n";
  }
  for (const std::string& n : p.notes) out += n + "\n";
}

}  // namespace

std::string dump_for_fp_check() {
  std::string out;
  const auto day = qlm_plan_fixture::sample_day(144, 1718402400000);
  PlanParams params;
  params.wear_ct = 0.0;
  dump_plan(out, make_plan(params, 37.0, 10240.0, day, true, 11000.0, 1, 7200));
  params.wear_ct = 3.0;
  params.efficiency_pct = 87.0;
  params.reserve_pct = 15.0;
  params.battery_max_w = 5000.0;
  dump_plan(out, make_plan(params, 80.0, 7300.0, day, false, 9000.0, 2, 3600));

  // The one-slot model on its own, unrounded.
  const Sim sim(params, 7300.0, 4000.0);
  for (std::size_t t = 0; t < day.size(); t += 7) {
    for (int k = 0; k <= kLevels; k += 37) {
      for (Action a : {Action::normal, Action::hold, Action::charge}) {
        const StepResult r = sim.step(a, day[t], k * 7.3);
        add(out, "%a %a %a %a\n", r.soc_wh, r.batt_w, r.grid_w, r.cost_ct);
      }
    }
  }
  return out;
}

}  // namespace qlm_mod_energy::plan
