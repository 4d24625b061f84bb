// The quarter-hour battery plan: backward dynamic programme over the battery's energy levels,
// then a forward simulation with the same one-slot model. Pure code; this library is built
// without floating-point contraction, so the plan does not depend on the optimisation level.
#include "qlm_mod_energy/plan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "qlm_core/numbers.hpp"

namespace qlm_mod_energy::plan {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kTableLen = kLevels + 1;

using qlm_core::decimal_comma;
using qlm_core::round_half_away;

// Key that orders doubles by the IEEE total order (NaN after +infinity). Applied twice it gives
// the bits back.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The buy price at position floor(n/4) of the slots' buy prices sorted ascending: the lower
// quartile, worth of the energy left at the end; 0 without slots. Equal keys are equal bit
// patterns, so a selection gives what a stable sort would.
double terminal_price(std::span<const SlotIn> slots) {
  const std::size_t n = slots.size();
  if (n == 0) return 0.0;
  constexpr std::size_t kOnStack = 2048;  // more than three weeks of quarter hours
  std::array<std::int64_t, kOnStack> stack_keys;
  std::vector<std::int64_t> heap_keys;
  std::int64_t* keys = stack_keys.data();
  if (n > kOnStack) {
    heap_keys.resize(n);
    keys = heap_keys.data();
  }
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(slots[i].buy_ct);
  std::nth_element(keys, keys + n / 4, keys + n);
  return std::bit_cast<double>(total_order_key(std::bit_cast<double>(keys[n / 4])));
}

// Level of an energy: rounded half away from zero and kept within 0 … kLevels.
int nearest_level(double e, double step) {
  const double f = std::round(e / step);
  if (!(f >= 0)) return 0;
  if (f > kLevels) return kLevels;
  return static_cast<int>(f);
}

// The value of the next stage at energy `e`, interpolated linearly between levels.
inline double next_value(const double* v, double e, double step) {
  double f = e / step;
  if (!(f >= 0)) f = 0;
  if (f > kLevels) f = kLevels;
  const int i = static_cast<int>(f);
  const int j = (i < kLevels - 1 ? i : kLevels - 1) + 1;
  return v[i] + (f - i) * (v[j] - v[i]);
}

// Fills `actions` (one row of kTableLen per slot) by the backward pass. The one-slot model is
// evaluated for every allowed action in list order; a later action wins only when strictly
// better, and a value that is not a number never wins.
template <int kActions>
void backward(const Sim& sim, std::span<const SlotIn> slots, double terminal_ct, std::uint8_t* actions) {
  static_assert(kActions >= 1 && kActions <= 3);
  const double step = sim.capacity_wh / kLevels;
  std::array<double, kTableLen> table_a;
  std::array<double, kTableLen> table_b;
  double* next = table_a.data();
  double* cur = table_b.data();
  for (int k = 0; k < kTableLen; ++k) {
    next[k] = -nmax(k * step - sim.reserve_wh, 0.0) * sim.eta / 1000 * terminal_ct;
  }
  for (std::size_t t = slots.size(); t-- > 0;) {
    const SlotIn& slot = slots[t];
    std::uint8_t* row = actions + t * kTableLen;
    for (int k = 0; k < kTableLen; ++k) {
      const double e = k * step;
      double best = kInf;
      Action best_action = Action::normal;
      const auto consider = [&](Action a) {
        const StepResult r = sim.step(a, slot, e);
        const double v = r.cost_ct + next_value(next, r.soc_wh, step);
        if (v < best) {
          best = v;
          best_action = a;
        }
      };
      consider(Action::normal);
      if constexpr (kActions >= 2) consider(Action::hold);
      if constexpr (kActions >= 3) consider(Action::charge);
      cur[k] = best;
      row[k] = static_cast<std::uint8_t>(best_action);
    }
    std::swap(cur, next);
  }
}

constexpr std::string_view kGridChargeNote =
    "Netzladen ist am Wechselrichter nicht erlaubt. Der Planer rechnet ohne Netzladen.";

// Key of a slot for cutting blocks: the action, and for normal the direction of the battery.
int block_key(const PlanSlot& s) {
  if (s.action != Action::normal) return 10 + static_cast<int>(s.action);
  if (s.batt_w > 50) return 1;
  if (s.batt_w < -50) return -1;
  return 0;
}

// The run of discharging slots that follows a hold or charge block (see block_text).
struct Window {
  bool found = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
  double highest_ct = 0.0;
  double price_x_w = 0.0;
  double sum_w = 0.0;
};

Window discharge_window(std::span<const PlanSlot> slots, std::size_t p) {
  Window w;
  for (std::size_t i = p; i < slots.size(); ++i) {
    const PlanSlot& s = slots[i];
    const bool discharging = s.batt_w > 50;
    if (!w.found) {
      if (!discharging) continue;
      w.found = true;
      w.start = s.ts;
    } else if (s.action == Action::charge || s.batt_w < -50) {
      break;
    } else if (!discharging) {
      continue;
    }
    w.end = s.ts + kSlotMs;
    if (s.buy_ct > w.highest_ct) w.highest_ct = s.buy_ct;  // NaN never counts
    w.price_x_w += s.buy_ct * s.batt_w;
    w.sum_w += s.batt_w;
  }
  return w;
}

// Joins texts into one string with a single allocation.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out += part;
  return out;
}

