/*
 * Sends control values and battery commands to devices and hands control back. Both kinds of write
 * follow the same path: look up the device, check the permission, compare with the last successful
 * write, send, then book the outcome. The last writes and the command log sit behind the lock of
 * `app.control`, which is taken only briefly before and after the device is addressed. Handing
 * back a wallbox is a forced write through the same path, while a plan's hand-back goes to a
 * function registered by the planner.
 */
#include "energy/commands.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app.hpp"
#include "energy/settings.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_mod_energy/params.hpp"

namespace qlm_box::energy {

using boost::asio::awaitable;
using Done = std::expected<void, std::string>;

namespace {

// Battery commands share the `last_writes` map with the template controls and are filed there
// under this key.
constexpr std::string_view kStorageId = "storage";
constexpr std::string_view kPowerLimit = "power_limit";

// Whether a write goes out: as a change (logged), as a forced or repeated write (logged only
// when forced), or not at all.
enum class Write { change, again, skip };

// The last successful write of a control, if any.
std::optional<std::pair<double, std::int64_t>> last_write(App& app, const std::string& device,
                                                          std::string_view control) {
  auto rt = app.control.lock();
  const auto it = rt->last_writes.find({device, std::string(control)});
  if (it == rt->last_writes.end()) return std::nullopt;
  // Returned as a copy, so the lock is released before the caller suspends on the device.
  return it->second;
}

// After a write: a success becomes the last write; a change, a failure and a forced write
// go to the front of the command log.
void book(App& app, const std::string& device, std::string_view control, double value, bool logged, Command entry) {
  auto rt = app.control.lock();
  // A failed write leaves the old entry in place, so the same new value still counts as a change
  // and is tried again on the next call.
  if (!entry.error) rt->last_writes[{device, std::string(control)}] = {value, qlm_core::mono_ms()};
  if (!logged && !entry.error) return;
  rt->commands.push_front(std::move(entry));
  while (rt->commands.size() > kCommandLogSize) rt->commands.pop_back();
}

Command log_entry(const std::string& device, std::string control, double value, std::optional<std::string> label,
                  const Done& outcome) {
  Command c;
  c.ts = qlm_core::now_ms();
  c.device = device;
  c.control = std::move(control);
  c.value = value;
  c.label = std::move(label);
  if (!outcome) c.error = outcome.error();
  return c;
}

std::string bounds_message(const qlm_devices::ControlDef& c, double value) {
  using qlm_core::plain_number;
  return c.name + " " + plain_number(value) + " " + c.unit + " liegt außerhalb der Grenzen der Vorlage (" +
         plain_number(c.min) + "–" + plain_number(c.max) + " " + c.unit + ").";
}

}  // namespace

std::string storage_label(const qlm_devices::StorageCmd& cmd) {
  using Kind = qlm_devices::StorageCmd::Kind;
  switch (cmd.kind) {
    case Kind::auto_: return "Normalbetrieb";
    case Kind::hold: return "Halten (nicht entladen)";
    case Kind::charge: return "Netzladen " + qlm_mod_energy::kw(cmd.w);
  }
  return "";
}

// Charging at 0 W gives 1, not 0, so it stays distinct from auto, and the negative hold value can
// never equal a charge power.
double storage_value(const qlm_devices::StorageCmd& cmd) {
  using Kind = qlm_devices::StorageCmd::Kind;
  switch (cmd.kind) {
    case Kind::auto_: return 0;
    case Kind::hold: return -1;
    case Kind::charge: return std::fmax(cmd.w, 1.0);
  }
  return 0;
}

// The ids are taken by value because the coroutine may outlive the caller's strings while it waits
// for the device. `force` skips the permission and the repeat rule, but the precondition and the
// bounds still apply.
awaitable<Done> command(App& app, std::string device_id, std::string control_id, double value, bool force) {
  const auto found = find(app, device_id);
  if (!found) co_return std::unexpected("Gerät " + device_id + " nicht gefunden");
  const auto& tmpl = *found->tmpl;
  const auto* control = tmpl.control(control_id);
  if (!control) co_return std::unexpected(tmpl.name + " kennt keine Steuerung „" + control_id + "“");
  // A forced write is a hand-back: it undoes the control that a withdrawn permission ends.
  if (!force && !found->device.allow_control)
    co_return std::unexpected("Steuerung von " + tmpl.name + " ist nicht freigegeben.");
  if (const auto& req = control->requirement) {
    const auto seen = app.registry.number(device_id + "." + req->datapoint);
    if (!seen) co_return std::unexpected("Voraussetzung nicht prüfbar: " + req->datapoint + " fehlt oder ist veraltet.");
    // The values are floating point, so equality is tested with a tiny tolerance.
    if (std::fabs(*seen - req->value) >= 1e-9) co_return std::unexpected(req->text);
  }
  // Written as a negated range so that NaN is refused as well; both bounds are themselves allowed.
  if (!(std::isfinite(value) && value >= control->min && value <= control->max))
    co_return std::unexpected(bounds_message(*control, value));

  Write write = Write::change;
  // Compared with the last value written, not the last one requested, so slow drift still gets
  // through. After 1000, a request for 1040 is a repeat, but 1060 is 60 away and goes out as a
  // change.
  if (const auto last = last_write(app, device_id, control_id); last && std::fabs(last->first - value) < kControlStep) {
    // Whole seconds, rounded down: with a refresh time of 60, a repeat is due at 60,000 ms but not
    // at 59,999 ms.
    const bool due = (qlm_core::mono_ms() - last->second) / 1000 >= static_cast<std::int64_t>(control->refresh_s);
    write = force || due ? Write::again : Write::skip;
  }
  // A skipped write reports success, although the device was not contacted.
  if (write == Write::skip) co_return Done{};

  auto written = co_await qlm_devices::write_control(found->device, tmpl, *control, value);
  book(app, device_id, control_id, value, write == Write::change || force,
       log_entry(device_id, control->name, value, std::nullopt, written));
  co_return written;
}

awaitable<Done> storage_command(App& app, std::string device_id, qlm_devices::StorageCmd cmd, bool force) {
  const auto found = find(app, device_id);
  if (!found) co_return std::unexpected("Gerät " + device_id + " nicht gefunden");
  const auto& tmpl = *found->tmpl;
  if (!tmpl.storage) co_return std::unexpected(tmpl.name + " hat keine Speichersteuerung");
  if (!force && !found->device.allow_control)
    co_return std::unexpected("Speichersteuerung von " + tmpl.name + " ist nicht freigegeben.");

  const double v = storage_value(cmd);
  Write write = Write::change;
  if (const auto last = last_write(app, device_id, kStorageId)) {
    const double u = last->first;
    // The step applies only between two charge powers: 3000 W after 2800 W is a repeat, 3200 W is
    // a change. Switching between auto, hold and charge always counts as a change, however close
    // the numbers are.
    const bool changed = u > 0 && v > 0 ? std::fabs(u - v) >= kStorageStepW : u != v;
    if (!changed) {
      // 299,999 ms still count as 299 s and are not due; 300,000 ms are.
      const bool due = (qlm_core::mono_ms() - last->second) / 1000 > kStorageRepeatS;
      write = force || due ? Write::again : Write::skip;
    }
  }
  if (write == Write::skip) co_return Done{};

  auto written = co_await qlm_devices::write_storage(found->device, tmpl, cmd);
  book(app, device_id, kStorageId, v, write == Write::change || force,
       log_entry(device_id, "Speicher", v, storage_label(cmd), written));
  co_return written;
}

// Ends without a log entry if the device or its power limit control is missing. Otherwise the
// outcome is logged and the controlling mark cleared, even if the write failed.
awaitable<void> release(App& app, std::string device_id, std::string reason) {
  const auto found = find(app, device_id);
  if (!found) co_return;
  const auto& tmpl = *found->tmpl;
  const auto* control = tmpl.control(kPowerLimit);
  if (!control) co_return;
  double value = control->release;
  if (control->release_datapoint) {
    const auto own = app.registry.number(device_id + "." + *control->release_datapoint);
    // A missing or out-of-range reading keeps the control's own `release` value; an out-of-range
    // one would be refused by `command` anyway.
    if (own && *own >= control->min && *own <= control->max) value = *own;
  }
  // Forced, so it goes out without the permission and also when the same value was written just
  // before.
  const auto written = co_await command(app, device_id, control->id, value, true);
  if (written) {
    app.decide("energy", tmpl.name + ": Steuerung abgegeben, Grenze wieder " + qlm_mod_energy::kw(value), reason);
  } else {
    // On failure the error takes the place of `reason` in the decision log.
    app.decide("energy", tmpl.name + ": Steuerung abgeben fehlgeschlagen", written.error());
  }
  app.energy.lock()->controlling.reset();
}

namespace {

// Guards `PLAN_RELEASE`, which may be set and read from different threads.
std::mutex PLAN_RELEASE_MUTEX;
PlanRelease PLAN_RELEASE;

}  // namespace

void set_plan_release(PlanRelease release) {
  std::lock_guard lock(PLAN_RELEASE_MUTEX);
  PLAN_RELEASE = std::move(release);
}

awaitable<void> release_plan(App& app, std::string id, std::string reason) {
  PlanRelease plan;
  {
    std::lock_guard lock(PLAN_RELEASE_MUTEX);
    // Copied so that the mutex is not held while the hand-back is suspended. The copy also keeps
    // the function object alive until its coroutine has finished.
    plan = PLAN_RELEASE;
  }
  // An empty function would throw when called, so without a registered planner nothing happens.
  if (plan) co_await plan(app, std::move(id), std::move(reason));
}

}  // namespace qlm_box::energy
