/*
 * Polls the portal cars from one endless coroutine. Each pass copies the due cars out of the
 * store, fetches them one after another outside the io context, and lets apply write the result
 * and the next due time back. The schedule lives in next_at of the stored state, so setting that
 * to 0 brings a car into the next pass. run_pass performs a single pass with a fetcher of the
 * caller's choice.
 */
#include "vehicle/poll.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/app.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/runtime.hpp"
#include "vehicle/secrets.hpp"
#include "vehicle/store.hpp"

namespace qlm_box::vehicle {
namespace {

namespace net = boost::asio;

constexpr auto kFirstPass = std::chrono::seconds(20);
constexpr auto kBetweenPasses = std::chrono::seconds(60);
constexpr const char* kNoPassword = "Kennwort für das Herstellerportal fehlt.";

struct Due {
  VehicleConfig car;
  std::optional<Reading> last;
};

// The portal cars whose next poll has come, in list order, with their last readings.
std::vector<Due> due_now() {
  // Copies leave the callback, so no fetch runs while the store is being visited.
  return with([](FileData& d) {
    const std::int64_t now = qlm_core::now_ms();
    std::vector<Due> out;
    for (const auto& car : d.vehicles) {
      if (car.source != Source::vw_data_act) continue;
      const auto st = d.state.find(car.id);
      // No state yet means never polled, so the car is due.
      if (st == d.state.end()) {
        out.push_back({car, std::nullopt});
      } else if (st->second.next_at <= now) {
        out.push_back({car, st->second.last});
      }
    }
    return out;
  });
}

// Takes its arguments by value, so the coroutine owns them while suspended. The password is read
// just before the fetch, so one saved during the pass already counts.
qlm_core::awaitable<FetchResult> fetch_one(Fetcher fetch, VehicleConfig car, std::optional<Reading> last) {
  const auto passwords = secrets();
  const auto pw = passwords.find(car.id);
  if (pw == passwords.end() || pw->second.empty()) co_return std::unexpected(std::string(kNoPassword));
  try {
    auto job = [fetch = std::move(fetch), car = std::move(car), password = pw->second, last = std::move(last)] {
      return fetch(car, password, last);
    };
    // Exceptions become an error result, so one car's failure does not stop the cars after it.
    co_return co_await qlm_core::run_outside(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected("Abruf abgebrochen: " + std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("Abruf abgebrochen."));
  }
}

qlm_core::awaitable<void> pass(std::shared_ptr<App> app, Fetcher fetch) {
  for (auto& d : due_now()) {
    const FetchResult result = co_await fetch_one(fetch, d.car, d.last);
    apply(*app, d.car, result);
  }
}

qlm_core::awaitable<void> loop(std::shared_ptr<App> app) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(kFirstPass);
  co_await timer.async_wait(net::use_awaitable);
  const Fetcher portal = [](const VehicleConfig& car, const std::string& password, const std::optional<Reading>& last) {
    return fetch(car, password, last);
  };
  for (;;) {
    // An exception ends this pass only; cars not reached keep their next_at and are due again next
    // time.
    try {
      co_await pass(app, portal);
    } catch (const std::exception& e) {
      qlm_core::log::warn("qlm_box", std::string("Fahrzeugabruf unterbrochen: ") + e.what());
    }
    // Counted from the end of a pass, so passes do not overlap.
    timer.expires_after(kBetweenPasses);
    co_await timer.async_wait(net::use_awaitable);
  }
}

// Minutes to the next poll: 15 while the last reading says charging, else 30; doubled for
// each failure in a row up to three, at most 120.
std::int64_t interval_min(const VehicleState& st) {
  // An unknown charging state counts as not charging.
  const std::int64_t base = st.last && is_charging(st.last->charging) == true ? 15 : 30;
  if (st.fails == 0) return base;
  // Base 15 gives 30, 60, 120; base 30 gives 60, 120, then 240 cut to 120.
  return std::min<std::int64_t>(base << std::min<std::uint32_t>(st.fails, 3), 120);
}

}  // namespace

void loop_task(const std::shared_ptr<App>& app) { net::co_spawn(qlm_core::io(), loop(app), net::detached); }

void run_pass(const std::shared_ptr<App>& app, Fetcher fetch) { qlm_core::block_on(pass(app, std::move(fetch))); }

void apply(App& app, const VehicleConfig& car, const FetchResult& result) {
  with([&](FileData& d) {
    VehicleState& st = d.state[car.id];
    const std::int64_t now = qlm_core::now_ms();
    st.checked_at = now;
    if (!result) {
      // Compared before the new text is stored, so the same failure in a row is logged once.
      if (st.error != result.error()) app.decide("vehicle", car.name + ": Abruf fehlgeschlagen", result.error());
      st.error = result.error();
      st.error_at = now;
      st.fails = std::min<std::uint32_t>(st.fails + 1, 6);
    } else {
      // Success without a reading keeps the stored one but still clears the error.
      if (const auto& r = *result) {
        // An older reading, or one without a time while the stored one has it, is dropped.
        const bool older = st.last && st.last->measured_at && (!r->measured_at || *r->measured_at < *st.last->measured_at);
        if (!older) st.last = *r;
      }
      st.error.reset();
      st.fails = 0;
    }
    // Comes last because interval_min reads the updated fails and last; 30 minutes add 1,800,000
    // ms.
    st.next_at = now + interval_min(st) * 60'000;
    save(d);
  });
}

}  // namespace qlm_box::vehicle
