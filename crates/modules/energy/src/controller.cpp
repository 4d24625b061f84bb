/*
 * Decides in each step how much power the wallbox may draw and on how many phases, with a key and
 * a German text as the reason. A step first books the grid import into the running quarter hour,
 * leaves early when the mode is off or a reading is missing, derives the import cap, lets mode
 * fast or pv propose a limit, and finally lowers that proposal to the cap. The energy account,
 * monthly peak, smoothed surplus, phases and timers persist in the controller, so a decision
 * depends on the steps before it as well as on the present input.
 */
#include "qlm_mod_energy/controller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "qlm_core/numbers.hpp"

namespace qlm_mod_energy {
namespace {

constexpr std::int64_t kQuarterMs = 900000;
constexpr double kMsPerHour = 3600000.0;

// Rounds toward negative infinity, where plain division truncates toward zero: -1 by 900000 gives
// -1, not 0. Quarter hours and days before the epoch therefore keep their full length. b must not
// be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Whole number for a text, halves away from zero.
std::string whole(double x) { return qlm_core::decimal_comma(x, 0); }

std::string soc_text(double soc) { return whole(soc) + " %"; }

std::string_view phase_word(int phases) {
  if (phases == 1) return "einphasig";
  if (phases == 3) return "dreiphasig";
  return "";
}

// "hh:mm" of the local time of day of `ms`.
std::string clock_text(std::int64_t ms, std::int32_t tz_offset_s) {
  // The remainder of a negative time is negative, so one day is added: -3600 s becomes 82800 s,
  // shown as 23:00.
  std::int64_t secs = (ms / 1000 + tz_offset_s) % 86400;
  if (secs < 0) secs += 86400;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60));
  return buf;
}

double round10(double w) { return qlm_core::round_half_away(w, -1); }

// x held between lo and hi (lo wins should the settings ever put hi below lo).
double hold(double x, double lo, double hi) { return std::max(std::min(x, hi), lo); }

}  // namespace

// Year times 100 plus month, so March 2024 gives 202403. The offset is added before the split into
// days, which makes the month change at local midnight.
std::int32_t month_key(std::int64_t ms, std::int32_t tz_offset_s) {
  using namespace std::chrono;
  const std::int64_t local_s = ms / 1000 + tz_offset_s;
  const year_month_day ymd{sys_days{days{floor_div(local_s, 86400)}}};
  return static_cast<int>(ymd.year()) * 100 + static_cast<int>(static_cast<unsigned>(ymd.month()));
}

