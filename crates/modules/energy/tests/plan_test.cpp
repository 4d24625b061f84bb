#include "qlm_mod_energy/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qlm_plan_fp_o0::plan {
std::string dump_for_fp_check();
}
namespace qlm_plan_fp_o2::plan {
std::string dump_for_fp_check();
}

namespace {

using namespace qlm_mod_energy::plan;
using qlm_mod_energy::prices::Buy;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPlanNaN = std::numeric_limits<double>::quiet_NaN();
// 2024-06-15 00:00 UTC; with an offset of 7200 s that is 02:00 local time.
constexpr std::int64_t kT0 = 1718409600000;

std::vector<SlotIn> slots_of(const std::vector<double>& buy, double load_w, double pv_w = 0.0, double sell = 5.0) {
  std::vector<SlotIn> out;
  for (std::size_t i = 0; i < buy.size(); ++i) {
    out.push_back(SlotIn{kT0 + static_cast<std::int64_t>(i) * kSlotMs, buy[i], sell, pv_w, load_w});
  }
  return out;
}

Plan plan_of(const PlanParams& p, double soc, double cap, const std::vector<SlotIn>& slots, bool allowed = true,
             double limit = kInf) {
  return make_plan(p, soc, cap, slots, allowed, limit, 42, 7200);
}

bool has_action(const Plan& plan, Action a) {
  return std::any_of(plan.slots.begin(), plan.slots.end(), [a](const PlanSlot& s) { return s.action == a; });
}

TEST(PlanTexts, NumbersAndTimeRanges) {
  EXPECT_EQ(ct(12.34), "12,3 ct");
  EXPECT_EQ(ct(30), "30,0 ct");
  EXPECT_EQ(ct(-1.5), "-1,5 ct");
  EXPECT_EQ(kwh(1500), "1,5 kWh");
  EXPECT_EQ(kwh(0), "0,0 kWh");
  EXPECT_EQ(ct(std::numeric_limits<double>::quiet_NaN()), "NaN ct");
  EXPECT_EQ(kwh(-kInf), "-inf kWh");
  const std::int64_t day = 1718409600000;  // 00:00 UTC
  EXPECT_EQ(reason(0, day + (16 * 60 + 45) * 60000, day + 18 * 3600000), "16:45–18:00");
  EXPECT_EQ(reason(3600, day - 30 * 60000, day + 15 * 60000), "00:30–01:15");
  EXPECT_EQ(reason(0, day - 15 * 60000, day), "23:45–00:00");
  EXPECT_EQ(reason(-7200, 0, 59999), "22:00–22:00");  // seconds dropped, before 1970 wraps
  EXPECT_EQ(action_word(Action::charge), "charge");
  EXPECT_EQ(action_log_text(Action::hold), "Hold");
}

// The one-slot model: capacity 10 kWh, reserve 10 %, efficiency 81 % (one way 0.9), 4 kW,
// wear 2 ct/kWh, grid limit 5 kW.
TEST(PlanSim, OneSlot) {
  PlanParams p;
  p.efficiency_pct = 81;
  p.reserve_pct = 10;
  p.battery_max_w = 4000;
  p.wear_ct = 2;
  const Sim sim(p, 10000, 5000);
  EXPECT_DOUBLE_EQ(sim.eta, 0.9);
  EXPECT_DOUBLE_EQ(sim.reserve_wh, 1000);
  struct Case {
    const char* what;
    Action a;
    double e, load, pv;
    double end, batt, grid, cost;
  };
  // buy 30 ct, sell 8 ct
  const Case cases[] = {
      // 1500 W load from a battery at 5 kWh: energy out 375 / 0.9 Wh; wear 0.375 kWh × 2 ct.
      {"normal discharges", Action::normal, 5000, 1500, 0, 5000 - 375 / 0.9, 1500, 0, 0.75},
      // above the reserve only 100 Wh: avail = 100 × 0.9 × 4 = 360 W.
      {"normal stops at reserve", Action::normal, 1100, 1500, 0, 1000, 360, 1140, 1140 * 0.25 / 1000 * 30 + 0.18},
      {"normal limited by max_w", Action::normal, 9000, 6000, 0, 9000 - 1000 / 0.9, 4000, 2000, 15 + 2},
      // PV surplus 3 kW charges; nothing exported.
      {"normal pv charge", Action::normal, 5000, 500, 3500, 5000 + 750 * 0.9, -3000, 0, 0},
      // room = 200 / (0.25 × 0.9) = 888.9 W; the rest is exported at 8 ct.
      {"normal full battery exports", Action::normal, 9800, 0, 3000, 10000, -200 / 0.225, -3000 + 200 / 0.225,
       (-3000 + 200 / 0.225) * 0.25 / 1000 * 8},
      {"hold never discharges", Action::hold, 5000, 1500, 0, 5000, 0, 1500, 0.02 + 1500 * 0.25 / 1000 * 30},
      {"hold takes pv surplus", Action::hold, 5000, 500, 1500, 5000 + 250 * 0.9, -1000, 0, 0.02},
      // grid limit 5 kW with 1 kW house load leaves 4 kW for the battery (max_w 4 kW).
      {"charge from grid", Action::charge, 5000, 1000, 0, 5000 + 1000 * 0.9, -4000, 5000,
       0.05 + 5000 * 0.25 / 1000 * 30},
      // the house alone draws 6 kW > limit: no grid share, no PV: charge equals hold.
      {"charge at the grid limit", Action::charge, 5000, 6000, 0, 5000, -0.0, 6000, 0.05 + 6000 * 0.25 / 1000 * 30},
      // PV surplus 4.5 kW beats the grid share, limited by max_w.
      {"charge with pv", Action::charge, 5000, 500, 5000, 5000 + 1000 * 0.9, -4000, -500, 0.05 - 500 * 0.25 / 1000 * 8},
  };
  for (const Case& c : cases) {
    const StepResult r = sim.step(c.a, SlotIn{0, 30, 8, c.pv, c.load}, c.e);
    EXPECT_NEAR(r.soc_wh, c.end, 1e-9) << c.what;
    EXPECT_NEAR(r.batt_w, c.batt, 1e-9) << c.what;
    EXPECT_NEAR(r.grid_w, c.grid, 1e-9) << c.what;
    EXPECT_NEAR(r.cost_ct, c.cost, 1e-12) << c.what;
  }
  // A grid limit that is not a number allows no grid share at all.
  const Sim nan_limit(p, 10000, kPlanNaN);
  EXPECT_EQ(nan_limit.step(Action::charge, SlotIn{0, 30, 8, 0, 1000}, 5000).batt_w, 0.0);
  // Charging fills the battery within the slot and never passes the capacity.
  const double filled = sim.step(Action::charge, SlotIn{0, 30, 8, 0, 0}, 9990).soc_wh;
  EXPECT_LE(filled, 10000);
  EXPECT_NEAR(filled, 10000, 1e-9);
}

TEST(Plan, NoSlots) {
  PlanParams p;
  const Plan plan = make_plan(p, 55.55, 0, {}, false, kInf, 1234, 0);
  EXPECT_TRUE(plan.slots.empty());
  EXPECT_TRUE(plan.blocks.empty());
  EXPECT_EQ(plan.cost_eur, 0);
  EXPECT_EQ(plan.baseline_eur, 0);
  EXPECT_DOUBLE_EQ(plan.soc_start, 55.6);
  EXPECT_EQ(plan.capacity_wh, 1);
  EXPECT_EQ(plan.created_ms, 1234);
  ASSERT_EQ(plan.notes.size(), 1u);  // the note rule still applies
}

// Nothing moves (no load, no PV, a full battery without reserve or losses): the cost is only the
// energy left, 10 kWh at the terminal price, the lower quartile of the buy prices.
TEST(Plan, TerminalPriceIsLowerQuartile) {
  struct Case {
    std::vector<double> buy;
    double cost_eur;
  };
  const Case cases[] = {
      {{7}, -0.70},
      {{40, 10, 30, 20}, -2.00},
      {{kPlanNaN, 10, 30, 20}, -2.00},  // NaN sorts last
      {{kPlanNaN, kInf, 30, 20, 5, 5, 9, 1}, -0.50},
  };
  PlanParams p;
  p.reserve_pct = 0;
  p.efficiency_pct = 100;
  for (const Case& c : cases) {
    const Plan plan = plan_of(p, 100, 10000, slots_of(c.buy, 0, 0, 0));
    EXPECT_DOUBLE_EQ(plan.cost_eur, c.cost_eur) << c.buy.size();
    EXPECT_EQ(plan.cost_eur, plan.baseline_eur);
  }
}

TEST(Plan, FixedBuyOnlyNormal) {
  PlanParams p;
  p.buy = Buy::fixed;
  p.wear_ct = 5;  // would give hold with spot prices
  const Plan plan = plan_of(p, 50, 10000, slots_of({10, 10, 40, 40, 10, 10, 40, 40}, 1000));
  EXPECT_FALSE(has_action(plan, Action::hold));
  EXPECT_FALSE(has_action(plan, Action::charge));
  EXPECT_EQ(plan.cost_eur, plan.baseline_eur);
}

TEST(Plan, GridChargeNotAllowed) {
  PlanParams p;
  const auto slots = slots_of({10, 10, 10, 10, 40, 40, 40, 40}, 1000);
  const Plan refused = plan_of(p, 10, 10000, slots, false);
  ASSERT_EQ(refused.notes.size(), 1u);
  EXPECT_EQ(refused.notes[0], "Netzladen ist am Wechselrichter nicht erlaubt. Der Planer rechnet ohne Netzladen.");
  EXPECT_FALSE(has_action(refused, Action::charge));

  p.grid_charge = false;
  const Plan off = plan_of(p, 10, 10000, slots, false);
  EXPECT_TRUE(off.notes.empty());
  EXPECT_FALSE(has_action(off, Action::charge));

  p.grid_charge = true;
  EXPECT_TRUE(has_action(plan_of(p, 10, 10000, slots, true), Action::charge));

  // Without grid charging, the 1 kWh above the reserve is kept for the expensive hour.
  const Plan kept = plan_of(p, 20, 10000, slots, false);
  ASSERT_EQ(kept.blocks.size(), 2u);
  EXPECT_EQ(kept.blocks[0].action, Action::hold);
  EXPECT_EQ(kept.blocks[0].to, kT0 + 4 * kSlotMs);
  EXPECT_EQ(kept.blocks[0].text,
            "Speicher hält Energie: Strom kostet jetzt 10,0 ct pro kWh. Damit deckt der Speicher 03:00–04:00, wenn "
            "Strom bis 40,0 ct kostet. Die Energie im Speicher ist dann mehr wert. PV-Überschuss lädt ihn weiter.");
}

TEST(Plan, CapacityBelowOneAndOverfullStart) {
  PlanParams p;
  for (double cap : {0.0, -500.0, kPlanNaN}) {
    const Plan plan = plan_of(p, 105, cap, slots_of({20, 20}, 0, 100));
    EXPECT_EQ(plan.capacity_wh, 1) << cap;
    EXPECT_DOUBLE_EQ(plan.soc_start, 105) << cap;
    ASSERT_EQ(plan.slots.size(), 2u);
    EXPECT_DOUBLE_EQ(plan.slots[0].soc, 100) << cap;  // started full, PV cannot add
    EXPECT_DOUBLE_EQ(plan.slots[0].grid_w, -100) << cap;
  }
}

TEST(Plan, FlatPricesAllNormal) {
  PlanParams p;
  std::vector<SlotIn> slots = slots_of(std::vector<double>(16, 25), 800);
  for (std::size_t i = 4; i < 10; ++i) slots[i].pv_w = 3000;  // a surplus that charges
  const Plan plan = plan_of(p, 40, 10000, slots);
  for (const PlanSlot& s : plan.slots) EXPECT_EQ(s.action, Action::normal) << s.ts;
  EXPECT_EQ(plan.cost_eur, plan.baseline_eur);
}

// A wear cost per slot above the hold penalty (5 ct/kWh, 1 kW load: 1.25 ct per slot) makes the
// plan keep the energy, which counts at the terminal price without wear.
TEST(Plan, WearGivesHold) {
  PlanParams p;
  p.wear_ct = 5;
  const Plan plan = plan_of(p, 80, 10000, slots_of(std::vector<double>(8, 25), 1000));
  for (const PlanSlot& s : plan.slots) {
    EXPECT_EQ(s.action, Action::hold) << s.ts;
    EXPECT_EQ(s.batt_w, 0);
    EXPECT_EQ(s.soc, 80);
  }
  EXPECT_LT(plan.cost_eur, plan.baseline_eur);
  ASSERT_EQ(plan.blocks.size(), 1u);
  // A hold block that ends the plan has no window to name.
  EXPECT_EQ(plan.blocks[0].text,
            "Speicher hält Energie für später: Strom kostet jetzt nur 25,0 ct pro kWh. PV-Überschuss lädt ihn "
            "weiter.");
}

// Eight cheap quarter hours, then eight expensive ones with 1 kW load; the battery starts at its
// reserve. It charges at the end of the cheap run and covers the expensive one.
TEST(Plan, CheapThenExpensiveChargesLate) {
  PlanParams p;  // efficiency 90 %, reserve 10 %, 8 kW
  std::vector<double> buy(8, 10);
  buy.resize(16, 40);
  const Plan plan = plan_of(p, 10, 10000, slots_of(buy, 1000));
  ASSERT_EQ(plan.slots.size(), 16u);
  EXPECT_EQ(plan.slots[0].action, Action::normal);
  EXPECT_EQ(plan.slots[7].action, Action::charge);
  // within the cheap run the charge slots come last
  const auto first_charge = std::find_if(plan.slots.begin(), plan.slots.end(),
                                         [](const PlanSlot& s) { return s.action == Action::charge; });
  for (auto it = first_charge; it != plan.slots.begin() + 8; ++it) EXPECT_EQ(it->action, Action::charge);
  for (std::size_t i = 8; i < 16; ++i) {
    EXPECT_EQ(plan.slots[i].action, Action::normal);
    EXPECT_DOUBLE_EQ(plan.slots[i].batt_w, 1000) << i;
  }
  EXPECT_LT(plan.cost_eur, plan.baseline_eur);

  ASSERT_EQ(plan.blocks.size(), 3u);
  const Block& charge = plan.blocks[1];
  EXPECT_EQ(charge.action, Action::charge);
  EXPECT_EQ(charge.to, kT0 + 8 * kSlotMs);
  // two slots at 8 kW
  EXPECT_EQ(charge.text,
            "Netzladen zu 10,0 ct pro kWh (etwa 4,0 kWh in den Speicher). Damit deckt der Speicher 04:00–06:00, wenn "
            "Strom bis 40,0 ct kostet. Nach 10 % Verlust spart jede kWh etwa 26,0 ct.");
  EXPECT_EQ(plan.blocks[2].text, "Normalbetrieb: Speicher deckt den Verbrauch (etwa 2,0 kWh).");

  // With wear the saving names it and takes it off.
  p.wear_ct = 1;
  const Plan worn = plan_of(p, 10, 10000, slots_of(buy, 1000));
  const auto it = std::find_if(worn.blocks.begin(), worn.blocks.end(),
                               [](const Block& b) { return b.action == Action::charge; });
  ASSERT_NE(it, worn.blocks.end());
  EXPECT_NE(it->text.find("Nach 10 % Verlust und Abnutzung spart jede kWh etwa 25,0 ct."), std::string::npos)
      << it->text;
}

TEST(Plan, NormalBlocksSplitByDirection) {
  PlanParams p;
  p.reserve_pct = 0;
  // 1 kWh in the battery, 1 kW load: discharges three slots and a bit, then idles.
  const Plan plan = plan_of(p, 10, 10000, slots_of(std::vector<double>(8, 30), 1000));
  ASSERT_EQ(plan.blocks.size(), 2u);
  EXPECT_EQ(plan.blocks[0].to, kT0 + 4 * kSlotMs);
  EXPECT_EQ(plan.blocks[0].action, Action::normal);
  EXPECT_EQ(plan.blocks[1].action, Action::normal);
  EXPECT_EQ(plan.blocks[0].text.rfind("Normalbetrieb: Speicher deckt den Verbrauch (etwa ", 0), 0u);
  EXPECT_EQ(plan.blocks.back().text, "Normalbetrieb: Speicher gleicht aus.");
  EXPECT_EQ(plan.blocks.back().to, kT0 + 8 * kSlotMs);
}

TEST(Plan, FullBatteryExportsAndPvCharges) {
  PlanParams p;
  const Plan full = plan_of(p, 100, 10000, slots_of(std::vector<double>(4, 30), 500, 3000));
  ASSERT_EQ(full.blocks.size(), 1u);
  EXPECT_EQ(full.blocks[0].text, "Normalbetrieb: Speicher ist voll, PV-Überschuss geht ins Netz.");
  EXPECT_DOUBLE_EQ(full.slots[0].grid_w, -2500);

  const Plan filling = plan_of(p, 50, 10000, slots_of(std::vector<double>(4, 30), 500, 3000));
  ASSERT_EQ(filling.blocks.size(), 1u);
  // 4 slots × 2.5 kW × 0.25 h = 2.5 kWh; 5 kWh + 2.5 kWh × 0.9487 = 7.37 kWh
  EXPECT_EQ(filling.blocks[0].text,
            "Normalbetrieb: PV-Überschuss lädt den Speicher (etwa 2,5 kWh, Ladestand dann 74 %).");
}

TEST(Plan, FullReserveNeverDischarges) {
  PlanParams p;
  p.reserve_pct = 100;
  p.efficiency_pct = 100;
  const Plan plan = plan_of(p, 100, 10000, slots_of({10, 20, 30, 40}, 1000));
  for (const PlanSlot& s : plan.slots) EXPECT_EQ(s.batt_w, 0);
  // no terminal value: the cost is the bought energy alone, 250 Wh per slot
  EXPECT_DOUBLE_EQ(plan.cost_eur, 0.25);
}

// Values outside every sensible range still give a plan with one slot per input and blocks
// that cover them all.
TEST(Plan, OddInputKeepsItsShape) {
  struct Case {
    const char* what;
    double efficiency, max_w, soc, cap, limit, buy, load;
  };
  const Case cases[] = {
      {"no efficiency", 0, 8000, 50, 10000, kInf, 30, 1000},
      {"infinite capacity", 90, 8000, 50, kInf, kInf, 30, 1000},
      {"unknown charge", 90, 8000, kPlanNaN, 10000, kInf, 30, 1000},
      {"no price", 90, 8000, 50, 10000, kInf, kPlanNaN, 1000},
      {"no load", 90, 8000, 50, 10000, -kInf, 30, kPlanNaN},
      {"no power limit", 90, kPlanNaN, 50, 10000, kPlanNaN, -kInf, -1e300},
  };
  for (const Case& c : cases) {
    PlanParams p;
    p.efficiency_pct = c.efficiency;
    p.battery_max_w = c.max_w;
    const Plan plan = plan_of(p, c.soc, c.cap, slots_of(std::vector<double>(12, c.buy), c.load, 200));
    ASSERT_EQ(plan.slots.size(), 12u) << c.what;
    ASSERT_FALSE(plan.blocks.empty()) << c.what;
    EXPECT_EQ(plan.blocks.front().from, kT0) << c.what;
    EXPECT_EQ(plan.blocks.back().to, kT0 + 12 * kSlotMs) << c.what;
    for (std::size_t i = 1; i < plan.blocks.size(); ++i) EXPECT_EQ(plan.blocks[i].from, plan.blocks[i - 1].to);
  }
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

TEST(Plan, JsonInFieldOrder) {
  PlanParams p;
  auto slots = slots_of({kPlanNaN, 30}, 1000);
  const Plan plan = plan_of(p, 50, 10000, slots, false);
  const auto j = nlohmann::ordered_json::parse(qlm_core::json::write(plan));
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"created_ms", "soc_start", "capacity_wh", "slots", "blocks",
                                                  "cost_eur", "baseline_eur", "notes"}));
  EXPECT_EQ(keys_of(j["slots"][0]), (std::vector<std::string>{"ts", "buy_ct", "sell_ct", "pv_w", "load_w", "action",
                                                              "batt_w", "grid_w", "soc"}));
  EXPECT_EQ(keys_of(j["blocks"][0]), (std::vector<std::string>{"from", "to", "action", "text"}));
  EXPECT_EQ(j["created_ms"], 42);
  EXPECT_TRUE(j["slots"][0]["ts"].is_number_integer());
  EXPECT_TRUE(j["slots"][0]["buy_ct"].is_null());  // NaN price
  EXPECT_EQ(j["slots"][1]["action"], "normal");
  EXPECT_EQ(j["capacity_wh"], 10000.0);
  EXPECT_EQ(j["notes"].size(), 1u);
}

TEST(Plan, SameResultAtO0AndO2) {
  const std::string o0 = qlm_plan_fp_o0::plan::dump_for_fp_check();
  const std::string o2 = qlm_plan_fp_o2::plan::dump_for_fp_check();
  EXPECT_GT(o0.size(), 10000u);
  EXPECT_TRUE(o0 == o2);
}

}  // namespace