std::string block_text(const PlanParams& params, std::span<const PlanSlot> slots, std::size_t t, std::size_t p,
                       std::int32_t tz_offset_s) {
  const Action action = slots[t].action;
  double sum_buy = 0.0;
  double charged = 0.0;
  double discharged = 0.0;
  for (std::size_t i = t; i < p; ++i) {
    sum_buy += slots[i].buy_ct;
    charged += nmax(-slots[i].batt_w, 0.0) * 0.25;
    discharged += nmax(slots[i].batt_w, 0.0) * 0.25;
  }
  const double mean = sum_buy / static_cast<double>(p - t);
  const PlanSlot& last = slots[p - 1];

  if (action == Action::normal) {
    if (charged > discharged && charged > 100) {
      return cat({"Normalbetrieb: PV-Überschuss lädt den Speicher (etwa ", kwh(charged), ", Ladestand dann ",
                  decimal_comma(last.soc, 0), " %)."});
    }
    if (discharged > 100) {
      // Refilled by PV within the next 16 hours?
      bool refilled = false;
      const std::size_t until = std::min(slots.size(), p + 64);
      for (std::size_t i = p; i < until && !refilled; ++i) {
        refilled = slots[i].action != Action::charge && slots[i].soc >= 95;
      }
      return cat({"Normalbetrieb: Speicher deckt den Verbrauch (etwa ", kwh(discharged), ").",
                  refilled ? " Laut Prognose füllt ihn die PV danach wieder." : ""});
    }
    if (last.soc >= 99) {
      for (std::size_t i = t; i < p; ++i) {
        if (slots[i].grid_w < -50) return "Normalbetrieb: Speicher ist voll, PV-Überschuss geht ins Netz.";
      }
    }
    return "Normalbetrieb: Speicher gleicht aus.";
  }

  const Window w = discharge_window(slots, p);
  if (action == Action::hold) {
    if (!w.found) {
      return cat({"Speicher hält Energie für später: Strom kostet jetzt nur ", ct(mean),
                  " pro kWh. PV-Überschuss lädt ihn weiter."});
    }
    return cat({"Speicher hält Energie: Strom kostet jetzt ", ct(mean), " pro kWh. Damit deckt der Speicher ",
                reason(tz_offset_s, w.start, w.end), ", wenn Strom bis ", ct(w.highest_ct),
                " kostet. Die Energie im Speicher ist dann mehr wert. PV-Überschuss lädt ihn weiter."});
  }
  if (!w.found) return cat({"Netzladen zu ", ct(mean), " pro kWh, weil Strom später teurer ist."});
  const double weighted = w.price_x_w / w.sum_w;
  return cat({"Netzladen zu ", ct(mean), " pro kWh (etwa ", kwh(charged), " in den Speicher). Damit deckt der Speicher ",
              reason(tz_offset_s, w.start, w.end), ", wenn Strom bis ", ct(w.highest_ct), " kostet. Nach ",
              decimal_comma(100 - params.efficiency_pct, 0), " % Verlust", params.wear_ct > 0 ? " und Abnutzung" : "",
              " spart jede kWh etwa ", ct(weighted * params.efficiency_pct / 100 - mean - params.wear_ct), "."});
}

