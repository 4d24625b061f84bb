/*
 * Evaluates the checks of a device template and turns each into a result with a state, a text and,
 * unless the state is ok, a guide. checks() walks the template, evaluate() picks the helper for
 * the kind of test, and the helper answers with an Outcome. The helpers read from the device state
 * and the registry and change neither. A value that is absent is therefore an ordinary case,
 * answered with pending or a named problem.
 */
#include "qlm_devices/checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "qlm_core/numbers.hpp"
#include "qlm_core/text.hpp"

namespace qlm_devices {

namespace {

constexpr std::string_view kNotPolled = "Noch nicht abgefragt";
constexpr std::string_view kNoValue = "Wert noch nicht verfügbar";
constexpr std::string_view kBoxSteers = "Die Box steuert dieses Gerät selbst.";
constexpr std::string_view kNotReleased = "Nicht freigegeben: Die Box liest nur und gibt nichts vor.";
constexpr std::string_view kLimitAt100 = "Eine Grenze ist gesetzt, steht aber auf 100 % und begrenzt nichts.";

// A rate of at least this many percent limits nothing.
constexpr double kNoLimitPct = 99.5;
// Scaled values carry rounding errors, such as 0.1 * 3 against 0.3, so an exact comparison would
// miss values that are meant to be equal.
constexpr double kEqualWithin = 1e-9;

// An ok outcome may carry a text too, as with kLimitAt100; that text then replaces ok_text.
struct Outcome {
  CheckState state;
  std::optional<std::string> text;  // none: the check's own ok_text
};

std::string key_of(const DeviceConfig& device, const std::string& datapoint) { return device.id + "." + datapoint; }

// The entry in the status map has three meanings: absent is pending, present without a message is
// ok, and present with a message is a failure whose message becomes the text.
Outcome conn_ok(const CheckTest::ConnOk& t, const DeviceState& state) {
  const auto it = state.status.find(t.conn);
  if (it == state.status.end()) return {CheckState::pending, std::string(kNotPolled)};
  if (!it->second) return {CheckState::ok, std::nullopt};
  return {CheckState::fail, *it->second};
}

// Gathers the problems of all datapoints instead of stopping at the first. A datapoint not read
// yet is a failure here, whereas datapoint_equals calls it pending. An empty list gives ok.
Outcome datapoints_ok(const CheckTest::DatapointsOk& t, const DeviceConfig& device,
                      const qlm_core::Registry& registry) {
  std::vector<std::string> problems;
  for (const auto& id : t.datapoints) {
    const auto dp = registry.get(key_of(device, id));
    if (!dp) {
      problems.push_back(id + ": noch nicht gelesen");
    } else if (dp->quality != qlm_core::Quality::ok) {
      problems.push_back(dp->name + ": " + dp->error.value_or("veraltet"));
    }
  }
  if (problems.empty()) return {CheckState::ok, std::nullopt};
  return {CheckState::fail, qlm_core::join(problems, kProblemJoin)};
}

Outcome datapoint_equals(const CheckTest::DatapointEquals& t, const DeviceConfig& device,
                         const qlm_core::Registry& registry) {
  const auto v = registry.number(key_of(device, t.datapoint));
  if (!v) return {CheckState::pending, std::string(kNoValue)};
  if (std::abs(*v - t.value) < kEqualWithin) return {CheckState::ok, std::nullopt};
  return {CheckState::warn, t.warn_text};
}

// A limit that is active and below 99.5 % (or unknown) is a problem.
void rate_problem(std::vector<std::string>& problems, std::string_view what, std::optional<double> rate) {
  // With the threshold at 99.5, a reported rate cannot be shown as 100: 99.4 is shown as 99, and
  // 99.5 already returns here. An unknown rate goes on and is shown as "?".
  if (rate && *rate >= kNoLimitPct) return;
  std::string shown = "?";
  if (rate) {
    // The largest double printed with %.0f has 309 digits, so sign and terminator still fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", qlm_core::round_half_away(*rate, 0));
    shown = buf;
  }
  problems.push_back(std::string(what) + ": " + shown + " %.");
}

// Bit 0 of the mode activates the charge limit, bit 1 the discharge limit. Mode 3 with rates 100
// and 40 warns about the discharge limit alone; mode 2 with a discharge rate of 100 is ok but says
// that a limit is set.
Outcome storage_free(const CheckTest::StorageFree& t, const DeviceConfig& device,
                     const qlm_core::Registry& registry) {
  const auto mode = registry.number(key_of(device, t.mode));
  if (!mode) return {CheckState::pending, std::string(kNoValue)};
  // Converting a double outside the target's range is undefined, hence the clamp before the cast:
  // -1 becomes 0, and 2.7 becomes 2.
  const auto bits = static_cast<std::uint32_t>(std::trunc(std::clamp(*mode, 0.0, 4294967295.0)));
  std::vector<std::string> problems;
  if (bits & 1u) rate_problem(problems, "Ladegrenze", registry.number(key_of(device, t.charge_rate)));
  if (bits & 2u) rate_problem(problems, "Entladegrenze", registry.number(key_of(device, t.discharge_rate)));
  if (!problems.empty()) return {CheckState::warn, t.warn_text + " " + qlm_core::join(problems, " ")};
  if (bits != 0) return {CheckState::ok, std::string(kLimitAt100)};
  return {CheckState::ok, std::nullopt};
}

Outcome evaluate(const Check& check, const DeviceConfig& device, const DeviceState& state,
                 const qlm_core::Registry& registry) {
  // Comes before the test, so a device the box controls gets ok here whatever its data says.
  if (check.unless_control && device.allow_control) return {CheckState::ok, std::string(kBoxSteers)};
  const auto& kind = check.test.kind;
  if (const auto* t = std::get_if<CheckTest::ConnOk>(&kind)) return conn_ok(*t, state);
  if (const auto* t = std::get_if<CheckTest::DatapointsOk>(&kind)) return datapoints_ok(*t, device, registry);
  if (const auto* t = std::get_if<CheckTest::DatapointEquals>(&kind)) return datapoint_equals(*t, device, registry);
  if (std::holds_alternative<CheckTest::NotYet>(kind)) {
    return {CheckState::pending, check.pending_text.value_or("")};
  }
  if (std::holds_alternative<CheckTest::ControlAllowed>(kind)) {
    if (device.allow_control) return {CheckState::ok, std::nullopt};
    return {CheckState::warn, std::string(kNotReleased)};
  }
  // Takes the remaining kind without asking. A new kind of test needs its own branch above, or
  // std::get throws.
  return storage_free(std::get<CheckTest::StorageFree>(kind), device, registry);
}

}  // namespace

// Gives one result per check, in the order of the template.
std::vector<CheckResult> checks(const DeviceConfig& device, const Template& tmpl, const DeviceState& state,
                                const qlm_core::Registry& registry) {
  std::vector<CheckResult> out;
  out.reserve(tmpl.checks.size());
  for (const auto& check : tmpl.checks) {
    Outcome o = evaluate(check, device, state, registry);
    CheckResult r;
    r.id = check.id;
    r.label = check.label;
    r.state = o.state;
    // The helpers leave the text out only together with ok, so ok_text cannot appear beside a
    // warning or failure.
    r.text = o.text ? std::move(*o.text) : check.ok_text.value_or("");
    if (o.state != CheckState::ok) r.guide = check.guide;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qlm_devices
