#pragma once
// The car poll task: every portal car whose next poll is due is fetched from its maker's portal,
// one after the other, and the result stored in its poll state with a back-off after failures.
// The schedule is `next_at` in "fahrzeuge.json"; the task keeps none of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vehicle/portal.hpp"
#include "vehicle/reading.hpp"
#include "vehicle/records.hpp"

namespace qlm_box {

struct App;

namespace vehicle {

// The portal fetch as the pass calls it (vehicle::fetch in the box, a script in tests).
using Fetcher =
    std::function<FetchResult(const VehicleConfig& car, const std::string& password, const std::optional<Reading>& last)>;

// Starts the task on the runtime and returns at once: the first pass 20 s after the start,
// each later one 60 s after the previous one ended.
void loop_task(const std::shared_ptr<App>& app);

// One pass with this fetch: the due cars in list order, each fetched on the blocking pool and
// applied. Blocks until the pass is done (tests; the task awaits the same pass).
void run_pass(const std::shared_ptr<App>& app, Fetcher fetch);

// Stores a fetch result in the car's poll state, logs a new failure text as a decision, sets
// the next poll and saves "fahrzeuge.json", all under the store lock.
void apply(App& app, const VehicleConfig& car, const FetchResult& result);

}  // namespace vehicle
}  // namespace qlm_box