std::vector<Block> make_blocks(const PlanParams& params, std::span<const PlanSlot> slots, std::int32_t tz_offset_s) {
  std::size_t count = 0;
  for (std::size_t t = 0; t < slots.size(); ++t) {
    if (t == 0 || block_key(slots[t]) != block_key(slots[t - 1])) ++count;
  }
  std::vector<Block> blocks;
  blocks.reserve(count);
  std::size_t t = 0;
  while (t < slots.size()) {
    const int key = block_key(slots[t]);
    std::size_t p = t + 1;
    while (p < slots.size() && block_key(slots[p]) == key) ++p;
    blocks.push_back(Block{slots[t].ts, slots[p - 1].ts + kSlotMs, slots[t].action,
                           block_text(params, slots, t, p, tz_offset_s)});
    t = p;
  }
  return blocks;
}

}  // namespace

std::string_view action_word(Action a) { return qlm_core::json::word(a); }

std::string_view action_log_text(Action a) {
  switch (a) {
    case Action::hold: return "Hold";
    case Action::charge: return "Charge";
    case Action::normal: break;
  }
  return "Normal";
}

std::string ct(double v) { return decimal_comma(v, 1) += " ct"; }

std::string kwh(double wh) { return decimal_comma(wh / 1000, 1) += " kWh"; }

std::string reason(std::int32_t tz_offset_s, std::int64_t from_ms, std::int64_t to_ms) {
  const auto hhmm = [tz_offset_s](std::int64_t ms) {
    std::int64_t s = (ms / 1000 + tz_offset_s) % 86400;
    if (s < 0) s += 86400;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s % 3600 / 60));
    return std::string(buf);
  };
  return hhmm(from_ms) + "–" + hhmm(to_ms);
}

Sim::Sim(const PlanParams& params, double capacity, double grid_limit)
    : capacity_wh(capacity >= 1 ? capacity : 1.0),
      reserve_wh(params.reserve_pct * capacity_wh / 100),
      eta(std::sqrt(params.efficiency_pct / 100)),
      max_w(params.battery_max_w),
      grid_limit_w(grid_limit),
      wear_ct(params.wear_ct) {}

Plan make_plan(const PlanParams& params, double soc_pct, double capacity_wh, std::span<const SlotIn> slots,
               bool grid_charge_allowed, double grid_limit_w, std::int64_t created_ms, std::int32_t tz_offset_s) {
  const Sim sim(params, capacity_wh, grid_limit_w);
  const double step = sim.capacity_wh / kLevels;
  const double terminal_ct = terminal_price(slots);
  const std::size_t n = slots.size();

  int actions_allowed = 1;
  if (params.buy == prices::Buy::spot) actions_allowed = params.grid_charge && grid_charge_allowed ? 3 : 2;

  std::vector<std::uint8_t> table(n * kTableLen);
  switch (actions_allowed) {
    case 3: backward<3>(sim, slots, terminal_ct, table.data()); break;
    case 2: backward<2>(sim, slots, terminal_ct, table.data()); break;
    default: backward<1>(sim, slots, terminal_ct, table.data()); break;
  }

  Plan plan;
  plan.created_ms = created_ms;
  plan.soc_start = round_half_away(soc_pct, 1);
  plan.capacity_wh = sim.capacity_wh;
  plan.slots.reserve(n);

  double e = soc_pct / 100 * sim.capacity_wh;
  if (e > sim.capacity_wh) e = sim.capacity_wh;
  if (!(e >= 0)) e = 0;
  double e_base = e;
  double cost = 0.0;
  double cost_base = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const SlotIn& in = slots[t];
    const auto action = static_cast<Action>(table[t * kTableLen + nearest_level(e, step)]);
    const StepResult r = sim.step(action, in, e);
    plan.slots.push_back(PlanSlot{in.ts, in.buy_ct, in.sell_ct, in.pv_w, in.load_w, action, round_half_away(r.batt_w, 1),
                                  round_half_away(r.grid_w, 1), round_half_away(r.soc_wh / sim.capacity_wh * 100, 1)});
    cost += r.cost_ct;
    e = r.soc_wh;
    const StepResult b = sim.step(Action::normal, in, e_base);
    cost_base += b.cost_ct;
    e_base = b.soc_wh;
  }
  const auto left_ct = [&](double energy) { return nmax(energy - sim.reserve_wh, 0.0) * sim.eta / 1000 * terminal_ct; };
  plan.cost_eur = round_half_away((cost - left_ct(e)) / 100, 2);
  plan.baseline_eur = round_half_away((cost_base - left_ct(e_base)) / 100, 2);

  plan.blocks = make_blocks(params, plan.slots, tz_offset_s);
  if (params.grid_charge && !grid_charge_allowed) plan.notes.emplace_back(kGridChargeNote);
  return plan;
}

}  // namespace qlm_mod_energy::plan
