/*
 * Sums a day of quarter-hour power readings into energies and costs, and estimates what steering
 * the battery was worth. day() adds up the measured quarters; attributed() replays them through
 * two simulated batteries that start alike, one following the interventions and one only covering
 * the net load, and compares their costs. The replay runs only with a battery, a known start level
 * and at least one intervention.
 */
#include "qlm_mod_energy/savings.hpp"

#include <algorithm>
#include <cmath>

#include "qlm_core/numbers.hpp"

namespace qlm_mod_energy::savings {

namespace {

double kwh(double w) { return w * 0.25 / 1000; }

double load_of(const Quarter& q) { return std::max((q.pv_w + q.grid_w) + q.battery_w, 0.0); }

// A simulated battery over the day: its energy and the cost of its grid exchange.
struct Store {
  double e = 0;
  double cost = 0;

  // Positive p discharges, negative p charges, with the loss applied each way. With eta 0.9, 900
  // Wh above the reserve r deliver 900 * 0.9 * 4 = 3240 W for a quarter hour, and 900 Wh of free
  // room take in 900 / 0.225 = 4000 W.
  void step(const Quarter& q, double net, double target, double c, double r, double eta, double pmax) {
    double p = 0;
    if (target >= 0) {
      p = std::min({target, pmax, std::max((e - r) * eta * 4, 0.0)});
    } else {
      p = -std::min({-target, pmax, std::max((c - e) / (0.25 * eta), 0.0)});
    }
    const double g = net - p;
    cost += kwh(g) * (g > 0 ? q.buy_ct : q.sell_ct);
    e = p >= 0 ? e - p * 0.25 / eta : e - p * 0.25 * eta;
    e = std::clamp(e, 0.0, c);
  }
};

double attributed(std::span<const Quarter> quarters, const Battery& b, double soc_start_pct) {
  const double c = std::max(b.capacity_wh, 1.0);
  const double r = std::min(100.0, std::max(0.0, b.reserve_pct)) * c / 100;
  // The efficiency covers the round trip, so each way gets its root: 81 % gives 0.9.
  const double eta = std::sqrt(std::min(100.0, std::max(50.0, b.efficiency_pct)) / 100);
  const double e0 = std::min(c, std::max(0.0, soc_start_pct / 100 * c));
  Store a{e0, 0}, base{e0, 0};
  double buy_sum = 0;
  for (const auto& q : quarters) {
    const double net = load_of(q) - q.pv_w;
    a.step(q, net, q.intervention ? q.battery_w : net, c, r, eta, b.max_w);
    base.step(q, net, net, c, r, eta, b.max_w);
    buy_sum += q.buy_ct;
  }
  // There is at least one quarter here, because day() calls this only after counting an
  // intervention.
  const double mean_buy = buy_sum / static_cast<double>(quarters.size());
  // A difference in the energy left at the end counts too, after the discharge loss and at the
  // day's mean buying price.
  return (base.cost - a.cost) + eta * (a.e - base.e) / 1000 * mean_buy;
}

double r2(double x) { return qlm_core::round_half_away(x, 2); }

}  // namespace

Day day(std::span<const Quarter> quarters, const std::optional<Battery>& battery, bool soc_known,
        double soc_start_pct) {
  Day d;
  double actual = 0, nopv = 0, imp = 0, exp = 0, load = 0, pv = 0;
  for (const auto& q : quarters) {
    const double l = load_of(q);
    imp += kwh(std::max(q.grid_w, 0.0));
    exp += kwh(std::max(-q.grid_w, 0.0));
    load += kwh(l);
    pv += kwh(std::max(q.pv_w, 0.0));
    actual += kwh(q.grid_w) * (q.grid_w > 0 ? q.buy_ct : q.sell_ct);
    nopv += kwh(l) * q.buy_ct;
    if (q.intervention) ++d.interventions;
  }
  d.quarters = static_cast<std::uint32_t>(quarters.size());
  d.actual_ct = r2(actual);
  d.nopv_ct = r2(nopv);
  d.import_kwh = r2(imp);
  d.export_kwh = r2(exp);
  d.load_kwh = r2(load);
  d.pv_kwh = r2(pv);
  d.quillmere_ct = battery && d.interventions > 0 && soc_known ? r2(attributed(quarters, *battery, soc_start_pct)) : 0;
  return d;
}

}  // namespace qlm_mod_energy::savings
