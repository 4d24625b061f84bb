// The box's own energy values in the registry: the four setting datapoints, and the extra PV
// plant with the PV and house totals that include it.
#include <cmath>
#include <string>

#include "core/app.hpp"
#include "energy/tick.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/dpt.hpp"

namespace qlm_box::energy {

namespace {

constexpr std::string_view kSource = "Quillmere Energy";
// 30 minutes. A KNX value older than this no longer counts towards the totals.
constexpr std::int64_t kKnxSilenceMs = 1'800'000;

// Whole W, halves away from zero, never -0; not finite: null.
nlohmann::json whole(double w) {
  // 1234.5 becomes 1235. A result of -0, as from -0.3, is turned into plain 0.
  const double r = std::round(w);
  if (!std::isfinite(r)) return nullptr;
  return r == 0 ? 0.0 : r;
}

void remove_if_present(App& app, std::string_view id) {
  if (app.registry.get(id)) app.registry.remove_prefix(id);
}

}  // namespace

std::string_view mode_label(qlm_mod_energy::Mode m) {
  switch (m) {
    case qlm_mod_energy::Mode::off: return "Aus";
    case qlm_mod_energy::Mode::pv: return "PV-Überschuss";
    case qlm_mod_energy::Mode::fast: return "Sofort";
  }
  return "";
}

void publish_virtual(App& app) {
  qlm_mod_energy::Mode mode{};
  double max_current = 0;
  {
    auto cfg = app.config.lock();
    mode = cfg->energy.params.mode;
    max_current = cfg->energy.params.max_current_a;
  }
  auto& reg = app.registry;
  // The number is the enum's own value, so the order of the modes in the enum must match the 0, 1,
  // 2 named in this text.
  reg.set(kWallboxMode, "Betriebsart Wallbox (0 Aus, 1 PV-Überschuss, 2 Sofort)", "", kSource,
          static_cast<int>(mode));
  reg.set_label(kWallboxMode, std::string(mode_label(mode)));
  reg.set(kWallboxFast, "Sofortladen (1 ein, 0 PV-Überschuss)", "", kSource,
          mode == qlm_mod_energy::Mode::fast ? 1 : 0);
  reg.set(kWallboxMaxCurrent, "Höchster Ladestrom (0 = ohne)", "A", kSource, qlm_core::json::number(max_current));
  const double reserve = app.config.lock()->energy.plan.reserve_pct;
  reg.set(kBatteryReserve, "Speicher-Reserve (darunter entlädt der Planer nicht)", "%", kSource,
          qlm_core::json::number(reserve));
}

// Works out the extra plant's power `e` and adds it to the inverter's PV and house values. With
// KNX as the source, `e` comes from the datapoint that extra_pv_telegram() fills; otherwise it is
// read from the chosen datapoint and published here.
void publish_extra_pv(App& app) {
  std::optional<ExtraPv> extra;
  std::optional<std::string> inverter;
  {
    auto cfg = app.config.lock();
    extra = cfg->energy.extra_pv;
    inverter = cfg->energy.inverter;
  }
  auto& reg = app.registry;
  if (!extra) {
    // Without an extra plant the totals go too, so no old sums stay in the registry after it is
    // removed from the settings.
    for (auto id : {kExtraPvPower, kPvPower, kHousePower}) remove_if_present(app, id);
    return;
  }
  // Stays 0 while the source gives nothing usable; the totals then equal the inverter's own
  // values.
  double e = 0;
  if (extra->source == "knx") {
    const auto own = reg.get(kExtraPvPower);
    if (own && qlm_core::now_ms() - own->ts <= kKnxSilenceMs && own->value.is_number()) e = own->value.get<double>();
  } else if (const auto dp = reg.get(extra->source);
             dp && dp->quality == qlm_core::Quality::ok && dp->value.is_number()) {
    const auto& u = dp->unit;
    // Accepts kW in any mix of upper and lower case; every other unit is taken as W.
    const bool kilo = u.size() == 2 && (u[0] == 'k' || u[0] == 'K') && (u[1] == 'w' || u[1] == 'W');
    const double factor = kilo ? 1000 : 1;
    // The sign is dropped, since some meters count generation as negative: -2.5 kW gives 2500 W.
    const auto w = whole(std::fabs(dp->value.get<double>() * factor));
    e = w.is_number() ? w.get<double>() : 0;
    reg.set(kExtraPvPower, extra_name(*extra), "W", kSource, w);
  }
  if (!inverter) return;
  // With 3000 W from the inverter and 1200 W extra, the total is 4200 W. The house value gets the
  // same 1200 W added. Each total is written only when the inverter's own value is there, so a
  // missing one is not shown as the extra plant alone.
  if (const auto pv = reg.number(*inverter + ".pv_power"))
    reg.set(kPvPower, "PV gesamt (mit zusätzlicher Anlage)", "W", kSource, whole(*pv + e));
  if (const auto house = reg.number(*inverter + ".house_power"))
    reg.set(kHousePower, "Hausverbrauch gesamt (mit zusätzlicher PV)", "W", kSource, whole(e + *house));
}

void extra_pv_telegram(App& app, std::string_view ga, const qlm_knx::knxip::Telegram& telegram) {
  const auto extra = app.config.lock()->energy.extra_pv;
  // Spaces around the address in the settings do not matter; the rest must match `ga` exactly.
  if (!extra || extra->source != "knx" || qlm_core::trim_unicode_space(extra->ga) != ga) return;
  // A read asks for the value and carries none.
  using Kind = qlm_knx::knxip::Apci::Kind;
  if (!telegram.apci || (telegram.apci->kind != Kind::Write && telegram.apci->kind != Kind::Response)) return;
  const auto dpt = qlm_knx::dpt::Dpt::parse(extra->dpt);
  if (!dpt) return;
  // Only these main types are let through to the decoder; a telegram of any other type is dropped.
  switch (dpt->main) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 12: case 13: case 14: break;
    default: return;
  }
  auto value = qlm_knx::dpt::decode(*dpt, telegram.short_value, telegram.data);
  if (!value) return;
  // 3.2 from a 9.024 telegram becomes 3200 W; a 14.056 value is already in W.
  if (extra->dpt.starts_with("9.")) *value *= 1000;
  // The time stored with this entry is what publish_extra_pv() measures the silence from.
  app.registry.set(kExtraPvPower, extra_name(*extra), "W", "KNX", whole(std::fabs(*value)));
}

}  // namespace qlm_box::energy