Decision Controller::step(const Params& p, const Input& in) {
  const std::int64_t now = in.now_ms;
  const double grid = in.grid_w.value_or(0);
  const double import_w = grid > 0 ? grid : 0;
  auto elapsed_s = [now](std::int64_t since) { return static_cast<double>(now - since) / 1000.0; };
  auto clear_timers = [this] {
    start_since_ms.reset();
    stop_since_ms.reset();
    up_since_ms.reset();
    down_since_ms.reset();
  };
  // Leaves last_switch_ms, smoothed_w and released untouched: the phase dwell time, the average
  // and the battery release outlast a stop.
  auto stop_charge = [&] {
    charging = false;
    phases = 0;
    clear_timers();
  };

  // 1. The quarter-hour account of the grid import, in every mode.
  {
    const std::int64_t q = floor_div(now, kQuarterMs) * kQuarterMs;
    // A start of 0 marks an account not yet opened. A month already set is kept, so a peak that
    // belongs to it stays valid.
    if (window_start_ms == 0) {
      window_start_ms = q;
      if (month_id == 0) month_id = month_key(now, in.tz_offset_s);
    }
    // An interval counts only with a grid reading at both ends; time next to a missing reading
    // adds no energy.
    const bool both = had_grid && in.grid_w.has_value();
    // An interval between two samples counts at most its last 30 s, at the present import.
    // A clock that went back counts nothing.
    const std::int64_t from = std::max(last_ms, now - 30000);
    // W times ms, divided by the ms of an hour, gives Wh: 3000 W over 12 s are 10 Wh. An empty or
    // reversed interval gives 0.
    auto energy_wh = [&](std::int64_t a, std::int64_t b) {
      return b > a ? static_cast<double>(b - a) * import_w / kMsPerHour : 0.0;
    };
    if (q == window_start_ms) {
      if (both) window_wh += energy_wh(from, now);
    } else {
      // The quarter has changed: the part of the interval before q still belongs to the old
      // window, the part from q on opens the new one. Four times the Wh of a quarter is its mean
      // in W, so 500 Wh give 2000 W.
      double total = window_wh;
      if (both && from < q) total += energy_wh(from, q);
      const double mean = total * 4;
      last_window_w = mean;
      // The closed quarter is rated in the month in which it began. If month_id names another
      // month, the stored peak is not carried over.
      const std::int32_t m_old = month_key(window_start_ms, in.tz_offset_s);
      double peak_so_far = 0;
      if (month_id == m_old) {
        peak_so_far = month_peak_w;
      } else {
        month_id = m_old;
      }
      // A NaN mean must not enter the peak, since it would spoil later comparisons.
      month_peak_w = std::isnan(mean) ? peak_so_far : std::max(peak_so_far, mean);
      // When the closed quarter was the last of its month, the peak starts again at 0 for the next
      // one.
      const std::int32_t m_next = month_key(window_start_ms + kQuarterMs, in.tz_offset_s);
      if (m_next != m_old) {
        month_id = m_next;
        month_peak_w = 0;
      }
      window_wh = 0;
      window_start_ms = q;
      if (both) window_wh = energy_wh(std::max(from, q), now);
    }
    had_grid = in.grid_w.has_value();
    last_ms = now;
  }

  // 2. Mode off: no steering.
  if (p.mode == Mode::off) {
    // An absent limit means no steering, unlike a limit of 0, which pauses the wallbox. The
    // quarter-hour account above has already been brought up to date.
    stop_charge();
    return Decision{std::nullopt, 0, "off", "Regelung aus. Die Wallbox lädt mit ihren eigenen Einstellungen.",
                    std::nullopt};
  }

  // 3. Missing measurements: no decision on old values.
  {
    std::string missing;
    auto add = [&missing](std::string_view name) {
      if (!missing.empty()) missing += ", ";
      missing += name;
    };
    if (!in.grid_w) add("Netzleistung");
    if (!in.wallbox_w) add("Ladeleistung der Wallbox");
    // Battery readings matter only to the surplus calculation, so mode fast carries on without
    // them.
    if (p.mode == Mode::pv && in.has_storage && (!in.battery_w || !in.soc_pct)) add("Speicher");
    if (!missing.empty()) {
      stop_charge();
      // The average starts afresh from the first complete reading instead of blending in a value
      // from before the gap.
      smoothed_w.reset();
      double limit = 0;
      std::string part;
      switch (p.fallback) {
        case Fallback::pause:
          part = "pausiert";
          break;
        case Fallback::min:
          limit = p.phase_switching ? p.min_1ph_w : p.min_3ph_w;
          part = "lädt mit Mindestleistung " + kw(limit);
          break;
        case Fallback::full:
          limit = p.max_3ph_w;
          part = "lädt mit " + kw(limit);
          break;
      }
      return Decision{limit, 0, "no_data",
                      "Messwert fehlt oder ist veraltet (" + missing +
                          "). Die Box entscheidet nicht mit alten Daten: Die Wallbox " + part +
                          ", bis die Werte wieder da sind.",
                      std::nullopt};
    }
  }
  const double wallbox = *in.wallbox_w;

  // 4. The peak account for display, and the caps.
  const double remaining = 900 - elapsed_s(window_start_ms);
  // Import up to a peak already reached this month is allowed even above the configured limit.
  // With a limit of 4000 W and a peak of 5000 W, 5000 W apply.
  const double allowed = std::isnan(month_peak_w) ? p.peak_limit_w : std::max(p.peak_limit_w, month_peak_w);
  // Projects the quarter's mean if the present import continues: 400 Wh so far and 2000 W for
  // another 450 s give (250 + 400) * 4 = 2600 W.
  peak = PeakStatus{window_start_ms, window_wh, (import_w * std::max(remaining, 0.0) / 3600 + window_wh) * 4,
                    allowed, month_peak_w, last_window_w};
  double cap = std::numeric_limits<double>::infinity();
  std::string_view cap_key;
  if (p.peak_enabled) {
    // 97 % of the allowed quarter-hour energy; what is left of it, spread over the remaining
    // time (at least 60 s), may be imported on top of the house's load without the wallbox.
    cap = (allowed * 0.97 * 0.25 - window_wh) * 3600 / std::max(remaining, 60.0) + wallbox - grid;
    cap_key = "peak";
  }
  if (p.grid_max_w > 0) {
    const double g = wallbox + p.grid_max_w - grid;
    // The tighter cap wins and supplies the key; on a tie the peak cap keeps it.
    if (g < cap) {
      cap = g;
      cap_key = "grid_max";
    }
  }

  // From one to three phases: `power` (the surplus, or the cap in mode fast) must lie 300 W
  // above the three-phase minimum for the switch delay, and the last change be the dwell time ago.
  auto up_to_three = [&](double power) {
    // One step below the threshold restarts the delay. The timer keeps running while the dwell
    // time is still open, so the change comes as soon as both have passed. Returns true only in
    // the step that changes the phases.
    if (power < p.min_3ph_w + 300) {
      up_since_ms.reset();
      return false;
    }
    if (!up_since_ms) up_since_ms = now;
    if (elapsed_s(*up_since_ms) < p.switch_delay_s || elapsed_s(last_switch_ms) < p.phase_dwell_s) return false;
    phases = 3;
    last_switch_ms = now;
    up_since_ms.reset();
    return true;
  };

  Decision d;

  if (p.mode == Mode::fast) {
    // 5. Mode fast: the highest power of the present phases.
    charging = true;
    // With switching allowed, phases already chosen are kept and a single phase may move up when
    // the cap leaves room. From a stopped state, charging begins on three.
    if (p.phase_switching && phases != 0) {
      if (phases == 1) up_to_three(cap);
    } else {
      phases = 3;
    }
    const double limit = phases == 1 ? p.max_1ph_w : p.max_3ph_w;
    d.limit_w = limit;
    d.phases = phases;
    d.key = "fast";
    if (in.vehicle == false) {
      d.text = "Sofortladen: Kein Fahrzeug angesteckt. Die Wallbox ist auf " + kw(limit) +
               " freigegeben, damit sie sofort startet.";
    } else {
      d.text = "Sofortladen mit voller Leistung: " + kw(limit) + " ";
      d.text += phase_word(phases);
      d.text += ".";
    }
  } else {
    // 6. Mode pv.
    if (in.vehicle == false) {
      stop_charge();
      return Decision{0.0, 0, "no_vehicle", "Kein Fahrzeug angesteckt.", std::nullopt};
    }
    // Battery priority.
    const double bat = in.battery_w.value_or(0);
    double reserve = 0;
    bool battery_first = false;
    std::string battery_note;
    if (!in.has_storage) {
      released = true;
    } else {
      const double soc = *in.soc_pct;
      // Two thresholds keep the release from flickering: with 80 % and a hysteresis of 5, it
      // begins at 80 % and ends only below 75 %.
      if (!released && soc >= p.battery_release_soc) released = true;
      if (released && soc < p.battery_release_soc - p.battery_release_hyst) released = false;
      if (released) {
        reserve = soc < 99 ? p.battery_rest_w : 0;
        battery_note = " Speicher " + soc_text(soc) + ", ab " + whole(p.battery_release_soc) +
                       " % darf das Auto mitladen.";
      } else {
        battery_first = true;
        // Reserving the whole charging power cancels it in the surplus below, so only export and
        // the wallbox's own draw count. With 500 W export and 2000 W battery charging, the car
        // gets 500 W.
        reserve = bat < 0 ? -bat : 0;
        battery_note =
            " Speicher " + soc_text(soc) + " hat Vorrang, das Auto bekommt nur, was er nicht aufnehmen kann.";
      }
    }
    // The surplus: what the car charges now, plus the export, plus what the battery charges,
    // less what is left to the battery; smoothed.
    const double raw = wallbox - grid - bat - reserve;
    // Each step moves the average 30 % toward the new value: from 2000 W, a reading of 3000 W
    // gives 2300 W. The first value is taken as it is.
    const double s = smoothed_w ? *smoothed_w + 0.3 * (raw - *smoothed_w) : raw;
    smoothed_w = s;
    const double sp = std::max(s, 0.0);  // the surplus shown
    d.surplus_w = sp;
    const double min_w = p.phase_switching ? p.min_1ph_w : p.min_3ph_w;

    if (!charging) {
      stop_since_ms.reset();
      up_since_ms.reset();
      down_since_ms.reset();
      if (s >= min_w) {
        if (!start_since_ms) start_since_ms = now;
        const double waited = elapsed_s(*start_since_ms);
        if (waited >= p.start_delay_s) {
          charging = true;
          start_since_ms.reset();
          // Starting counts as a phase change, so the dwell time runs from here. The step then
          // goes on into the charging branch and sets a limit at once.
          phases = (s >= p.min_3ph_w || !p.phase_switching) ? 3 : 1;
          last_switch_ms = now;
        } else {
          d.limit_w = 0.0;
          d.key = "pv_wait";
          d.text = "PV-Überschuss " + kw(s) + " reicht für das Auto. Ladestart in " +
                   whole(p.start_delay_s - waited) +
                   " s, falls er bleibt. Kurze Sonnenphasen werden nicht genutzt, damit die Ladung nicht taktet.";
          return d;
        }
      } else {
        start_since_ms.reset();
        d.limit_w = 0.0;
        if (battery_first) {
          d.key = "battery_first";
          d.text = "Speicher hat Vorrang: Ladestand " + soc_text(*in.soc_pct) + ", das Auto lädt erst ab " +
                   whole(p.battery_release_soc) +
                   " % mit. Bis dahin bekommt es nur, was der Speicher nicht aufnehmen kann (derzeit " + kw(sp) +
                   ", mindestens " + kw(min_w) + " nötig).";
        } else {
          d.key = "pv_low";
          d.text = "Zu wenig PV-Überschuss für das Auto (" + kw(sp) + ", mindestens " + kw(min_w) + " nötig)." +
                   battery_note;
        }
        return d;
      }
    }

    // Charging: phases first.
    std::string switch_note;
    if (!p.phase_switching) {
      phases = 3;
    } else if (phases == 1) {
      down_since_ms.reset();
      if (up_to_three(s)) {
        switch_note = "Wechsel auf dreiphasig, weil der Überschuss länger über der dreiphasigen Mindestleistung liegt. ";
      }
    } else if (phases == 3) {
      up_since_ms.reset();
      // Going down waits only for the switch delay, not for the dwell time that going up also
      // needs.
      if (s >= p.min_3ph_w) {
        down_since_ms.reset();
      } else {
        if (!down_since_ms) down_since_ms = now;
        if (elapsed_s(*down_since_ms) >= p.switch_delay_s) {
          phases = 1;
          last_switch_ms = now;
          down_since_ms.reset();
          switch_note = "Wechsel auf einphasig, weil der Überschuss für dreiphasiges Laden nicht mehr reicht. ";
        }
      }
    }
    const double min_now = phases == 1 ? p.min_1ph_w : p.min_3ph_w;
    const double max_now = phases == 1 ? p.max_1ph_w : p.max_3ph_w;

    // Compares with the lowest minimum, not that of the present phases. With minima of 1400 and
    // 4200 W, a surplus of 3000 W on three phases charges at 4200 W until the change to one phase.
    if (s >= min_w) {
      stop_since_ms.reset();
      const double limit = round10(hold(s, min_now, max_now));
      d.limit_w = limit;
      d.phases = phases;
      d.key = "pv_charge";
      d.text = switch_note + "Lädt mit PV-Überschuss: " + kw(limit) + " ";
      d.text += phase_word(phases);
      d.text += "." + battery_note;
      if (down_since_ms) {
        d.text += " Wechsel auf einphasig in " + whole(std::max(0.0, p.switch_delay_s - elapsed_s(*down_since_ms))) +
                  " s, falls der Überschuss niedrig bleibt.";
      }
    } else {
      // A short dip is bridged at minimum power, even if the surplus does not cover it. After the
      // stop delay the charge ends and a new start needs the full start delay.
      if (!stop_since_ms) stop_since_ms = now;
      const double below = elapsed_s(*stop_since_ms);
      if (below >= p.stop_delay_s) {
        stop_charge();
        d.limit_w = 0.0;
        d.key = "pv_stop";
        d.text = "PV-Überschuss seit " + whole(p.stop_delay_s / 60) + " min zu gering (" + kw(sp) +
                 "). Ladung pausiert, bis wieder genug Sonne da ist." + battery_note;
        return d;
      }
      d.limit_w = min_now;
      d.phases = phases;
      d.key = "pv_hold";
      d.text = switch_note + "PV-Überschuss gesunken (" + kw(sp) + "). Die Wallbox lädt noch " +
               whole(p.stop_delay_s - below) + " s mit Mindestleistung " + kw(min_now) +
               " weiter und pausiert dann, falls keine Sonne kommt.";
    }
  }

  // 7. The cap: fast, pv_charge and pv_hold only.
  const double limit = *d.limit_w;
  // Written as a negation so that a NaN limit or cap leaves the decision unchanged.
  if (!(limit > 0 && limit > cap)) return d;
  std::string text;
  if (cap_key == "grid_max") {
    text = "Hausanschluss: Mit " + kw(limit) + " Wallbox wäre der Bezug " + kw(std::max(0.0, grid - wallbox + limit)) +
           ", höchstens " + kw(p.grid_max_w) +
           " sind eingestellt. Die Wallbox wird sofort gedrosselt, damit die Sicherung hält.";
  } else {
    const double rest_ms = static_cast<double>(std::max<std::int64_t>(0, window_start_ms + kQuarterMs - now));
    // Unlike the peak status, this projects the import as it would be with the wallbox at the
    // proposed limit.
    const double projected = window_wh + std::max(0.0, grid - wallbox + limit) * rest_ms / kMsPerHour;
    const std::string basis = month_peak_w > p.peak_limit_w
                                  ? "Monatsspitze bisher " + kw(month_peak_w) + ", bis dahin kostet es nichts zusätzlich"
                                  : std::string("eingestellte Grenze");
    text = "Lastspitze: Mit " + kw(limit) + " Wallbox käme die Viertelstunde " +
           clock_text(window_start_ms, in.tz_offset_s) + "–" + clock_text(window_start_ms + kQuarterMs, in.tz_offset_s) +
           " auf " + kw(projected * 4) + ", erlaubt sind " + kw(allowed) + " (" + basis +
           "). Es zählt der Mittelwert der Viertelstunde.";
  }
  // A cap too low for three phases but enough for one switches down at once, without delay or
  // dwell time. Recording the change makes the way back up wait.
  if (phases == 3 && p.phase_switching && cap < p.min_3ph_w && cap >= p.min_1ph_w) {
    phases = 1;
    last_switch_ms = now;
  }
  double cut = std::min(cap, phases == 1 ? p.max_1ph_w : p.max_3ph_w);
  // Below the minimum of the present phases no charging power fits under the cap, so the wallbox
  // pauses.
  if (cap < (phases == 1 ? p.min_1ph_w : p.min_3ph_w)) cut = 0;
  // In mode pv a pause ends the charge, so the start delay applies again. Mode fast keeps its
  // phases and can resume in the next step.
  if (p.mode == Mode::pv && cut <= 0) stop_charge();
  if (cut > 0) {
    text += " Wallbox höchstens " + kw(cut) + " ";
    text += phase_word(phases);
    text += ".";
    d.phases = phases;
  } else {
    text += " Wallbox pausiert.";
    d.phases = 0;
  }
  d.limit_w = round10(cut);
  d.key = cap_key;
  d.text = std::move(text);
  return d;
}

}  // namespace qlm_mod_energy
