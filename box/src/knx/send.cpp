/*
 * Turns datapoint values into KNX writes in a one-second rhythm. The loop copies the permission
 * and the mappings once per round, asks the rule about each value against its stored record, sends
 * through the link and stores the outcome, which the rule sees next time. No lock is held while a
 * send waits for its answer.
 */
#include "knx/send.hpp"

#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app.hpp"
#include "knx/lookup.hpp"
#include "qlm_core/log.hpp"
#include "qlm_knx/dpt.hpp"
#include "qlm_knx/knxip.hpp"

namespace qlm_box::knx {

namespace {

constexpr const char* kLog = "qlm_box::knx";
using Clock = std::chrono::steady_clock;

}  // namespace

bool should_send(const std::optional<SentRecord>& last, double value, Clock::time_point now, const Mapping& m) {
  if (!last) return true;
  const auto since = now - last->at;
  // A negative span becomes 0, as the unsigned cast would make it a huge age. Fractions drop: 9.9
  // s counts as 9.
  const std::uint64_t elapsed =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const double threshold = std::max(m.min_change, 0.000000001);
  // Strictly greater: with min_change 0.5, going from 20.0 to 20.5 sends nothing, 20.6 does. The
  // comparison is with the last attempted value, even if that send failed.
  if (elapsed >= 10 && std::abs(value - last->value) > threshold) return true;
  // The cycle has no 10 s floor: cyclic_s 5 repeats after 5 s, changed or not.
  if (m.cyclic_s > 0 && elapsed >= m.cyclic_s) return true;
  return elapsed >= 10 && !last->outcome;
}

boost::asio::awaitable<qlm_knx::link::SendResult> send_value(std::shared_ptr<App> app, Mapping mapping, double value,
                                                             qlm_knx::link::SendKind kind) {
  const auto ga = qlm_knx::knxip::parse_ga(mapping.ga);
  if (!ga) co_return std::unexpected("Ungültige Gruppenadresse");
  const auto dpt = usable_dpt(mapping.dpt);
  if (!dpt) co_return std::unexpected("Datenpunkttyp wird nicht unterstützt");
  auto encoded = qlm_knx::dpt::encode(*dpt, value);
  if (!encoded) co_return std::unexpected("Wert lässt sich nicht kodieren");
  std::optional<qlm_knx::link::Link> link = app->knx.lock()->link;
  if (!link) co_return std::unexpected("Keine KNX-Schnittstelle eingerichtet");
  co_return co_await link->send(*ga, kind, std::move(*encoded));
}

boost::asio::awaitable<void> send_loop(std::shared_ptr<App> app) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Counts from the due time, so the rhythm does not drift. If the round due at 0 s ends at 3.2
    // s, those due at 1, 2 and 3 s follow at once.
    next += std::chrono::seconds(1);
    bool allowed;
    std::vector<Mapping> mappings;
    {
      const auto cfg = app->config.read();
      allowed = cfg->allow_send;
      mappings = cfg->mappings;
    }
    if (!allowed || mappings.empty()) {
      // Nothing to send: asleep until the settings change, then on the 1 s rhythm again.
      co_await SETTINGS_CHANGED.notified();
      // Without this, an hour asleep would leave about 3600 overdue rounds to run.
      next = Clock::now();
      continue;
    }
    for (const auto& m : mappings) {
      const auto number = app->registry.number(m.datapoint);
      if (!number) continue;
      const double value = *number * m.factor;
      bool send;
      {
        auto rt = app->knx.lock();
        const auto it = rt->last_sent.find(m.id);
        send = should_send(it == rt->last_sent.end() ? std::nullopt : std::optional(it->second), value, Clock::now(), m);
      }
      if (!send) continue;
      auto outcome = co_await send_value(app, m, value, qlm_knx::link::SendKind::Write);
      if (!outcome) qlm_core::log::warn(kLog, "Senden " + m.datapoint + " → " + m.ga + ": " + outcome.error());
      // Stored on failure too: with no record, the rule would send again in the next round.
      app->knx.lock()->last_sent[m.id] = SentRecord{value, Clock::now(), std::move(outcome)};
    }
  }
}

}  // namespace qlm_box::knx
