/*
 * Builds the whole KNX reply as one JSON value from a copy of the settings and the live record.
 * The record's lock is held from the start of the assembly to the return, so mappings, monitor and
 * link status belong together, and the pointers and iterators into the record stay valid. A
 * missing interface, link, project or send record becomes null rather than an error.
 */
#include "knx/state.hpp"

#include <chrono>
#include <cmath>

#include "core/app.hpp"
#include "core/environment.hpp"
#include "knx/lookup.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/files.hpp"

namespace qlm_box::knx {

namespace {

using json = nlohmann::json;

// An other sender counts while it is younger than a day (a time in the future counts too).
constexpr std::int64_t kOtherSenderMaxAgeMs = 86'399'999;
// "ets-projekt.json" is a short summary; anything longer is not one.
constexpr std::size_t kProjectMaxBytes = 64 * 1024;

// JSON has no NaN or infinity.
json finite_or_null(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

json project() {
  const auto text = qlm_core::read_file_whole(data_dir() / "ets-projekt.json", kProjectMaxBytes);
  if (!text) return nullptr;
  // The false turns exceptions off: broken text gives a discarded value, which becomes null below.
  auto value = json::parse(*text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

json last_json(const SentRecord& r, std::chrono::steady_clock::time_point now) {
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - r.at).count();
  // Whole seconds, fractions dropped: 12.9 s reads 12.
  return {{"ago_s", ago < 0 ? 0 : ago},
          {"error", r.outcome ? json(nullptr) : json(r.outcome.error())},
          {"value", finite_or_null(r.value)}};
}

}  // namespace

json state(App& app) {
  const Config cfg = app.config.copy();
  auto rt = app.knx.lock();
  // Two clocks: send records carry steady time, which a change of the system time does not
  // disturb, while other senders carry wall-clock time.
  const auto now_mono = std::chrono::steady_clock::now();
  const std::int64_t now = qlm_core::now_ms();

  json mappings = json::array();
  for (const auto& m : cfg.mappings) {
    // other_senders is looked up by the canonical text, while the reply still shows m.ga as
    // configured. Without a canonical form, ga_name stays empty and other_sender null.
    const auto ga = canonical_ga(m.ga);
    const GaEntry* entry = ga ? find_entry(rt->gas, *qlm_knx::knxip::parse_ga(*ga)) : nullptr;
    const auto sent = rt->last_sent.find(m.id);
    json other = nullptr;
    // A sender seen 86,399,999 ms ago still shows, one seen 86,400,000 ms ago does not.
    if (ga)
      if (const auto it = rt->other_senders.find(*ga);
          it != rt->other_senders.end() && now - it->second.ts <= kOtherSenderMaxAgeMs)
        other = {{"src", it->second.src}, {"ts", it->second.ts}};
    mappings.push_back({{"cyclic_s", m.cyclic_s},
                        {"datapoint", m.datapoint},
                        {"dpt", m.dpt},
                        {"factor", finite_or_null(m.factor)},
                        {"ga", m.ga},
                        {"ga_name", entry ? entry->name : ""},
                        {"id", m.id},
                        {"input", m.input},
                        {"last", sent == rt->last_sent.end() ? json(nullptr) : last_json(sent->second, now_mono)},
                        {"min_change", finite_or_null(m.min_change)},
                        {"other_sender", other}});
  }
  json monitor = json::array();
  for (const auto& e : rt->monitor)
    monitor.push_back(
        {{"ga", e.ga}, {"kind", e.kind}, {"name", e.name}, {"src", e.src}, {"ts", e.ts}, {"value", e.value}});

  json interface = nullptr;
  if (cfg.knx) interface = {{"host", cfg.knx->host}, {"port", cfg.knx->port}};
  return {{"allow_send", cfg.allow_send},
          {"ga_count", rt->gas.size()},
          {"interface", interface},
          {"mappings", std::move(mappings)},
          {"monitor", std::move(monitor)},
          {"project", project()},
          {"status", rt->link ? qlm_knx::link::to_json(rt->link->status()) : json(nullptr)}};
}

}  // namespace qlm_box::knx
