#pragma once
// The control loop: one task that every five seconds reads all devices into the registry,
// derives the box's own values, runs the energy steps and records the history.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/guarded.hpp"
#include "core/loop_clock.hpp"
#include "qlm_devices/poll.hpp"

namespace qlm_box {

// When the loop's ticks are due, in monotonic milliseconds. The first tick is due at once;
// each later one 5000 ms after the previous due moment. A tick that runs more than 5 ms after
// its due moment makes the next one due 5000 ms after it ran: missed ticks are never made up
// in a burst.
class TickSchedule {
 public:
  static constexpr std::int64_t kPeriodMs = 5000;
  static constexpr std::int64_t kLateMs = 5;

  explicit TickSchedule(std::int64_t start_ms) : due_(start_ms) {}
  std::int64_t due() const { return due_; }
  // The tick that was due runs at `now` (not before due()).
  void ran(std::int64_t now);

 private:
  std::int64_t due_;
};

// What the loop keeps from tick to tick; it belongs to the loop task alone.
struct LoopState {
  // `start`: the monotonic moment the loop starts.
  explicit LoopState(std::int64_t start);

  qlm_devices::DeviceStates devices;  // the device poll's state per configured device
  std::int64_t last_flush;  // when the last history flush returned
  std::int64_t last_prune;  // when the last prune returned; a day before the start at first
};

inline constexpr std::int64_t kStaleAfterMs = 30'000;
inline constexpr std::int64_t kSampleAgeMs = 9'999;
inline constexpr std::int64_t kFlushEveryMs = 300'000;
inline constexpr std::int64_t kPruneEveryMs = 86'400'000;

// One tick, every step in order, each finished before the next begins.
boost::asio::awaitable<void> tick(App& app, LoopState& state, LoopClock& clock);

// Runs `body` on the tick schedule of `clock`, `ticks` times, or forever when none.
boost::asio::awaitable<void> run_on_schedule(LoopClock& clock, std::function<boost::asio::awaitable<void>()> body,
                                             std::optional<int> ticks = std::nullopt);

// The control loop of the box: started once at start-up on the device thread
// (qlm_core::device_io), where its device exchanges run without a hand-off and no HTTP handler
// can hold it up; never ends.
boost::asio::awaitable<void> poll_loop(std::shared_ptr<App> app);

// For every configured device with a fresh "battery_soc": the share of the battery above its
// reserve ("battery_min_reserve", else the energy section's soc_min_pct, else 0) as
// "<device>.battery_soc_usable", in % with one decimal.
void usable_soc(App& app);

// Watches the devices' "backup_mode" and records the start and the end of backup-power
// operation in the decision log.
void backup_watch(App& app);

// The backup-power state last reported to the decision log: none, on (true) or off (false).
// Used by backup_watch alone; never reset while the box runs.
extern Guarded<std::optional<bool>> BACKUP_LAST;
// Puts the control loop's process-wide values back as at a new start. Tests only.
void reset_loop_for_tests();

// The history step: samples every fresh numeric value with its own time stamp, flushes the
// store after 300 s of the loop's clock and prunes it once a day; the flush and the prune run
// on the blocking pool.
boost::asio::awaitable<void> history_step(App& app, LoopState& state, LoopClock& clock);

}  // namespace qlm_box
