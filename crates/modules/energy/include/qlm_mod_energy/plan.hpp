#pragma once
// The quarter-hour battery plan: its records, its German texts and the optimiser.
// Prices in ct/kWh, power in W, energy in Wh, time in Unix ms; one slot is one quarter hour.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qlm_core/json.hpp"
#include "qlm_mod_energy/plan_params.hpp"

namespace qlm_mod_energy::plan {

inline constexpr std::int64_t kSlotMs = 900000;
// Energy levels of the battery in the backward pass: 0 … kLevels.
inline constexpr int kLevels = 1000;

// The battery action of one slot: normal follows the house, hold never discharges, charge
// charges, also from the grid.
enum class Action : std::uint8_t { normal, hold, charge };
constexpr auto json_enum(std::type_identity<Action>) {
  return qlm_core::json::words<Action>({{Action::normal, "normal"}, {Action::hold, "hold"}, {Action::charge, "charge"}});
}

// "normal", "hold", "charge".
std::string_view action_word(Action a);
// "Normal", "Hold", "Charge".
std::string_view action_log_text(Action a);

// One quarter hour of planner input. The slots of a plan follow each other without gaps.
struct SlotIn {
  std::int64_t ts = 0;  // start of the slot
  double buy_ct = 0.0;
  double sell_ct = 0.0;
  double pv_w = 0.0;
  double load_w = 0.0;
};

// One quarter hour of the plan.
struct PlanSlot {
  std::int64_t ts = 0;
  double buy_ct = 0.0;
  double sell_ct = 0.0;
  double pv_w = 0.0;
  double load_w = 0.0;
  Action action = Action::normal;
  double batt_w = 0.0;  // positive discharges; rounded to 0.1 W
  double grid_w = 0.0;  // positive imports; rounded to 0.1 W
  double soc = 0.0;     // % at the end of the slot; rounded to 0.1

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("PlanSlot", field("ts", &PlanSlot::ts), field("buy_ct", &PlanSlot::buy_ct),
                  field("sell_ct", &PlanSlot::sell_ct), field("pv_w", &PlanSlot::pv_w),
                  field("load_w", &PlanSlot::load_w), field("action", &PlanSlot::action),
                  field("batt_w", &PlanSlot::batt_w), field("grid_w", &PlanSlot::grid_w), field("soc", &PlanSlot::soc));
  }
};

// A run of neighbouring slots with one action and one explanation.
struct Block {
  std::int64_t from = 0;
  std::int64_t to = 0;  // end of the last slot
  Action action = Action::normal;
  std::string text;

  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Block", field("from", &Block::from), field("to", &Block::to), field("action", &Block::action),
                  field("text", &Block::text));
  }
};

struct Plan {
  std::int64_t created_ms = 0;
  double soc_start = 0.0;    // the given state of charge, rounded to 0.1, not clamped
  double capacity_wh = 1.0;  // at least 1
  std::vector<PlanSlot> slots;
  std::vector<Block> blocks;
  double cost_eur = 0.0;
  double baseline_eur = 0.0;
  std::vector<std::string> notes;

  // Written in field order (qlm_core::json::to_ordered); numbers that are not finite as null.
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Plan", field("created_ms", &Plan::created_ms), field("soc_start", &Plan::soc_start),
                  field("capacity_wh", &Plan::capacity_wh), field("slots", &Plan::slots),
                  field("blocks", &Plan::blocks), field("cost_eur", &Plan::cost_eur),
                  field("baseline_eur", &Plan::baseline_eur), field("notes", &Plan::notes));
  }
};

// Texts with a decimal comma: "12,3 ct", "1,5 kWh".
std::string ct(double v);
std::string kwh(double wh);
// Local time range of two instants, "16:45–18:00" (hours and minutes, en dash, no blanks).
std::string reason(std::int32_t tz_offset_s, std::int64_t from_ms, std::int64_t to_ms);

// Minimum and maximum that ignore an operand that is not a number.
inline double nmin(double a, double b) { return (b < a || a != a) ? b : a; }
inline double nmax(double a, double b) { return (b > a || a != a) ? b : a; }

// The result of one slot of the battery model.
struct StepResult {
  double soc_wh = 0.0;   // energy at the end of the slot
  double batt_w = 0.0;   // positive discharging
  double grid_w = 0.0;   // positive importing
  double cost_ct = 0.0;  // energy bought minus sold, wear and the action's penalty
};

// The battery model of one plan.
struct Sim {
  double capacity_wh = 1.0;  // at least 1
  double reserve_wh = 0.0;
  double eta = 1.0;  // one-way efficiency
  double max_w = 0.0;
  double grid_limit_w = 0.0;
  double wear_ct = 0.0;

  Sim() = default;
  Sim(const PlanParams& params, double capacity_wh, double grid_limit_w);

  // Models one slot that starts with `soc_wh` in the battery.
  StepResult step(Action action, const SlotIn& slot, double soc_wh) const {
    const double net = slot.load_w - slot.pv_w;
    const double room = nmax((capacity_wh - soc_wh) / (0.25 * eta), 0.0);
    const double pv_charge = net < 0 ? nmin(nmin(-net, max_w), room) : 0.0;
    double batt_w;
    double grid_w;
    double penalty;
    switch (action) {
      case Action::hold:
        batt_w = -pv_charge;
        grid_w = net + pv_charge;
        penalty = 0.02;
        break;
      case Action::charge:
        batt_w = -nmin(nmin(max_w, room), nmax(pv_charge, nmax(grid_limit_w - net, 0.0)));
        grid_w = net - batt_w;
        penalty = 0.05;
        break;
      case Action::normal:
      default:
        if (net > 0) {
          const double avail = nmax((soc_wh - reserve_wh) * eta * 4, 0.0);
          batt_w = nmin(nmin(net, max_w), avail);
        } else {
          batt_w = -pv_charge;
        }
        grid_w = net - batt_w;
        penalty = 0.0;
        break;
    }
    double end = batt_w > 0 ? soc_wh - 0.25 * batt_w / eta : soc_wh + 0.25 * std::fabs(batt_w) * eta;
    // An end that is not a number counts as empty.
    if (end > capacity_wh) end = capacity_wh;
    if (!(end >= 0)) end = 0;
    const double price = grid_w > 0 ? slot.buy_ct : slot.sell_ct;
    const double cost = penalty + grid_w * 0.25 / 1000 * price + nmax(batt_w, 0.0) * 0.25 / 1000 * wear_ct;
    return {end, batt_w, grid_w, cost};
  }
};

// Plans the battery over `slots` by a backward dynamic programme over 1001 energy levels and a
// forward simulation. Reads efficiency_pct, wear_ct, reserve_pct, battery_max_w, buy and
// grid_charge of `params`. Never fails; deterministic.
Plan make_plan(const PlanParams& params, double soc_pct, double capacity_wh, std::span<const SlotIn> slots,
               bool grid_charge_allowed, double grid_limit_w, std::int64_t created_ms, std::int32_t tz_offset_s);

}  // namespace qlm_mod_energy::plan
